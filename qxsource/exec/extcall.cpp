// The protected frame around library calls of compiled code, the linker
// names of library calls, the transaction buffer and the tree hooks.
//
// The frame parks the calling element on its context (stage 255, so that
// cleanup registrations of the outside code keep the VI), loads the frame's
// floating-point control word, switches the main loop to mode 3 on the
// user-interface context, and runs the call under a per-thread fault guard
// (platform) when "extFuncCatching" is on. Whatever way the call ends, the
// unit is reset and the loop mode restored (FPStateGuard).
//
// The usual call (the thread's context runs the element, no loop switch,
// catching on) takes the frame's path in assembly (extcallframe.S), which
// comes back here for its rare steps; every other call takes the frame here
// (QXExtCallFrameAll).
//
// Calls: execsys (contexts, run queues), the main loop's mode, the platform's
// fault guard, the memory manager. No locks: the frame belongs to the thread
// that runs the element; the transaction buffer is made and freed by
// start-up and shutdown on the main thread.
#include "qxsource/exec/extcall.h"

#include <cctype>
#include <cstddef>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/window.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/fpu.h"
#include "mgsource/threads/thselfdata.h"
#include "platform/faultguard.h"
#include "qxapi/window.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/extcallframe.h"
#include "qxsource/exec/runctl.h"

// The words the assembly reads where the records keep them.
static_assert(offsetof(ThThreadRec, userData) == QX_XC_TH_DATA);
static_assert(offsetof(ThThreadRec, userValue) == QX_XC_TH_VALUE);
static_assert(kECtxSig == QX_XC_CTX_SIG);
static_assert(offsetof(ExecContext, esIndex) == QX_XC_CTX_ES);
static_assert(offsetof(ExecContext, current) == QX_XC_CTX_CURRENT);
static_assert(offsetof(ExecContext, parked) == QX_XC_CTX_PARKED);
static_assert(offsetof(QE, ds) == QX_XC_QE_DS);
static_assert(offsetof(QE, stage) == QX_XC_QE_STAGE && sizeof(QE::stage) == 1);
static_assert(offsetof(QXDataSpaceHeader, execArea2) + offsetof(DSExecB, abortCallbacks) == QX_XC_DS_ABORT_CALLBACKS);
static_assert(kFpControlWord == QX_XC_FP_RESET);
static_assert(sizeof(gWLoopMode) == 4);
// The fault frame the assembly lays out in its own frame: sp, outer, sig.
static_assert(offsetof(pl::FaultFrame, sp) == 0 && offsetof(pl::FaultFrame, outer) == 4 &&
              offsetof(pl::FaultFrame, sig) == 8 && sizeof(pl::FaultFrame) == 12);

bool gQXExtCallCatching = true;

