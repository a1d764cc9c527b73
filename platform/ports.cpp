// Port I/O over emulated devices: the ATA/IDE controllers and the interrupt
// thread.
//
// What a real ATA controller does and where this one differs:
// - Real: a command sets BSY while the device works, then DRQ when a block of
//   data is ready, and raises INTRQ (unless nIEN is set in device control);
//   reading the status register clears the pending interrupt, reading the
//   alternate status does not. Here a command completes at once under the
//   controller lock: BSY is shown only while SRST is held, the first block is
//   ready when the command register is written, and INTRQ goes to the
//   interrupt thread.
// - Real: a read or write that meets a sector outside the disk transfers the
//   sectors before it, then fails with IDNF. Here the whole command fails
//   with IDNF before any data moves.
// - Real: with device 1 absent, device 0 answers some register reads for it.
//   Here an absent selected unit reads status 0 and ignores commands, so the
//   driver times out on it as it would on most boards.
// - The geometry a disk reports is 16 heads and 63 sectors per track; the
//   translation that INITIALIZE DEVICE PARAMETERS sets is used for CHS
//   addressing.
//
// Locking: one mutex per controller guards its registers and transfer; the
// interrupt thread takes the raise latch's mutex only, and calls routines
// with no lock held, so a routine may read ports.
#include "platform/ports.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/threads.h"

namespace pl {

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSectorWords = 256;

// Status and error bits.
constexpr uint8_t kStBusy = 0x80, kStReady = 0x40, kStSeekDone = 0x10, kStDrq = 0x08, kStErr = 0x01;
constexpr uint8_t kErAbort = 0x04, kErIdnf = 0x10, kErUnc = 0x40;
constexpr uint8_t kDcNoInt = 0x02, kDcReset = 0x04;

struct EmuUnit {
    int mFd = -1;
    uint32_t mSectors = 0;
    bool mLba = true;
    uint8_t mMaxMultiple = 16;
    uint8_t mMultiple = 0; // SET MULTIPLE's setting, 0 = off
    bool mAbortMultiple = false;
    uint16_t mCyls = 0, mHeads = 16, mSpt = 63; // reported geometry
    uint16_t mCurHeads = 16, mCurSpt = 63;      // translation in use
};

enum class Xfer { kNone, kRead, kWrite, kIdentify, kWriteBuffer };

struct EmuController {
    uint16_t mBase = 0, mControl = 0;
    int mIrq = -1;
    EmuUnit mUnits[2];
    std::mutex mLock;
    // Task file.
    uint8_t mFeatures = 0, mCount = 0, mSector = 0, mCylLo = 0, mCylHi = 0, mDriveHead = 0;
    uint8_t mStatus = kStReady | kStSeekDone, mError = 1, mDevCtl = 0;
    // Transfer in progress.
    Xfer mXfer = Xfer::kNone;
    uint8_t mBuf[kSectorBytes * 256] = {};
    uint32_t mPosWords = 0, mBlockWords = 0;
    uint32_t mLba = 0, mRemaining = 0, mBlockSectors = 1;
    std::atomic<uint32_t> mCommands{0};

