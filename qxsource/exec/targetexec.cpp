// The target execution behaviour and run commands.
//
// The holder keeps two behaviours: the default, made at start-up, and an
// override that an outside component may install. Run, free run and abort
// go through the override unless the VI is marked to keep the default (flag
// word B, 0xc000000) or, for a run, the mode is -1.
//
// Run command by execution state:
//
//   eState         run (slot 4)                    free run (slot 5)
//   0 bad          1003                            nothing
//   1, 5, 13 idle  GoVI (or the remote client)     free run on, GoVI
//   2, 6, 14 run   1000 "can not be run"           toggle free run
//   7 suspended    flag: retry, else 1000          free run off, resume
//   9 retrying     1000 "can not be run"           free run off, abort
//   4, 8           1000 "can not be run"           nothing / free run off
//
// Calls: run control (GoVI, AbortVI, RetryVI, ResumeVI), VI states, the MD5
// digest. Main thread only, but for the digest, which the VI method asks
// for on its caller's thread (it walks under the VI list's hold); the
// holder's pointers change at start-up, shutdown and when an override is
// installed.
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/targetexecseams.h"

#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/md5.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

const TargetExecSeams kTargetExecLeast = {
    [](QXDataSpaceHeader*, bool) -> int32 { return -1; },
    [] { return false; },
    [](QXDataSpaceHeader*) { return false; },
    [](int32) {},
    [](VIRec*) -> int32 { return 0; },
    [](VIRec*) {},
    [](VIRec*) {},
    [](VIRec*) {},
};
TargetExecBehavior* gOverride = nullptr;
TargetExecBehavior* gDefault = nullptr;

QXDataSpaceHeader* MainDS(VIRec* vi) {
    return vi && vi->mainDS ? DSHeader(vi->mainDS) : nullptr;
}

bool HostConnected() {
    return gTargetExecSeams.Now().hostConnected();
}
bool HostOwns(QXDataSpaceHeader* ds) {
    return gTargetExecSeams.Now().hostOwnsDS(ds);
}
bool RemoteControls(VIRec* vi) {
    const int32 s = gTargetExecSeams.Now().remoteControl(vi);
    return s >= 2 && s <= 4;
}

const uChar kNoName[] = "\0";
ConstPStr NameOf(VIRec* vi) {
    return vi->linkerName ? vi->linkerName->text : kNoName;
}

bool KeepsDefault(VIRec* vi) {
    return vi && (QXFlagsB(vi) & kVIFlag2KeepDefault);
}

TargetExecBehavior* For(VIRec* vi) {
    return gOverride && !KeepsDefault(vi) ? gOverride : gDefault;
}

// ---- The default behaviour ---------------------------------------------------------------

