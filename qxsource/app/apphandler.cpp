// The application's event handler, its built-in internal-message table and
// the background routine (apphandler.h).
//
// Calls the start and stop events (appstart), the quit sequence and menu
// commands (appquit), the VI list (viobj), the execution system (aborts,
// pauses, rescheduling, the error dialog), the front-panel update queues,
// the VI Server's reference destruction, the host protocol's panel, hilite
// and debug senders and the remote panels' sub-panel senders (panels of
// waiting clumps), and the registered handlers (vi/appevent.h). Messages
// that name a VI, data space or element find it among the live ones before
// touching it.
//
// Locking: the handler and the background routine run on the main thread.
// The schedule procedure is set in tests only, before messages flow.
#include "qxsource/app/apphandler.h"

#include "qxsource/app/apphandlerseams.h"
#include "qxsource/app/appscheduleseams.h"

#include <atomic>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/mginit.h"
#include "mgsource/main/window.h"
#include "qxapi/files.h"
#include "qxsource/app/appinit.h"
#include "qxsource/app/appquit.h"
#include "qxsource/app/appstart.h"
#include "qxsource/conn/protoconn.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/errordialog.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/rtexec.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appgate.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr int32 kEvMenu = 23;
constexpr int32 kEvCommand = 6;
constexpr int32 kEvQuitMenu = 18;
constexpr int32 kWalkMax = 1000000;
constexpr int32 kCallChainLimit = 64;

VIRec* VIOf(int32 word) {
    return reinterpret_cast<VIRec*>(intptr_t(word));
}

// The sub-kinds whose module installs its own handler (15, 16, 19, 34-36)
// and those no module of this engine posts or serves: 3 (posted procedures
// come as procedure events), 6 (the front-panel transfer request; the
// execution system ends runs through its own queue), 17 (host reads
// complete through the connection layer) and 29 (probe housekeeping).
void ServedElsewhere(const AppInternalMsg& m) {
    DPrintf("internal message %ld: no module serves it on this engine", long(m.subKind));
}

// 13: the window title of a VI is set again; nothing is drawn on this
// target, so only the VI's existence is checked.
void RetitleVI(const AppInternalMsg& m) {
    if (!IsVIInMemory(VIOf(m.p[1]))) DPrintf("internal message 13: VI 0x%lx no longer exists", (unsigned long)m.p[1]);
}

// 23: close a VI.
void CloseVIMessage(const AppInternalMsg& m) {
    PurgeUnusedVIs(false);
    VIRec* vi = VIOf(m.p[1]);
    // A VI disposed since the message was posted is not touched.
    if (IsVIInMemory(vi)) {
        SetPurgeability(vi, true);
        if (VICanBeDisposed(vi)) TryDisposeVI(vi, 0, false);
    } else {
        DPrintf("internal message 23: VI 0x%lx no longer exists", (unsigned long)m.p[1]);
    }
    PurgeUnusedVIs(true);
}

void Nothing(const AppInternalMsg&) {}

// The data space handle dsh among the data spaces of the VIs in memory
// (main data space and parallel clones), or null: a message may name one
// that went since it was posted.
QXDataSpaceHeader* LiveDataSpace(VIRec* only, bool (*match)(UHandle dsh, int32 word), int32 word) {
    int32 guard = 0;
    QXCloneLock clones; // the clone chains, then the list (lock order)
    QXVIListHold hold;
    for (VIRec* vi = VIListHead(); vi && guard < kWalkMax; vi = vi->nextVI, ++guard) {
        if (only && vi != only) continue;
        UHandle dsh = vi->mainDS;
        for (int32 n = 0; dsh && n < kWalkMax; ++n) {
            QXDataSpaceHeader* ds = DSHeader(dsh);
            if (!ds) break;
            if (match(dsh, word)) return ds;
            dsh = reinterpret_cast<UHandle>(uintptr_t(ds->nextClone));
        }
    }
    return nullptr;
}
bool HandleIs(UHandle dsh, int32 word) {
    return int32(uintptr_t(dsh)) == word;
}
bool BlockIs(UHandle dsh, int32 word) {
    return int32(uintptr_t(*dsh)) == word;
}
bool HoldsElement(UHandle dsh, int32 word) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    const auto* qe = reinterpret_cast<const QE*>(uintptr_t(uInt32(word)));
    if (qe == DSElement1(ds) || qe == DSEntryQE(ds)) return true;
    const QE* table = DSB(ds)->elemTable;
    const int32 n = DSB(ds)->elemCount;
    return table && n > 0 && qe >= table && qe < table + n;
}