    EmuUnit& Selected() { return mUnits[(mDriveHead >> 4) & 1]; }
    bool SelectedPresent() { return Selected().mFd >= 0; }
};

constexpr int kMaxControllers = 6;

struct PortState {
    std::mutex mLock; // guards the controller table
    EmuController* mCtl[kMaxControllers] = {};
    bool mEnvRead = false;
    // PC-card sockets.
    uint16_t mCardBase[2] = {}, mCardCtl[2] = {};
    int mCardIrq[2] = {-1, -1};
};

PortState& Ports() {
    static PortState* s = new PortState; // lives for the process: the interrupt thread may run at exit
    return *s;
}

// ---- Interrupt thread ----------------------------------------------------------

struct IrqState {
    std::mutex mLock;
    std::condition_variable mCv;
    uint32_t mPending = 0;
    std::atomic<InterruptRoutine> mRoutine[16] = {};
    std::atomic<uint32_t> mEoi[16] = {};
    bool mStarted = false;
};

IrqState& Irq() {
    static IrqState* s = new IrqState;
    return *s;
}

void InterruptThread() {
    IrqState& s = Irq();
    std::unique_lock<std::mutex> hold(s.mLock);
    for (;;) {
        s.mCv.wait(hold, [&] { return s.mPending != 0; });
        int line = __builtin_ctz(s.mPending);
        s.mPending &= ~(1u << line);
        InterruptRoutine r = s.mRoutine[line].load(std::memory_order_acquire);
        hold.unlock();
        if (r) r(line);
        hold.lock();
    }
}

void RaiseLine(int irq) {
    if (irq < 0 || irq > 15) return;
    IrqState& s = Irq();
    if (!s.mRoutine[irq].load(std::memory_order_acquire)) return; // nobody listens: the edge is lost
    std::lock_guard<std::mutex> hold(s.mLock);
    s.mPending |= 1u << irq;
    s.mCv.notify_one();
}

// ---- Controller emulation --------------------------------------------------------

void PutWord(uint8_t* b, int word, uint16_t v) {
    b[word * 2] = uint8_t(v);
    b[word * 2 + 1] = uint8_t(v >> 8);
}

// ATA strings: two characters per word, first character in the high byte.
void PutString(uint8_t* b, int firstWord, int words, const char* text) {
    size_t len = strlen(text);
    for (int i = 0; i < words * 2; i++) {
        char c = size_t(i) < len ? text[i] : ' ';
        b[(firstWord * 2) + (i ^ 1)] = uint8_t(c);
    }
}

void FillIdentify(EmuController& c, EmuUnit& u) {
    uint8_t* b = c.mBuf;
    memset(b, 0, kSectorBytes);
    PutWord(b, 0, 0x0040); // fixed disk
    PutWord(b, 1, u.mCyls);
    PutWord(b, 3, u.mHeads);
    PutWord(b, 6, u.mSpt);
    PutString(b, 10, 10, "QX0000000001");
    PutString(b, 23, 4, "1.0");
    PutString(b, 27, 20, "QXENGINE EMULATED ATA DISK");
    PutWord(b, 47, uint16_t(u.mMaxMultiple ? 0x8000 | u.mMaxMultiple : 0));
    PutWord(b, 49, uint16_t(u.mLba ? 0x0200 : 0));
    PutWord(b, 53, 0x0001);
    PutWord(b, 54, u.mCyls);
    PutWord(b, 55, u.mCurHeads);
    PutWord(b, 56, u.mCurSpt);
    PutWord(b, 59, uint16_t(u.mMultiple ? 0x100 | u.mMultiple : 0));
    if (u.mLba) {
        PutWord(b, 60, uint16_t(u.mSectors & 0xFFFF));
        PutWord(b, 61, uint16_t(u.mSectors >> 16));
    }
}

// Finishes a command: status, error, and the interrupt unless masked.
void Complete(EmuController& c, uint8_t status, uint8_t error, bool interrupt, bool& raise) {
    c.mStatus = status;
    c.mError = error;
    if (interrupt && !(c.mDevCtl & kDcNoInt)) raise = true;
}

void Fail(EmuController& c, uint8_t error, bool& raise) {
    c.mXfer = Xfer::kNone;
    Complete(c, kStReady | kStSeekDone | kStErr, error, true, raise);
}

// The sector a read or write starts at, or false when it is outside the disk.
bool StartSector(EmuController& c, uint32_t count, uint32_t* lba) {
    EmuUnit& u = c.Selected();
    uint64_t s;
    if (c.mDriveHead & 0x40) {
        if (!u.mLba) return false;
        s = uint64_t(c.mDriveHead & 0x0F) << 24 | uint64_t(c.mCylHi) << 16 | uint64_t(c.mCylLo) << 8 | c.mSector;
    } else {
        uint32_t cyl = uint32_t(c.mCylHi) << 8 | c.mCylLo;
        uint32_t head = c.mDriveHead & 0x0F;
        if (c.mSector == 0 || c.mSector > u.mCurSpt || head >= u.mCurHeads) return false;
        s = (uint64_t(cyl) * u.mCurHeads + head) * u.mCurSpt + (c.mSector - 1);
    }
    if (s + count > u.mSectors) return false;
    *lba = uint32_t(s);
    return true;
}

// Loads the next block of a read into the buffer; false on a read error.
bool LoadReadBlock(EmuController& c) {
    EmuUnit& u = c.Selected();
    uint32_t n = c.mRemaining < c.mBlockSectors ? c.mRemaining : c.mBlockSectors;
    ssize_t want = ssize_t(n * kSectorBytes);
    ssize_t got = pread(u.mFd, c.mBuf, size_t(want), off_t(uint64_t(c.mLba) * kSectorBytes));
    if (got != want) return false;
    c.mPosWords = 0;
    c.mBlockWords = n * kSectorWords;
    return true;
}

void StartBlockWrite(EmuController& c) {
    uint32_t n = c.mRemaining < c.mBlockSectors ? c.mRemaining : c.mBlockSectors;
    c.mPosWords = 0;
    c.mBlockWords = n * kSectorWords;
}

void ExecuteCommand(EmuController& c, uint8_t cmd, bool& raise) {
    c.mCommands.fetch_add(1, std::memory_order_relaxed);
    if (cmd == 0x90) { // EXECUTE DEVICE DIAGNOSTIC: both devices, device 0 reports
        c.mXfer = Xfer::kNone;
        c.mCount = 1;
        c.mSector = 1;
        c.mCylLo = c.mCylHi = 0;
        Complete(c, kStReady | kStSeekDone, 0x01, true, raise);
        return;
    }
    if (!c.SelectedPresent()) return; // nobody answers
    EmuUnit& u = c.Selected();
    uint32_t count = c.mCount ? c.mCount : 256;
    switch (cmd) {
    case 0xEC: // IDENTIFY DEVICE
        FillIdentify(c, u);
        c.mXfer = Xfer::kIdentify;
        c.mPosWords = 0;
        c.mBlockWords = kSectorWords;
        Complete(c, kStReady | kStSeekDone | kStDrq, 0, true, raise);
        return;
    case 0xC6: // SET MULTIPLE MODE: a power of two up to the maximum, 0 switches it off
        if (c.mCount != 0 && (c.mCount > u.mMaxMultiple || (c.mCount & (c.mCount - 1)) != 0)) {
            Fail(c, kErAbort, raise);
            return;
        }
        u.mMultiple = c.mCount;
        Complete(c, kStReady | kStSeekDone, 0, true, raise);
        return;
    case 0x91: // INITIALIZE DEVICE PARAMETERS
        if (c.mCount == 0) {
            Fail(c, kErAbort, raise);
            return;
        }
        u.mCurSpt = c.mCount;
        u.mCurHeads = uint16_t((c.mDriveHead & 0x0F) + 1);
        Complete(c, kStReady | kStSeekDone, 0, true, raise);
        return;
    case 0x10: // RECALIBRATE
        c.mCylLo = c.mCylHi = 0;
        Complete(c, kStReady | kStSeekDone, 0, true, raise);
        return;
    case 0xE8: // WRITE BUFFER: one sector into the device's buffer, then discarded
        c.mXfer = Xfer::kWriteBuffer;
        c.mPosWords = 0;
        c.mBlockWords = kSectorWords;
        Complete(c, kStReady | kStSeekDone | kStDrq, 0, false, raise);
        return;
    case 0x20:
    case 0xC4:
    case 0x30:
    case 0xC5: {
        bool multiple = cmd == 0xC4 || cmd == 0xC5;
        if (multiple && (u.mMultiple == 0 || u.mAbortMultiple)) {
            Fail(c, kErAbort, raise);
            return;
        }
        uint32_t lba;
        if (!StartSector(c, count, &lba)) {
            Fail(c, kErIdnf, raise);
            return;
        }
        c.mLba = lba;
        c.mRemaining = count;
        c.mBlockSectors = multiple ? u.mMultiple : 1;
        if (cmd == 0x20 || cmd == 0xC4) {
            if (!LoadReadBlock(c)) {
                Fail(c, kErUnc, raise);
                return;
            }
            c.mXfer = Xfer::kRead;
            Complete(c, kStReady | kStSeekDone | kStDrq, 0, true, raise);
        } else {
            StartBlockWrite(c);
            c.mXfer = Xfer::kWrite;
            // The first block of a write is asked for without an interrupt.
            Complete(c, kStReady | kStSeekDone | kStDrq, 0, false, raise);
        }
        return;
    }
    default:
        Fail(c, kErAbort, raise);
        return;
    }
}

// A whole block has moved through the data port.
void BlockDone(EmuController& c, bool& raise) {
    EmuUnit& u = c.Selected();
    uint32_t n = c.mBlockWords / kSectorWords;
    switch (c.mXfer) {
    case Xfer::kIdentify:
        c.mXfer = Xfer::kNone;
        c.mStatus = kStReady | kStSeekDone;
        return;
    case Xfer::kWriteBuffer:
        c.mXfer = Xfer::kNone;
        Complete(c, kStReady | kStSeekDone, 0, true, raise);
        return;
    case Xfer::kRead:
        c.mRemaining -= n;
        c.mLba += n;
        if (c.mRemaining == 0) {
            c.mXfer = Xfer::kNone;
            c.mStatus = kStReady | kStSeekDone; // the last block raises nothing
            return;
        }
        if (!LoadReadBlock(c)) {
            Fail(c, kErUnc, raise);
            return;
        }
        Complete(c, kStReady | kStSeekDone | kStDrq, 0, true, raise);
        return;
    case Xfer::kWrite: {
        ssize_t want = ssize_t(n * kSectorBytes);
        if (pwrite(u.mFd, c.mBuf, size_t(want), off_t(uint64_t(c.mLba) * kSectorBytes)) != want) {
            Fail(c, kErUnc, raise);
            return;
        }
        c.mRemaining -= n;
        c.mLba += n;
        if (c.mRemaining == 0) {
            c.mXfer = Xfer::kNone;
            Complete(c, kStReady | kStSeekDone, 0, true, raise);
            return;
        }
        StartBlockWrite(c);
        Complete(c, kStReady | kStSeekDone | kStDrq, 0, true, raise);
        return;
    }
    case Xfer::kNone:
        return;
    }
}

void ReadData(EmuController& c, uint16_t* out, uint32_t count, bool& raise) {
    for (uint32_t i = 0; i < count;) {
        bool reading = c.mXfer == Xfer::kRead || c.mXfer == Xfer::kIdentify;
        if (!reading || !(c.mStatus & kStDrq)) {    // no data: the bus floats
            memset(out + i, 0xFF, (count - i) * 2); // the caller's buffer may be unaligned
            return;
        }
        uint32_t n = c.mBlockWords - c.mPosWords;
        if (n > count - i) n = count - i;
        memcpy(out + i, c.mBuf + c.mPosWords * 2, n * 2);
        c.mPosWords += n;
        i += n;
        if (c.mPosWords == c.mBlockWords) BlockDone(c, raise);
    }
}

void WriteData(EmuController& c, const uint16_t* in, uint32_t count, bool& raise) {
    for (uint32_t i = 0; i < count;) {
        bool writing = c.mXfer == Xfer::kWrite || c.mXfer == Xfer::kWriteBuffer;
        if (!writing || !(c.mStatus & kStDrq)) return; // ignored
        uint32_t n = c.mBlockWords - c.mPosWords;
        if (n > count - i) n = count - i;
        memcpy(c.mBuf + c.mPosWords * 2, in + i, n * 2);
        c.mPosWords += n;
        i += n;
        if (c.mPosWords == c.mBlockWords) BlockDone(c, raise);
    }
}

uint8_t ReadRegister(EmuController& c, uint16_t port, bool& ack) {
    if (port == c.mControl) return c.SelectedPresent() ? c.mStatus : 0; // alternate status
    if (!c.SelectedPresent()) return 0;
    switch (port - c.mBase) {
    case 1:
        return c.mError;
    case 2:
        return c.mCount;
    case 3:
        return c.mSector;
    case 4:
        return c.mCylLo;
    case 5:
        return c.mCylHi;
    case 6:
        return c.mDriveHead;
    case 7:
        ack = true;
        return c.mStatus;
    default:
        return 0xFF;
    }
}

void WriteRegister(EmuController& c, uint16_t port, uint8_t v, bool& raise) {
    if (port == c.mControl) {
        bool wasReset = c.mDevCtl & kDcReset;
        c.mDevCtl = v;
        if (v & kDcReset) {
            c.mStatus = kStBusy;
            c.mXfer = Xfer::kNone;
        } else if (wasReset) { // end of a software reset: the diagnostic signature
            c.mStatus = kStReady | kStSeekDone;
            c.mError = 0x01;
            c.mCount = c.mSector = 1;
            c.mCylLo = c.mCylHi = 0;
            c.mDriveHead = 0;
        }
        return;
    }
    if (c.mDevCtl & kDcReset) return; // held in reset
    switch (port - c.mBase) {
    case 1:
        c.mFeatures = v;
        break;
    case 2:
        c.mCount = v;
        break;
    case 3:
        c.mSector = v;
        break;
    case 4:
        c.mCylLo = v;
        break;
    case 5:
        c.mCylHi = v;
        break;
    case 6:
        c.mDriveHead = v;
        break;
    case 7:
        ExecuteCommand(c, v, raise);
        break;
    default:
        break;
    }
}

void ReadEnvironment(PortState& s);

EmuController* Decode(uint16_t port) {
    PortState& s = Ports();
    std::lock_guard<std::mutex> hold(s.mLock);
    if (!s.mEnvRead) ReadEnvironment(s);
    for (EmuController* c : s.mCtl) {
        if (c && ((port >= c->mBase && port < c->mBase + 8) || port == c->mControl)) return c;
    }
    return nullptr;
}

struct StandardController {
    uint16_t base;
    int irq;
};
constexpr StandardController kStandard[4] = {{0x1F0, 14}, {0x170, 15}, {0x1E8, 12}, {0x168, 10}};

BOOL AttachLocked(PortState& s, uint16_t base, uint16_t control, int irq, int unit, const char* path,
                  const AtaDiskOptions* options) {
    if (unit < 0 || unit > 1 || !path || base == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const StandardController& sc : kStandard) {
        if (sc.base == base) {
            if (control == 0) control = uint16_t(base + kAtaControlOffset);
            if (irq < 0) irq = sc.irq;
        }
    }
    if (control == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(detail::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        SetLastError(detail::Win32ErrorFromErrno(errno));
        close(fd);
        return FALSE;
    }
    EmuController* c = nullptr;
    int freeSlot = -1;
    for (int i = 0; i < kMaxControllers; i++) {
        if (s.mCtl[i] && s.mCtl[i]->mBase == base) c = s.mCtl[i];
        if (!s.mCtl[i] && freeSlot < 0) freeSlot = i;
    }
    if (!c) {
        if (freeSlot < 0 || !(c = new (std::nothrow) EmuController)) {
            close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        c->mBase = base;
        c->mControl = control;
        c->mIrq = irq;
        s.mCtl[freeSlot] = c;
    }
    std::lock_guard<std::mutex> hold(c->mLock);
    EmuUnit& u = c->mUnits[unit];
    if (u.mFd >= 0) close(u.mFd);
    u = EmuUnit{};
    u.mFd = fd;
    uint64_t sectors = uint64_t(st.st_size) / kSectorBytes;
    u.mSectors = sectors > 0x0FFFFFFF ? 0x0FFFFFFF : uint32_t(sectors); // 28-bit LBA
    if (options) {
        u.mLba = options->lba;
        u.mMaxMultiple = options->maxMultiple;
        u.mAbortMultiple = options->abortMultiple;
    }
    uint32_t cyls = u.mSectors / (uint32_t(u.mHeads) * u.mSpt);
    u.mCyls = uint16_t(cyls > 16383 ? 16383 : cyls);
    if (!u.mLba) u.mSectors = uint32_t(u.mCyls) * u.mHeads * u.mSpt; // a CHS disk ends at its last cylinder
    return TRUE;
}

void ReadEnvironment(PortState& s) {
    s.mEnvRead = true;
    const char* v = std::getenv("QXRT_ATA_DISKS");
    if (!v) return;
    std::string all(v);
    size_t pos = 0;
    for (int i = 0; i < 4 && pos <= all.size(); i++) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos) end = all.size();
        std::string path = all.substr(pos, end - pos);
        if (!path.empty()) AttachLocked(s, kStandard[i / 2].base, 0, -1, i % 2, path.c_str(), nullptr);
        pos = end + 1;
    }
}

} // namespace

