// Support module start and end. Owns the shared values of the string,
// printf, number-conversion and path routines: five AZ long strings (CR, LF,
// CR LF, tab, empty), the empty path and the not-a-path value, the special
// floating-point values and the process identifier.
//
// Calls the time manager (started first and stopped here), the floating-point
// helpers (unit state, powers of ten), the path manager, the number-text
// module (decimal point) and the sorting module's random generator, whose
// seeds and lock it creates.
//
// Locking: none of its own. Start and end run on the main thread during
// manager start-up and exit; the values are read-only in between.
//
// The run time's numeric and time locale categories are not set here: the
// engine never changes the process locale (number and time texts use their
// own fixed tables), so that step of the controller's start has nothing to do.
#include "mgsource/text/supportinit.h"

#include <unistd.h>

#include <bit>
#include <cstring>

#include "mgsource/memory/memory.h"
#include "mgsource/text/fpu.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/support2.h"
#include "mgsource/time/timemgr.h"

namespace {

bool gStarted = false;
LStrHandle gCR = nullptr, gLF = nullptr, gCRLF = nullptr, gTab = nullptr, gEmpty = nullptr;
Path gEmptyPath = nullptr, gNotAPath = nullptr;
int32 gProcessId = 0;
float32 gPosInf32 = 0, gNegInf32 = 0;
float64 gPosInf64 = 0, gNegInf64 = 0, gNaN64 = 0;

// A new AZ long string holding the bytes; null when out of memory.
LStrHandle NewText(const char* bytes, int32 n) {
    auto h = reinterpret_cast<LStrHandle>(AZNewHandle(4 + n));
    if (!h) return nullptr;
    (*h)->cnt = n;
    if (n) std::memcpy((*h)->str, bytes, size_t(n));
    return h;
}

void FreeText(LStrHandle* h) {
    if (*h) AZDisposeHandle(reinterpret_cast<UHandle>(*h));
    *h = nullptr;
}

void FreePath(Path* p) {
    if (*p) FDestroyPath(p);
    *p = nullptr;
}

void FreeValues() {
    FreeText(&gCR);
    FreeText(&gLF);
    FreeText(&gCRLF);
    FreeText(&gTab);
    FreeText(&gEmpty);
    FreePath(&gEmptyPath);
    FreePath(&gNotAPath);
}

} // namespace

MgErr InitSupport() {
    if (gStarted) return kMgErrNone;
    if (MgErr err = TimeMgrInit()) return err;
    // The Linux process identifier stands for the kernel's: both only have
    // to tell this run's temporary files from another's.
    gProcessId = int32(::getpid());
    InitFPState();
    InitPow10Table();

    gCR = NewText("\r", 1);
    gLF = NewText("\n", 1);
    gCRLF = NewText("\r\n", 2);
    gTab = NewText("\t", 1);
    gEmpty = NewText("", 0);
    gEmptyPath = FEmptyPath(nullptr);
    gNotAPath = FNotAPath(nullptr);
    if (!gCR || !gLF || !gCRLF || !gTab || !gEmpty || !gEmptyPath || !gNotAPath) {
        FreeValues();
        TimeMgrExit();
        return kMgErrMemFull;
    }

    gPosInf32 = std::bit_cast<float32>(uInt32(0x7F800000u));
    gNegInf32 = std::bit_cast<float32>(uInt32(0xFF800000u));
    gPosInf64 = std::bit_cast<float64>(uInt64(0x7FF0000000000000ull));
    gNegInf64 = std::bit_cast<float64>(uInt64(0xFFF0000000000000ull));
    gNaN64 = std::bit_cast<float64>(~uInt64(0));

    // The target has no locale texts: the decimal point is "." unless the
    // preference file asks for the locale's (which is "." here too).
    MgErr err = InitDecimalPointFromSettings();
    // The seeds and the generator's lock (the support mutex).
    if (err == kMgErrNone) err = RandomGenInit(MilliSecs());
    if (err != kMgErrNone) {
        FreeValues();
        TimeMgrExit();
        return err;
    }
    gStarted = true;
    return kMgErrNone;
}

void FinishSupport() {
    // Also after a start that failed half-way: every step tolerates what was
    // never made.
    TimeMgrExit();
    RandomGenFinish();
    FreeValues();
    gStarted = false;
}

bool SupportStarted() {
    return gStarted;
}

LStrHandle SupportCRText() {
    return gCR;
}
LStrHandle SupportLFText() {
    return gLF;
}
LStrHandle SupportCRLFText() {
    return gCRLF;
}
LStrHandle SupportTabText() {
    return gTab;
}
LStrHandle SupportEmptyText() {
    return gEmpty;
}
Path SupportEmptyPath() {
    return gEmptyPath;
}
Path SupportNotAPath() {
    return gNotAPath;
}
int32 SupportProcessId() {
    return gProcessId;
}
float32 SupportPosInf32() {
    return gPosInf32;
}
float32 SupportNegInf32() {
    return gNegInf32;
}
float64 SupportPosInf64() {
    return gPosInf64;
}
float64 SupportNegInf64() {
    return gNegInf64;
}
float64 SupportNaN64() {
    return gNaN64;
}