// 12: the front-panel update queue of the data space p1 (its block) of the
// VI p2.
void UpdateQueueMessage(const AppInternalMsg& m) {
    VIRec* vi = VIOf(m.p[2]);
    if (!IsVIInMemory(vi)) return;
    if (QXDataSpaceHeader* ds = LiveDataSpace(vi, &BlockIs, m.p[1]))
        FPUpdateQueueDispatch(reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)), vi, 1);
}

// 18: the VI that owns the data space p1 (its handle) is aborted.
void AbortMessage(const AppInternalMsg& m) {
    if (QXDataSpaceHeader* ds = LiveDataSpace(nullptr, &HandleIs, m.p[1]))
        TargetExecAbort(DSVI(ds));
    else
        DPrintf("internal message 18: data space 0x%lx no longer exists", (unsigned long)uInt32(m.p[1]));
}

// 22: a VI reference's deferred destruction.
void VIRefDestroyMsg(const AppInternalMsg& m) {
    VIRefDestroyMessage(m.p[1]);
}

// ---- Waiting clumps and the execution system's requests ----------------------------

void Schedule(QE* qe) {
    gAppScheduleSeams.Now().schedule(qe);
}

UHandle HandleOf(QXDataSpaceHeader* ds) {
    return reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle));
}

// The element word among the elements of the data space ds, or null.
QE* ElementOf(QXDataSpaceHeader* ds, int32 word) {
    return ds && word && HoldsElement(HandleOf(ds), word) ? reinterpret_cast<QE*>(uintptr_t(uInt32(word))) : nullptr;
}

// The VI p1, its data space p3 (the block) and the element p2 of a panel
// request for a waiting clump, each looked up among the live ones (false,
// reported, when one of them went since the post); false too for a stale
// request: the data space's serial is no longer p4 or the element no longer
// waits in waitState. Otherwise the element stops waiting (state 1).
bool TakeWaitingClump(const AppInternalMsg& m, uInt8 waitState, VIRec** vi, QXDataSpaceHeader** ds, QE** qe) {
    *vi = VIOf(m.p[1]);
    if (!IsVIInMemory(*vi)) {
        DPrintf("internal message %ld: VI 0x%lx no longer exists", long(m.subKind), (unsigned long)uInt32(m.p[1]));
        return false;
    }
    *ds = LiveDataSpace(*vi, &BlockIs, m.p[3]);
    *qe = ElementOf(*ds, m.p[2]);
    if (!*ds || !*qe) {
        DPrintf("internal message %ld: data space 0x%lx or element 0x%lx no longer exists", long(m.subKind),
                (unsigned long)uInt32(m.p[3]), (unsigned long)uInt32(m.p[2]));
        return false;
    }
    if (DSA(*ds)->generation != uInt32(m.p[4]) || (*qe)->state != waitState) return false;
    (*qe)->state = kQEStarted;
    return true;
}

// An element that is being reset waits for nothing further: it goes on to
// its abort exit without a panel.
bool WaitsForNothing(const QE* qe) {
    return qe->abortMark != 0;
}

struct ConnList {
    std::vector<ProtocolConnection*> conns;
};

// The remote panel clients of the first VI of the call chain (the VI, then
// its callers) that has any are told that vi's panel opened on them.
void TellRemoteObservers(VIRec* vi, QXDataSpaceHeader* ds, int32 observerArg) {
    ConnList list;
    QXDataSpaceHeader* d = ds;
    for (int32 depth = 0; d && depth < kCallChainLimit && list.conns.empty(); ++depth) {
        FPObserverForEachRemote(
            DSVI(d), [](ProtocolConnection* c, void* arg) { static_cast<ConnList*>(arg)->conns.push_back(c); }, &list);
        QE* owner = DSEntry(d)->owner;
        d = owner ? owner->ds : nullptr;
    }
    for (ProtocolConnection* c : list.conns) {
        if (!c->IsServer()) continue;
        MgErr err = kMgErrNone;
        FPPSubPanelOpened(vi, static_cast<FPServerConnection*>(c), nullptr, observerArg, &err);
        if (err) DPrintf("internal message 1: the remote panel was not told (error %ld)", long(err));
    }
}