uint8_t PortIn8(uint16_t port) {
    EmuController* c = Decode(port);
    if (!c) return 0xFF;
    bool ack = false;
    std::lock_guard<std::mutex> hold(c->mLock);
    return ReadRegister(*c, port, ack);
}

void PortOut8(uint16_t port, uint8_t value) {
    EmuController* c = Decode(port);
    if (!c) return;
    bool raise = false;
    int irq;
    {
        std::lock_guard<std::mutex> hold(c->mLock);
        WriteRegister(*c, port, value, raise);
        irq = c->mIrq;
    }
    if (raise) RaiseLine(irq);
}

uint16_t PortIn16(uint16_t port) {
    uint16_t w = 0xFFFF;
    PortInString16(port, &w, 1);
    return w;
}

void PortOut16(uint16_t port, uint16_t value) {
    PortOutString16(port, &value, 1);
}

void PortInString16(uint16_t port, uint16_t* buffer, uint32_t count) {
    EmuController* c = Decode(port);
    if (!c || port != c->mBase) {
        for (uint32_t i = 0; i < count; i++)
            buffer[i] = c ? uint16_t(PortIn8(port)) : 0xFFFF;
        return;
    }
    bool raise = false;
    int irq;
    {
        std::lock_guard<std::mutex> hold(c->mLock);
        ReadData(*c, buffer, count, raise);
        irq = c->mIrq;
    }
    if (raise) RaiseLine(irq);
}