extern "C" {
void DefDestroy(TargetExecBehavior* self) {
    delete self;
}
int32 DefInit(TargetExecBehavior*, int32) {
    return 0;
}
int32 DefShutdown(TargetExecBehavior*) {
    if (HostConnected()) gTargetExecSeams.Now().hostDisconnect(1);
    return 0;
}
int32 DefTwo(TargetExecBehavior*, int32, int32) {
    return 0;
}
int32 DefRun(TargetExecBehavior*, QXDataSpaceHeader* ds, int32 flag, int32 mode) {
    return DoRunCommand(ds, flag, mode);
}
int32 DefFreeRun(TargetExecBehavior*, VIRec* vi) {
    if (!vi) return 0;
    const uInt32 st = GetVIEState(vi);
    if (st == kVIStateBad || st == kVIStateBitReserved) return 0;
    if (RemoteControls(vi)) {
        gTargetExecSeams.Now().remoteFreeRun(vi);
        return 0;
    }
    QXDataSpaceHeader* ds = MainDS(vi);
    const bool free = (vi->execFlags & kExecFlagFreeRun) != 0;
    switch (st) {
    case kVIStateIdle:
    case kVIStateIdleReserved:
    case kVIStateIdleSuspendOnCall:
        SetVIFreeRun(vi);
        if (ds) GoVI(ds);
        break;
    case kVIStateRunning:
    case kVIStateRunningReserved:
    case kVIStateRunningSuspendOnCall:
        if (free)
            ClearVIFreeRun(vi);
        else
            SetVIFreeRun(vi);
        break;
    case kVIStateSuspended:
    case kVIStateRetrying:
        if (free) ClearVIFreeRun(vi);
        if (!ds) break;
        if (st == kVIStateRetrying)
            AbortVI(ds, false);
        else
            ResumeSuspendedVI(vi);
        break;
    default:
        if (free) ClearVIFreeRun(vi);
        break;
    }
    return 0;
}
int32 DefAbort(TargetExecBehavior*, VIRec* vi) {
    QXDataSpaceHeader* ds = MainDS(vi);
    if (!ds) return 0;
    // Suspended inside a call: the caller's data space is the one to take.
    if (GetVIEState(vi) == kVIStateSuspended && DSB(ds)->insideCall && CallerHeaderOf(ds)) ds = CallerHeaderOf(ds);
    if (HostOwns(ds)) return 0;
    if (RemoteControls(vi)) {
        gTargetExecSeams.Now().remoteActivity(vi);
        return 0;
    }
    // The top of the call chain, stopping at a retrying caller.
    QXDataSpaceHeader* top = ds;
    for (int32 guard = 0; guard < 100000 && CallerHeaderOf(top); ++guard) {
        QXDataSpaceHeader* up = CallerHeaderOf(top);
        if (DSVI(up) && GetVIEState(DSVI(up)) == kVIStateRetrying) break;
        top = up;
    }
    const uInt32 st = DSVI(top) ? GetVIEState(DSVI(top)) : 0;
    if (st == kVIStateRunning || st == kVIStateRunningReserved || st == kVIStateRetrying ||
        st == kVIStateRunningSuspendOnCall)
        return AbortVI(top, false);
    if (vi->execFlags & kExecFlagFreeRun) return AbortVI(MainDS(vi), false);
    return 0;
}
int32 DefPause(TargetExecBehavior*, VIRec* vi) {
    if (!vi) return 0;
    if (vi->execFlags & kExecFlagPaused)
        RTClearVIActive(vi);
    else
        SetVIPaused(vi);
    return 0;
}
int32 DefThree(TargetExecBehavior*, int32, int32, int32) {
    return 0;
}
int32 DefOne(TargetExecBehavior*, int32) {
    return 0;
}
}

const TargetExecBehaviorOps kDefaultOps = {&DefDestroy, &DefInit,  &DefShutdown, &DefTwo,   &DefRun,
                                           &DefFreeRun, &DefAbort, &DefPause,    &DefThree, &DefOne};

void Delete(TargetExecBehavior*& b) {
    if (b && b->ops && b->ops->destroy) b->ops->destroy(b);
    b = nullptr;
}

// ---- Digest ------------------------------------------------------------------------------

struct DigestWalk {
    bool skipMarked;
    std::vector<uChar> bytes;
    std::vector<VIRec*> path;
    bool overflow = false;

    void Visit(VIRec* vi) {
        if (overflow || !vi) return;
        if (skipMarked && (QXFlagsB(vi) & kVIFlag2KeepDefaultA)) return;
        // A VI already on the path closes a cycle: it is not collected
        // again (the walk would never end).
        for (VIRec* p : path)
            if (p == vi) return;
        if (bytes.size() + sizeof vi->id > size_t(kDigestMaxBytes)) {
            overflow = true;
            return;
        }
        bytes.insert(bytes.end(), vi->id, vi->id + sizeof vi->id);
        path.push_back(vi);
        for (int32 i = VIListCount(vi->subVIs) - 1; i >= 0 && !overflow; --i)
            Visit(VIListAt(vi->subVIs, i));
        path.pop_back();
    }
};

} // namespace

constinit QXSeam<TargetExecSeams> gTargetExecSeams{&kTargetExecLeast};

MgErr TargetExecInit() {
    if (!gDefault) {
        gDefault = new (std::nothrow) TargetExecBehavior{&kDefaultOps};
        if (!gDefault) return kMgErrMemFull;
    }
    return gDefault->ops->init(gDefault, 1);
}

MgErr TargetExecShutdown() {
    TargetExecBehavior* b = gOverride ? gOverride : gDefault;
    if (b) b->ops->shutdown(b);
    return kMgErrNone;
}

void TargetExecExit() {
    Delete(gOverride);
    Delete(gDefault);
}

void TargetExecSetOverride(TargetExecBehavior* b) {
    if (b == gOverride) return;
    Delete(gOverride);
    gOverride = b;
}

TargetExecBehavior* TargetExecOverride() {
    return gOverride;
}

TargetExecBehavior* TargetExecDefault() {
    return gDefault;
}