// 1: open the panel of a clump suspended at its VI's entry.
void OpenPanelMessage(const AppInternalMsg& m) {
    VIRec* vi = nullptr;
    QXDataSpaceHeader* ds = nullptr;
    QE* qe = nullptr;
    if (!TakeWaitingClump(m, kQESuspendEntry, &vi, &ds, &qe)) return;
    if (WaitsForNothing(qe)) {
        Schedule(qe);
        return;
    }
    // No window shows it on this target: the mark is what the panel code reads.
    DSB(ds)->panelActive2 = 1;
    UpdateDSDebugState(ds);
    TellRemoteObservers(vi, ds, m.p[5]);
    if (RQXIsConnected())
        // The host's run-queue command resumes the element (at once when
        // the VI has no channel to the host).
        RQXSendExecOpenFP(HandleOf(ds), 0, qe, 1);
    else
        Schedule(qe);
}

// 2: close the panel of a clump suspended at its VI's exit.
void ClosePanelMessage(const AppInternalMsg& m) {
    VIRec* vi = nullptr;
    QXDataSpaceHeader* ds = nullptr;
    QE* qe = nullptr;
    if (!TakeWaitingClump(m, kQESuspendExit, &vi, &ds, &qe)) return;
    if (!WIsAtRootLevel() && DSB(ds)->panelActive2) {
        // Inside a nested loop: the close waits for the outer loop, the
        // clump goes on.
        DSB(ds)->panelActive2 = 0;
        UpdateDSDebugState(ds);
        PostInternalAppEvent(kWAppWindow, kAppSubKindDeferredClose, m.p[1], m.p[2], m.p[3], m.p[4] + 1, m.p[5], 0,
                             kWKeyOuter, 1);
        Schedule(qe);
        return;
    }
    if (WaitsForNothing(qe) || CloseFPRequest(vi, qe, true) != 0) Schedule(qe);
}

// 46: a close deferred by message 2 (its serial one more) or by itself.
void DeferredCloseMessage(const AppInternalMsg& m) {
    VIRec* vi = VIOf(m.p[1]);
    if (!IsVIInMemory(vi)) {
        DPrintf("internal message 46: VI 0x%lx no longer exists", (unsigned long)uInt32(m.p[1]));
        return;
    }
    QXDataSpaceHeader* ds = LiveDataSpace(vi, &BlockIs, m.p[3]);
    if (!ds) {
        DPrintf("internal message 46: data space 0x%lx no longer exists", (unsigned long)uInt32(m.p[3]));
        return;
    }
    const uInt32 serial = DSA(ds)->generation;
    if (serial != uInt32(m.p[4]) && serial != uInt32(m.p[4] - 1)) return;
    if (!WIsAtRootLevel() && DSB(ds)->panelActive2) {
        PostInternalAppEvent(kWAppWindow, kAppSubKindDeferredClose, m.p[1], m.p[2], m.p[3], m.p[4], m.p[5], 0,
                             kWKeyOuter, 1);
        return;
    }
    CloseFPRequest(vi, nullptr, m.p[2] != 0);
}

// 7: a reset data space (p1, its block) is suspended for its caller or
// marked resuming.
void ResumeAfterResetMessage(const AppInternalMsg& m) {
    if (QXDataSpaceHeader* ds = LiveDataSpace(nullptr, &BlockIs, m.p[1]))
        ResumeAfterReset(ds);
    else
        DPrintf("internal message 7: data space 0x%lx no longer exists", (unsigned long)uInt32(m.p[1]));
}

// 8: a reset the execution system asked for: p1 the data space handle, p2
// its VI, p5 the data space's serial when asked (a stale request does
// nothing).
void ResetRequestMessage(const AppInternalMsg& m) {
    VIRec* vi = VIOf(m.p[2]);
    QXDataSpaceHeader* ds = IsVIInMemory(vi) ? LiveDataSpace(vi, &HandleIs, m.p[1]) : nullptr;
    if (!ds) {
        DPrintf("internal message 8: data space 0x%lx no longer exists", (unsigned long)uInt32(m.p[1]));
        return;
    }
    ResetVIOnRequest(ds, uInt32(m.p[5]));
}