void PortOutString16(uint16_t port, const uint16_t* buffer, uint32_t count) {
    EmuController* c = Decode(port);
    if (!c) return;
    if (port != c->mBase) {
        for (uint32_t i = 0; i < count; i++)
            PortOut8(port, uint8_t(buffer[i]));
        return;
    }
    bool raise = false;
    int irq;
    {
        std::lock_guard<std::mutex> hold(c->mLock);
        WriteData(*c, buffer, count, raise);
        irq = c->mIrq;
    }
    if (raise) RaiseLine(irq);
}

BOOL IrqSetRoutine(int irq, InterruptRoutine routine) {
    if (irq < 0 || irq > 15) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    IrqState& s = Irq();
    std::lock_guard<std::mutex> hold(s.mLock);
    if (!s.mStarted && routine) {
        try {
            std::thread(InterruptThread).detach();
        } catch (...) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        s.mStarted = true;
    }
    s.mRoutine[irq].store(routine, std::memory_order_release);
    return TRUE;
}

void IrqEndOfInterrupt(int irq) {
    if (irq >= 0 && irq <= 15) Irq().mEoi[irq].fetch_add(1, std::memory_order_relaxed);
}

uint32_t IrqEndOfInterruptCount(int irq) {
    return irq >= 0 && irq <= 15 ? Irq().mEoi[irq].load(std::memory_order_relaxed) : 0;
}