MgErr TargetExecRun(QXDataSpaceHeader* ds, int32 flag, int32 mode) {
    if (!ds) return kMgErrArg;
    TargetExecBehavior* b = mode == -1 ? gDefault : For(DSVI(ds));
    if (!b) return DoRunCommand(ds, flag, mode);
    return b->ops->run(b, ds, flag, mode);
}

MgErr TargetExecFreeRun(VIRec* vi) {
    TargetExecBehavior* b = For(vi);
    return b ? b->ops->freeRun(b, vi) : DefFreeRun(nullptr, vi);
}

MgErr TargetExecAbort(VIRec* vi) {
    TargetExecBehavior* b = For(vi);
    return b ? b->ops->abort(b, vi) : DefAbort(nullptr, vi);
}

MgErr TargetExecPause(VIRec* vi) {
    TargetExecBehavior* b = For(vi);
    return b ? b->ops->pause(b, vi) : DefPause(nullptr, vi);
}

MgErr DoRunCommand(QXDataSpaceHeader* ds, int32 flag, int32 mode) {
    VIRec* vi = ds ? DSVI(ds) : nullptr;
    if (!vi) return kMgErrArg;
    if (const int32 run = gTargetExecSeams.Now().viRefRun(ds, true); run >= 0) {
        if (run > 0) {
            DPrintf("DoRunCommand: \"%p\" can not be run. This target VI is already active", NameOf(vi));
            return kExecErrNotNow;
        }
        if (vi->viType != kVITypeVI) return kRunErrNotRunnable;
        return GoVI(ds);
    }
    const uInt32 st = GetVIEState(vi);
    switch (st) {
    case kVIStateRunning:
    case kVIStateBitReserved:
    case kVIStateRunningReserved:
    case kVIStateBitSuspendOnCall:
    case kVIStateRetrying:
    case kVIStateRunningSuspendOnCall:
        DPrintf("DoRunCommand: \"%p\" can not be run. eState=0x%lx", NameOf(vi), (unsigned long)st);
        return kExecErrNotNow;
    default:
        break;
    }
    if (vi->execFlags & kExecFlagBlockRun) return kExecErrNotNow;
    if ((vi->viFlags & kVIFlagSubroutinePriority) && st != kVIStateBad) return kRunErrNotRunnable;
    switch (st) {
    case kVIStateBad:
        return kRunErrBadVI;
    case kVIStateIdle:
    case kVIStateIdleReserved:
    case kVIStateIdleSuspendOnCall:
        if (RemoteControls(vi)) {
            gTargetExecSeams.Now().remoteRun(vi);
            return kMgErrNone;
        }
        if (!HostConnected() && (QXFlagsB(vi) & kVIFlag2KeepDefault) && mode == 1) return kRunErrBadVI;
        // A run that does not start is reported, not answered as done.
        if (vi->viType == kVITypeVI) return GoVI(ds);
        return kMgErrNone;
    case kVIStateSuspended:
        if (!flag) return kExecErrNotNow;
        SetVIRetrying(vi);
        if (!HostOwns(ds)) RetryVI(ds);
        return kMgErrNone;
    default:
        DPrintf("DoRunCommand: \"%p\" unknown eState=0x%lx", NameOf(vi), (unsigned long)st);
        return kExecErrNotNow;
    }
}

MgErr BuildVIHierarchyDigest(VIRec* vi, LStrHandle* out, bool skipMarked, int32) {
    if (!vi || !out) return kMgErrArg;
    DigestWalk walk{skipMarked, {}, {}};
    walk.bytes.reserve(512);
    {
        // The VI method asks on its caller's thread while the linker
        // changes the subVI lists on the main thread: the walk reads them
        // under the list's hold (it only reads and collects).
        QXVIListHold hold;
        walk.Visit(vi);
    }
    if (walk.overflow) return kMgErrMemFull;
    uChar digest[16];
    MD5Digest(walk.bytes.data(), walk.bytes.size(), digest);
    constexpr int32 kOutSize = 21;
    if (*out) {
        if (DSSetHandleSize(reinterpret_cast<UHandle>(*out), kOutSize)) return kMgErrMemFull;
    } else {
        *out = reinterpret_cast<LStrHandle>(DSNewHandle(kOutSize));
        if (!*out) return kMgErrMemFull;
    }
    (**out)->cnt = 16;
    std::memcpy((**out)->str, digest, 16);
    (**out)->str[16] = 0;
    return kMgErrNone;
}