namespace {

void* gTransactBuffer = nullptr;

bool Catching() {
    return __atomic_load_n(&gQXExtCallCatching, __ATOMIC_RELAXED);
}

// x87 control-word fields.
constexpr uInt16 kCwExceptionMasks = 0x3D; // invalid, zero divide, overflow, underflow, precision
constexpr uInt16 kCwRounding = 0x0C00;     // 00: to nearest

uInt16 ReadControl() {
    uInt16 cw = 0;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

void LoadControl(uInt16 cw) {
    asm volatile("fldcw %0" : : "m"(cw));
}

void ClearExceptions() {
    asm volatile("fnclex");
}

// Into a register: no trip through memory.
uInt16 ReadStatus() {
    uInt16 sw;
    asm volatile("fnstsw %0" : "=a"(sw));
    return sw;
}

// Status-word bits fnclex clears: the exception flags, stack fault, error
// summary and busy.
constexpr uInt16 kSwClearedByFnclex = 0x80FF;

// Exceptions cleared and the frame's control word loaded; either step is left
// out when it would change nothing (both stall the unit).
void EnterFrameFPState() {
    if (ReadStatus() & kSwClearedByFnclex) [[unlikely]]
        ClearExceptions();
    // The word differs from the frame's when a mask is clear or the rounding
    // is not to nearest.
    const uInt16 cw = ReadControl();
    if ((cw & (kCwRounding | kCwExceptionMasks)) != kCwExceptionMasks) [[unlikely]]
        LoadControl(ExtCallControlWord(cw));
}

// The unit as a reset leaves it: the reset control word, and a status word
// all clear (no exception or condition flag, the stack top at 0). Calls
// return with the register stack empty, so with its top back at 0 nothing is
// left on it; a call that leaves anything else gets the full reset.
bool UnitAsReset() {
    return ReadStatus() == 0 && ReadControl() == kFpControlWord;
}

// Runs the call under a fault frame of its own: 0 when it returned, else the
// signal that ended it, or -1 when the outside code threw (an exception ends
// the call like a fault). In line: the guarded call keeps the frame's
// registers itself.
__attribute__((always_inline)) inline int RunGuarded(ExtFuncProc proc, QXDataSpaceHeader* ds) noexcept {
    pl::FaultFrame f;
    try {
        pl::QXFaultFrameCall(&f, reinterpret_cast<pl::GuardedProc>(proc), ds);
    } catch (...) {
        pl::CloseFaultFrame(&f);
        return -1;
    }
    return f.sig;
}

// The frame's rare ways out, kept off the call's path.
__attribute__((noinline, cold)) int32 RefuseFrame() {
    DWarn("CallExternalFunction: bad arguments");
    return kExtCallFaulted;
}

__attribute__((noinline, cold)) int32 NoteCallEnded(int end) {
    if (end > 0)
        DPrintf("external code ended by signal %ld", long(end));
    else
        DPrintf("external code ended by an exception");
    return kExtCallFaulted;
}

// The context no longer runs the element (the outside code switched it):
// the element goes back to the context's run queue.
__attribute__((noinline, cold)) int32 RequeueSwitched(ExecContext* c, QE* qe) {
    if (c->prEQ)
        EnqExecQ(c->prEQ, qe);
    else
        ScheduleQE(qe);
    return 1;
}

// The frame around proc(ds) for the element qe, parked on c (kCtx) or on no
// context; kLoop: the loop is switched to mode 3 for the call (on the
// user-interface context when the loop is in another mode; already in it,
// the usual case, there is nothing to set or restore).
template <bool kCtx, bool kLoop>
__attribute__((always_inline)) inline int32 RunFrame(ExtFuncProc proc, QXDataSpaceHeader* ds, QE* qe, ExecContext* c) {
    const uInt8 savedStage = qe->stage;
    QE* savedParked = nullptr;
    if constexpr (kCtx) {
        savedParked = c->parked;
        c->parked = qe;
    }
    qe->stage = 255;
    EnterFrameFPState();
    int32 oldLoop = 0;
    if constexpr (kLoop) oldLoop = WSetLoopMode(3);
    int end = 0;
    if (Catching()) [[likely]]
        end = RunGuarded(proc, ds);
    else
        proc(ds);
    // The element's abort callback ends with the call.
    if (qe->ds && DSB(qe->ds)->abortCallbacks) [[unlikely]]
        SetQEAbortCallback(qe, nullptr, 0);
    qe->stage = savedStage;
    if constexpr (kCtx) c->parked = savedParked;
    // The unit reset and the loop mode back, as FPStateGuard(1, ui, oldLoop)
    // does, in line: every way out of the call above comes here.
    if (!UnitAsReset()) [[unlikely]]
        InitFPState();
    if constexpr (kLoop)
        if (oldLoop != 0) WSetLoopMode(oldLoop);
    if constexpr (kCtx) return QXExtCallResult(c, qe, end);
    return end ? NoteCallEnded(end) : 0;
}

// Whether the frame switches the loop's mode for a call on c.
inline bool SwitchesLoop(const ExecContext* c) {
    return c->esIndex == 0 && WLoopMode() != 3;
}

__attribute__((noinline, cold)) int32 RunFrameSwitchingLoop(ExtFuncProc proc, QXDataSpaceHeader* ds, QE* qe,
                                                            ExecContext* c) {
    return RunFrame<true, true>(proc, ds, qe, c);
}

// A thread without an execution context: the frame parks the element on its
// own context, when it has one.
__attribute__((noinline)) int32 RunFrameOffContext(ExtFuncProc proc, QXDataSpaceHeader* ds, QE* qe) {
    if (ExecContext* c = qe->ctx) {
        if (SwitchesLoop(c)) return RunFrameSwitchingLoop(proc, ds, qe, c);
        return RunFrame<true, false>(proc, ds, qe, c);
    }
    return RunFrame<false, false>(proc, ds, qe, nullptr);
}

bool StartsWithNoCase(const uChar* s, int32 n, const char* prefix) {
    const int32 k = int32(std::strlen(prefix));
    if (n < k) return false;
    for (int32 i = 0; i < k; ++i)
        if (std::tolower(s[i]) != std::tolower(uChar(prefix[i]))) return false;
    return true;
}

void SetPStr(PStr out, const uChar* text, int32 n) {
    if (n < 0) n = 0;
    if (n > 255) n = 255;
    out[0] = uChar(n);
    std::memcpy(out + 1, text, size_t(n));
    // A NUL after the text, for callers that read it as a C string; a
    // 255-character name fills the 256-byte buffer and has none.
    if (n < 255) out[n + 1] = 0;
}

} // namespace

void ExtCallReadSettings() {
    int32 v = 1;
    ExtCallSetCatching(CfgRead(kCfgBool, "extFuncCatching", &v) == kMgErrNone ? v != 0 : true);
}

void ExtCallSetCatching(bool on) {
    __atomic_store_n(&gQXExtCallCatching, on, __ATOMIC_RELAXED);
}

bool ExtCallCatching() {
    return Catching();
}

uInt16 ExtCallControlWord(uInt16 current) {
    return uInt16((current & ~kCwRounding) | kCwExceptionMasks);
}

FPStateGuard::~FPStateGuard() {
    if (mFpMode == 1 || mFpMode == 2) {
        if (!UnitAsReset()) InitFPState();
    } else if (mFpMode == 3)
        EnterFrameFPState();
    // Mode 0 leaves the loop mode as it is: no call needed for it.
    if (mLoop && mLoopMode != 0) WSetLoopMode(mLoopMode);
}

// CallExternalFunction (extcallframe.S) takes the usual call itself: the
// thread's context runs the element, the loop needs no switch, catching is
// on. Every other call comes here, as the frame was entered.
int32 QXExtCallFrameAll(ExtFuncProc proc, QXDataSpaceHeader* ds, int32 qeOffset) noexcept {
    if (!proc || !ds) [[unlikely]]
        return RefuseFrame();
    // The element is found by its offset from the data space. It lies inside
    // the data space, or it is the element the context is running: a caller's
    // element running a VI it called (a call by reference runs the target's
    // code on the proxy caller's own element), whose offset falls outside.
    // The thread's context as CurExecContext reads it, in line.
    ExecContext* c = static_cast<ExecContext*>(QXThreadSelfDataInLine(int32(kECtxSig)));
    QE* qe = reinterpret_cast<QE*>(reinterpret_cast<uintptr_t>(ds) + uintptr_t(intptr_t(qeOffset)));
    const int32 dsSize = DSC(ds)->dsSize;
    // qeOffset in [0, dsSize - sizeof(QE)], no upper limit for a size of 0
    // or less: the usual case in one unsigned compare, a negative offset
    // being above any limit.
    bool inside;
    if (dsSize >= int32(sizeof(QE))) [[likely]]
        inside = uInt32(qeOffset) <= uInt32(dsSize - int32(sizeof(QE)));
    else
        inside = dsSize <= 0 && qeOffset >= 0;
    if (!inside) [[unlikely]] {
        if (!(c && c->current && c->current == qe)) return RefuseFrame();
    }
    if (c) [[likely]] {
        if (SwitchesLoop(c)) [[unlikely]]
            return RunFrameSwitchingLoop(proc, ds, qe, c);
        return RunFrame<true, false>(proc, ds, qe, c);
    }
    return RunFrameOffContext(proc, ds, qe);
}

void QXExtCallClearAbort(QE* qe) noexcept {
    SetQEAbortCallback(qe, nullptr, 0);
}

void QXExtCallResetUnit() noexcept {
    InitFPState();
}

int32 QXExtCallResult(ExecContext* c, QE* qe, int end) noexcept {
    const int32 result = end ? NoteCallEnded(end) : 0;
    if (c->current != qe) [[unlikely]]
        return RequeueSwitched(c, qe);
    return result;
}

// ---- Linker names ------------------------------------------------------------------------

int32 FixLibraryExtension(PStr lib) {
    if (!lib) return 0;
    const int32 n = lib[0];
    int32 dot = -1;
    for (int32 i = n; i >= 1; --i)
        if (lib[i] == '.') {
            dot = i;
            break;
        }
    int32 keep = n; // characters kept before ".dll"
    if (dot >= 0) {
        static const char* const kKnown[] = {".dll", ".so", ".sl", ".shlb", ".framework", ".*"};
        bool known = false;
        for (const char* ext : kKnown)
            known = known || StartsWithNoCase(lib + dot, n - dot + 1, ext);
        if (!known) return 0;
        keep = dot - 1;
    }
    if (keep + 4 > 255) {
        DWarn("library name too long for its extension: left unchanged");
        return 0;
    }
    std::memcpy(lib + 1 + keep, ".dll", 4);
    lib[0] = uChar(keep + 4);
    if (keep + 4 < 255) lib[keep + 5] = 0;
    return 0;
}

int32 SplitExtFuncLinkerName(ConstPStr name, PStr library, PStr function, uChar* kind) {
    if (!name || !library || !function) return 0;
    const int32 total = name[0];
    const uChar* text = name + 1;
    int32 colon = total;
    for (int32 i = 0; i < total; ++i)
        if (text[i] == ':') {
            colon = i;
            break;
        }
    // The function part lies between the colon and the two closing
    // characters; a colon near the end (or none) leaves it empty.
    int32 fnLen = total - colon - 3;
    if (colon >= total - 4) DWarn("extfunc linker name is incorrect");
    if (fnLen < 0) fnLen = 0;
    SetPStr(library, text, colon);
    SetPStr(function, text + (colon < total ? colon + 1 : total), fnLen);
    uChar k = total > 0 ? text[total - 1] : 0;
    const bool fix = k == 'E' || k == 'F';
    if (k == 'E') k = 'C';
    if (k == 'F') k = 'D';
    if (kind) *kind = k;
    if (fix) FixLibraryExtension(library);
    return fix ? 1 : 0;
}

// ---- Transaction buffer and tree hooks ---------------------------------------------------

MgErr TransactBufferInit(bool on) {
    if (on) {
        if (gTransactBuffer) return kMgErrNone;
        gTransactBuffer = AZNewPClr(kTransactBufferSize);
        if (!gTransactBuffer) {
            DAbort("cannot make the transaction buffer");
            return kMgErrMemFull;
        }
        return kMgErrNone;
    }
    if (gTransactBuffer) AZDisposePtr(UPtr(gTransactBuffer));
    gTransactBuffer = nullptr;
    return kMgErrNone;
}

void* TransactBuffer() {
    return gTransactBuffer;
}

int32 TreeInit() {
    return 0;
}
int32 TreeNoteVICreated(void*) {
    return 0;
}
int32 TreeNoteVIRemoved(void*) {
    return 0;
}
int32 TreeNoteVIsPurged() {
    return 0;
}