// 9: the VI p1 suspends on call when its call chain asks for it; otherwise
// its reservation's suspension ends.
void SuspendStateMessage(const AppInternalMsg& m) {
    VIRec* vi = VIOf(m.p[1]);
    if (!IsVIInMemory(vi)) {
        DPrintf("internal message 9: VI 0x%lx no longer exists", (unsigned long)uInt32(m.p[1]));
        return;
    }
    UpdateVISuspendState(vi);
}

// 10: the host is told that a call's debug state changed: p1 the VI, p2 its
// data space, p3 the caller's data space (blocks), p4 the caller's node.
void DebugInvalidateMessage(const AppInternalMsg& m) {
    VIRec* vi = VIOf(m.p[1]);
    QXDataSpaceHeader* ds = IsVIInMemory(vi) ? LiveDataSpace(vi, &BlockIs, m.p[2]) : nullptr;
    QXDataSpaceHeader* caller = m.p[3] ? LiveDataSpace(nullptr, &BlockIs, m.p[3]) : nullptr;
    if (!ds || (m.p[3] && !caller)) {
        DPrintf("internal message 10: data space 0x%lx or 0x%lx no longer exists", (unsigned long)uInt32(m.p[2]),
                (unsigned long)uInt32(m.p[3]));
        return;
    }
    RQXSendVIDebugInvalidateService(HandleOf(ds), caller ? HandleOf(caller) : nullptr, m.p[4]);
}

// 11: a data space (p1, its block) stopped its element p2 for the main
// thread (a debug stop or a panel request): the element goes back to work.
void DSRequestMessage(const AppInternalMsg& m) {
    QXDataSpaceHeader* ds = LiveDataSpace(nullptr, &BlockIs, m.p[1]);
    QE* qe = ElementOf(ds, m.p[2]);
    if (!qe) {
        DPrintf("internal message 11: data space 0x%lx or element 0x%lx no longer exists",
                (unsigned long)uInt32(m.p[1]), (unsigned long)uInt32(m.p[2]));
        return;
    }
    Schedule(qe);
}

// 21: the host adds the VI p1 to its hilite list.
void AddHiliteMessage(const AppInternalMsg& m) {
    VIRec* vi = VIOf(m.p[1]);
    if (IsVIInMemory(vi))
        RQXSendAddHiliteVI(vi->mainDS);
    else
        DPrintf("internal message 21: VI 0x%lx no longer exists", (unsigned long)uInt32(m.p[1]));
}

// 42: a VI stopped with an error: p1 its waiting element, p2 the error.
void VIErrorDialogMessage(const AppInternalMsg& m) {
    VIErrorDialog(m.p[1], m.p[2], m.p[3], m.p[4], m.p[5]);
}

struct SubKindRow {
    int32 subKind;
    AppInternalProc builtin;
};

const SubKindRow kBuiltin[] = {
    {1, &OpenPanelMessage},
    {2, &ClosePanelMessage},
    {3, &ServedElsewhere},
    {6, &ServedElsewhere},
    {7, &ResumeAfterResetMessage},
    {8, &ResetRequestMessage},
    {9, &SuspendStateMessage},
    {10, &DebugInvalidateMessage},
    {11, &DSRequestMessage},
    {12, &UpdateQueueMessage},
    {13, &RetitleVI},
    {14, &Nothing},
    {15, &ServedElsewhere},
    {16, &ServedElsewhere},
    {17, &ServedElsewhere},
    {18, &AbortMessage},
    {19, &ServedElsewhere},
    {21, &AddHiliteMessage},
    {22, &VIRefDestroyMsg},
    {23, &CloseVIMessage},
    {25, &Nothing},
    {29, &ServedElsewhere},
    {34, &ServedElsewhere},
    {35, &ServedElsewhere},
    {36, &ServedElsewhere},
    {42, &VIErrorDialogMessage},
    {46, &DeferredCloseMessage},
    {50, &Nothing},
};

AppInternalProc BuiltinFor(int32 subKind) {
    for (const SubKindRow& r : kBuiltin)
        if (r.subKind == subKind) return r.builtin;
    return nullptr;
}

