// Physical memory the engine addresses directly: the RT proxy window.
//
// On the controller the engine and the host-side proxy share 0x8000 bytes of
// dual-ported memory at physical 0xD0000; the board LED register is the
// 16-bit word at 0xD000A inside it. Here the window is a POSIX shared-memory
// object with a name unique to the instance that no one can guess
// ("/qxrt-window.<pid>.<64 random bits in hex>", mode 0600, made with O_EXCL), so
// that a host side in this process or in another one (the qxhostproxy
// program) attaches it by name. Words that the two sides use to synchronise
// (flags, owner words) are to be read and written with acquire/release
// atomics (std::atomic_ref); the window is 8-byte aligned.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace pl {

// The window on the controller.
constexpr DWORD kPhysWindowAddr = 0xD0000;
constexpr DWORD kPhysWindowSize = 0x8000;
// The board LED register: 16 bits at offset 0xA of the window.
constexpr DWORD kPhysLedRegister = 0xD000A;

// Environment variable (Linux environment) naming an existing window to
// attach instead of making a new one, e.g. "/qxrt-window.1234.5f0c9e13a2b4d687".
constexpr const char* kPhysWindowEnv = "QXRT_WINDOW";

// Controller: the address of physical memory [addr, addr + size). Here: the
// address inside this instance's window, which is opened on first use
// (attached to the object QXRT_WINDOW names when that is set, else a new
// object is made). Null with ERROR_INVALID_ADDRESS for a range that is not
// inside the window (size 0 counts as 1 byte), ERROR_NOT_ENOUGH_MEMORY /
// ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED when the window cannot be made
// or attached. The mapping lives until PhysWindowRelease or process end.
void* MapPhysical(DWORD addr, DWORD size);

// The shared-memory name of this instance's window (opening it when it is
// not open yet); null when it cannot be opened. The text stays valid until
// PhysWindowRelease.
const char* PhysWindowName();

// Unmaps this instance's window and, when this instance made it, removes its
// name. The next MapPhysical opens a new window under a new name (tests give
// each case its own window). Pointers from MapPhysical become invalid.
void PhysWindowRelease();

// A window handled explicitly: the host side attaches the engine's window
// (or makes one that the engine then attaches through QXRT_WINDOW).
struct PhysWindow {
    void* base = nullptr; // mapping of the whole object, read+write
    size_t size = 0;      // its size in bytes
    bool owner = false;   // made by this call: Close removes the name
    char name[64] = {};   // shared-memory name, NUL-terminated
};
// Attaches the object name (size taken from the object; false with
// ERROR_FILE_NOT_FOUND / ERROR_INVALID_PARAMETER when it is missing or
// smaller than kPhysWindowSize), or, for a null name, makes a new zeroed
// window of kPhysWindowSize bytes under a new random name (owner = true;
// ERROR_ALREADY_EXISTS when every name tried was taken).
bool PhysWindowOpen(const char* name, PhysWindow* out);
// Unmaps; removes the name when owner. Safe on a closed or empty window.
void PhysWindowClose(PhysWindow* w);

} // namespace pl