uint32_t IrqRaisePriority() {
    return 0;
}

void IrqRestorePriority(uint32_t) {}

DWORD KernelTickCount() {
    return GetTickCount();
}

void KernelDelay(DWORD units) {
    struct timespec ts {
        time_t(units / 1000000), long(units % 1000000) * 1000
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

BOOL EtsPcCardGetATA(int socket, uint16_t* base, uint16_t* control, int* irq) {
    PortState& s = Ports();
    std::lock_guard<std::mutex> hold(s.mLock);
    if (socket < 0 || socket > 1 || s.mCardBase[socket] == 0) return FALSE;
    if (base) *base = s.mCardBase[socket];
    if (control) *control = s.mCardCtl[socket];
    if (irq) *irq = s.mCardIrq[socket];
    return TRUE;
}

void PcCardSetATA(int socket, uint16_t base, uint16_t control, int irq) {
    if (socket < 0 || socket > 1) return;
    PortState& s = Ports();
    std::lock_guard<std::mutex> hold(s.mLock);
    s.mCardBase[socket] = base;
    s.mCardCtl[socket] = control;
    s.mCardIrq[socket] = irq;
}

BOOL AtaAttachImage(uint16_t base, uint16_t control, int irq, int unit, const char* path,
                    const AtaDiskOptions* options) {
    PortState& s = Ports();
    std::lock_guard<std::mutex> hold(s.mLock);
    s.mEnvRead = true; // explicit attachments replace the environment's
    return AttachLocked(s, base, control, irq, unit, path, options);
}

void AtaDetachAll() {
    PortState& s = Ports();
    std::lock_guard<std::mutex> hold(s.mLock);
    for (EmuController*& c : s.mCtl) {
        if (!c) continue;
        for (EmuUnit& u : c->mUnits)
            if (u.mFd >= 0) close(u.mFd);
        delete c;
        c = nullptr;
    }
    s.mCardBase[0] = s.mCardBase[1] = 0;
}

uint32_t AtaCommandCount(uint16_t base) {
    PortState& s = Ports();
    std::lock_guard<std::mutex> hold(s.mLock);
    for (EmuController* c : s.mCtl)
        if (c && c->mBase == base) return c->mCommands.load(std::memory_order_relaxed);
    return 0;
}

} // namespace pl