// ---- The parts' routines ----

// The host connection's internal messages: read again (15), an
// acknowledgement in its packet's order (16), a remote VI event (19).
void HostConnectionMessage(const AppInternalMsg& m) {
    WEventRec ev{};
    ev.kind = m.subKind == kRQXSubAck ? kRQXEvKindInternal : kRQXEvKindRemote;
    ev.data[0] = m.subKind;
    for (int32 i = 1; i <= 7; ++i)
        ev.data[i] = m.p[i];
    RQXHandleAppEvent(&ev);
}

// The remote-panel server's internal messages: read (34), write (35), a
// remote VI event (36).
void RemotePanelMessage(const AppInternalMsg& m) {
    WEventRec ev{};
    ev.kind = kFPEvKind;
    ev.data[0] = m.subKind;
    for (int32 i = 1; i <= 7; ++i)
        ev.data[i] = m.p[i];
    FPHandleAppEvent(&ev);
}

void PanelUpdateTimer(int32) {
    FPProcessPendingUpdateQueues();
}
void ControlTimer(int32) {
    FPControlTimerFired();
}

struct PartRow {
    int32 subKind;
    AppHandlerPart part;
    AppInternalProc proc;
};
const PartRow kPartRows[] = {
    {kRQXSubReadAgain, AppHandlerPart::kHostConnection, &HostConnectionMessage},
    {kRQXSubAck, AppHandlerPart::kHostConnection, &HostConnectionMessage},
    {kRQXSubRemoteVIEvent, AppHandlerPart::kHostConnection, &HostConnectionMessage},
    {kFPSubRead, AppHandlerPart::kRemotePanels, &RemotePanelMessage},
    {kFPSubWrite, AppHandlerPart::kRemotePanels, &RemotePanelMessage},
    {kFPSubVIEvent, AppHandlerPart::kRemotePanels, &RemotePanelMessage},
    {kAppSubKindPostError, AppHandlerPart::kPostedErrors, &PrimSupportPostedError},
};

struct TimerRow {
    int32 timerId;
    AppHandlerPart part;
    AppTimerProc proc;
};
const TimerRow kTimerRows[] = {
    {18, AppHandlerPart::kPanelUpdates, &PanelUpdateTimer},
    {kFPControlTimerId, AppHandlerPart::kControlTimer, &ControlTimer},
};

// Switched by the parts' steps on the main thread; read by the handler there.
bool gPartOn[int32(AppHandlerPart::kCount)] = {};

bool PartOn(AppHandlerPart part) {
    return gPartOn[int32(part)];
}

constexpr AppHandlerSeams kAppHandlerReal = {&AppHandlerFor, &AppTimerFor};

AppInternalProc HandlerFor(int32 subKind) {
    if (subKind < 0 || subKind >= kAppSubKindLimit) return nullptr;
    return gAppHandlerSeams.Now().internal(subKind);
}

void DispatchInternal(const WEventRec& ev) {
    AppInternalMsg m{};
    m.subKind = ev.data[0];
    for (int32 i = 1; i <= 7; ++i)
        m.p[i] = ev.data[i];
    if (!AppInitialised()) {
        // The application is stopping, or its start failed: the modules the
        // message would reach may be gone or were never started.
        AppNoteDroppedMessage(m.subKind);
        return;
    }
    AppInternalProc proc = HandlerFor(m.subKind);
    if (!proc) {
        DPrintf("internal message of unknown sub-kind %ld ignored", long(m.subKind));
        return;
    }
    proc(m);
}

void DispatchTimer(int32 id) {
    switch (id) {
    case 18:
    case 19:
        if (AppTimerProc timer = gAppHandlerSeams.Now().timer(id)) timer(id);
        break;
    case 23:
    case 200:
        break;
    default:
        DAbort("out of range timers");
        break;
    }
}

// An open document (-18): the path (owned by the event) and its flags.
void OpenDocument(WEventRec* ev) {
    Path p = reinterpret_cast<Path>(intptr_t(ev->data[kMGOpenDocPath]));
    if (!p) return;
    ev->data[kMGOpenDocPath] = 0;
    const int32 w = ev->data[kMGOpenDocModifiers];
    int32 flags = 1 | ((w & 0x1) << 1) | ((w & 0x2) << 1) | ((w & 0x4) ? 0x100 : 0);
    AppOpenDocument(p, flags, (w & 0x8) ? 3 : 1);
    FDestroyPath(&p);
}

} // namespace

