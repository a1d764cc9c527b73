// Attaching the RT proxy window that the engine made: a POSIX shared-memory
// object opened by name (never created here), mapped read-write.
#pragma once

#include <cstdint>
#include <string>

#include "qxtypes.h"

namespace hostproxy {

class Window {
public:
    Window() = default;
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Opens the object (a leading "/" is added when missing) without
    // O_CREAT and maps its first size bytes. kMgErrNotFound when no such
    // object exists, kMgErrNoPerm when it may not be opened, kMgErrArg for a
    // bad name or an object smaller than size, kMgErrIO when mapping fails.
    MgErr Attach(const std::string& name, uint32_t size);
    // Makes a new zeroed object of size bytes (mode 0600, O_EXCL) for an
    // engine to attach later; Detach then removes its name. kMgErrExists when
    // the name is taken.
    MgErr Create(const std::string& name, uint32_t size);
    void Detach();

    uint8_t* Base() const { return mBase; }
    uint32_t Size() const { return mSize; }
    const std::string& Name() const { return mName; }

    // True while an object of this name still exists (the engine unlinks it
    // when it ends).
    static bool Exists(const std::string& name);
    static std::string Normalise(const std::string& name);

private:
    uint8_t* mBase = nullptr;
    uint32_t mSize = 0;
    std::string mName;
    bool mOwner = false;
};

} // namespace hostproxy
