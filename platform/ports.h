// Port I/O, interrupt lines and the ATA/IDE controllers of the board.
//
// On the controller the engine reads and writes I/O ports directly (IN/OUT
// instructions) and the kernel dispatches hardware interrupts to routines
// the engine registers per line. Here the ports are dispatched to emulated
// devices: ATA/IDE controllers (task-file registers at base + 0..7, the
// device-control / alternate-status register at the control port) whose
// units are disk-image files; every other port reads as a floating bus
// (0xFF / 0xFFFF) and ignores writes. An emulated controller raises its
// interrupt line by handing the line to one interrupt thread, which calls
// the routine registered for that line, as the kernel's dispatcher would.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace pl {

// ---- Port I/O ---------------------------------------------------------------
// Controller: IN/OUT of 8 and 16 bits, REP INSW / REP OUTSW. Here: the
// emulated device that decodes the port, else a floating bus.
uint8_t PortIn8(uint16_t port);
void PortOut8(uint16_t port, uint8_t value);
uint16_t PortIn16(uint16_t port);
void PortOut16(uint16_t port, uint16_t value);
void PortInString16(uint16_t port, uint16_t* buffer, uint32_t count);
void PortOutString16(uint16_t port, const uint16_t* buffer, uint32_t count);

// ---- Interrupts ---------------------------------------------------------------
// The kernel's interrupt service: a routine per line 0..15 (null removes
// it). Controller: the IDT entry of the line. Here: the interrupt thread
// calls the routine each time a device raises the line; raises of one line
// that arrive while it is pending are merged (an edge-triggered latch).
using InterruptRoutine = void (*)(int irq);
BOOL IrqSetRoutine(int irq, InterruptRoutine routine);
// End of interrupt to the interrupt controller. Here: counted per line.
void IrqEndOfInterrupt(int irq);
uint32_t IrqEndOfInterruptCount(int irq);
// Raising and restoring the interrupt priority: the interrupt thread runs one
// routine at a time, so these only hand back and take a level.
uint32_t IrqRaisePriority();
void IrqRestorePriority(uint32_t level);

// ---- Kernel services the block driver uses -------------------------------------
// The kernel tick counter (1 tick = 1 ms here, as on the controller's kernel).
DWORD KernelTickCount();
// The kernel's short delay, in microseconds.
void KernelDelay(DWORD units);

// ---- PC-card ATA sockets --------------------------------------------------------
// The kernel's PC-card query: base port, control port and interrupt line of
// the ATA card in socket 0 or 1. FALSE (no card) unless configured with
// PcCardSetATA; base 0 removes a configuration.
BOOL EtsPcCardGetATA(int socket, uint16_t* base, uint16_t* control, int* irq);
void PcCardSetATA(int socket, uint16_t base, uint16_t control, int irq);

// ---- Emulated ATA controllers ---------------------------------------------------
// The standard controllers: base 0x1F0/0x170/0x1E8/0x168, control port base +
// 0x206, interrupt lines 14/15/12/10.
constexpr uint16_t kAtaControlOffset = 0x206;

struct AtaDiskOptions {
    bool lba = true;          // IDENTIFY word 49 bit 9
    uint8_t maxMultiple = 16; // IDENTIFY word 47 low byte (0: no multiple commands)
    // Fault hook: READ/WRITE MULTIPLE end with an abort although SET MULTIPLE
    // was accepted (firmware of some early disks did this).
    bool abortMultiple = false;
};

// Attaches a disk-image file as unit 0 or 1 of the controller at base (its
// control port and line given; for a standard base pass control 0 and irq -1
// to take the standard ones). The image's size, rounded down to 512 bytes,
// is the disk's capacity; it is opened read+write. FALSE with
// ERROR_INVALID_PARAMETER for a bad unit or base, the open error otherwise.
// Also set by QXRT_ATA_DISKS="img0,img1,img2,img3" (controller 0x1F0 units
// 0 and 1, then 0x170) at the first port access.
BOOL AtaAttachImage(uint16_t base, uint16_t control, int irq, int unit, const char* path,
                    const AtaDiskOptions* options = nullptr);
// Removes every emulated controller and image (tests end with it).
void AtaDetachAll();
// Commands written to the command register of the controller at base.
uint32_t AtaCommandCount(uint16_t base);

} // namespace pl