// ---- Handler ---------------------------------------------------------------------

int32 AppEventHandler(WEventRec* ev, void*) {
    if (!ev) return 0;
    switch (ev->kind) {
    case kWEvStart:
        AppStartEvent();
        break;
    case kWEvStop:
        AppStopEvent();
        break;
    case kWEvOpenDoc:
        OpenDocument(ev);
        break;
    case kWEvEndLaunch:
        AppEndOfLaunchDocuments();
        break;
    case kWEvQuitReq:
    case kEvQuitMenu:
        DoMenuCommand(25, nullptr, 22, nullptr);
        break;
    case kEvCommand:
        // Command 14 is menu 33 item 1, which no command handles.
        break;
    case kEvMenu:
        DoMenuCommand(ev->data[0], reinterpret_cast<WindowRef>(intptr_t(ev->data[1])), ev->data[2], nullptr);
        break;
    case kWEvTimer:
        DispatchTimer(ev->data[0]);
        break;
    case kAppEvInternal:
    case kAppEvInternalAlt:
        DispatchInternal(*ev);
        break;
    default:
        break;
    }
    return 0;
}

namespace {
std::atomic<int32> gBackgroundWork{0};
} // namespace

void WBackground(int32) {
    // Run requests posted by execution threads and the user-interface
    // execution system's clumps; remote-panel I/O joins here once that
    // module is part of the engine. The occurrences of the main thread and
    // the host protocol's writes are the main loop's own.
    gBackgroundWork = ExecWBackground();
    FPPWriteAllPendingMsges();
}

int32 WBackgroundStatus() {
    const int32 ui = UIExecState();
    return ui ? ui : gBackgroundWork.load();
}

int32 UIExecState() {
    return 0; // no user-interface execution context on this engine yet
}

bool AppInternalSubKindKnown(int32 subKind) {
    return BuiltinFor(subKind) != nullptr;
}

constinit QXSeam<AppHandlerSeams> gAppHandlerSeams{&kAppHandlerReal};

void AppHandlerPartOn(AppHandlerPart part, bool on) {
    if (part >= AppHandlerPart::kRemotePanels && part < AppHandlerPart::kCount) gPartOn[int32(part)] = on;
}

AppInternalProc AppHandlerFor(int32 subKind) {
    if (subKind < 0 || subKind >= kAppSubKindLimit) return nullptr;
    for (const PartRow& r : kPartRows)
        if (r.subKind == subKind && PartOn(r.part)) return r.proc;
    return BuiltinFor(subKind);
}

AppTimerProc AppTimerFor(int32 timerId) {
    for (const TimerRow& r : kTimerRows)
        if (r.timerId == timerId) return PartOn(r.part) ? r.proc : nullptr;
    return nullptr;
}

int32 CloseFPRequest(VIRec* vi, QE* qe, bool notify) {
    if (!vi) return 0;
    // Scheduling a purge for the panel's VI does nothing on this target: no
    // panel is ever current.
    QXDataSpaceHeader* ds = qe && qe->ds ? qe->ds : (vi->mainDS ? DSHeader(vi->mainDS) : nullptr);
    if (ds) {
        DSB(ds)->panelActive2 = 0;
        UpdateDSDebugState(ds);
    }
    if (!notify) return qe ? 1 : 0;
    // A remote client that operated the sub-panel resumes the element when
    // it answers.
    int32 clientResumes = 0;
    if (VIHasRemoteObservers(vi)) FPPSendCloseSubVIMsgToController(vi, qe, &clientResumes);
    if (RQXIsConnected()) {
        // Not closed remotely: the host resumes the element (at once when the
        // VI has no channel to it).
        RQXSendExecCloseFP(ds ? HandleOf(ds) : vi->mainDS, 0, qe, qe && !clientResumes ? 1 : 0);
        return 0;
    }
    return qe && !clientResumes ? 1 : 0;
}

const AppScheduleSeams kAppScheduleSeamsLeast = {&ScheduleQE};
constinit QXSeam<AppScheduleSeams> gAppScheduleSeams{&kAppScheduleSeamsLeast};
