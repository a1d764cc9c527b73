// The execution system's seams, filled from above: the VI Server's front
// doors and the host protocol's front-panel transfer for the execution
// system (viserverseams.h, panelseams.h), the application's start and quit
// for clients of external code (qxclient.h), the host protocol for the run
// command and the debugger (targetexec.h, stepping.h), the TCP VI Server's
// client for proxy
// callees (pxcalleeseams.h); for the external-code loader, whether a thread
// is an execution thread (extcodeexecseams.h).
// Calls the execution system, the VI Server, the TCP VI Server's client and
// the host protocol; no lock
// (start-up and shutdown run on the main thread).
#include "qxsource/app/execseams.h"

#include <cstring>
#include <vector>

#include "mgsource/extcode/extcodeexecseams.h"
#include "mgsource/main/mginit.h"
#include "qxapi/mginit.h"
#include "qxdata/omgeneric.h"
#include "qxsource/app/appinit.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/genrefnumseams.h"
#include "qxsource/exec/panelseams.h"
#include "qxsource/exec/pxcalleeseams.h"
#include "qxsource/exec/qxclient.h"
#include "qxsource/exec/qxclientseams.h"
#include "qxsource/exec/stepping.h"
#include "qxsource/exec/steppingseams.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/targetexecseams.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rtsenders.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/viobj.h"

namespace {

// ---- The VI Server, for the execution system ----

// References the execution system opens are the local application's, local
// and reserved for calling (the proxy caller's table is needed).
constexpr uInt32 kForCall = kVIRefOptLocal | kVIRefOptReserve;

MgErr OpenForCallByName(ConstPStr name, int32* refnum) {
    return OpenVIRefByName(kThisAppRefnum, name, nullptr, kForCall, nullptr, refnum, nullptr, nullptr);
}

MgErr OpenForCallByPath(Path path, int32* refnum) {
    return OpenVIRefByPath(kThisAppRefnum, path, nullptr, kForCall, nullptr, refnum, nullptr, nullptr);
}

MgErr GetProperty(int32 refnum, int32 propId, void* data) {
    return VIRefGetProperty(refnum, propId, data, kVIRefOptLocal, nullptr);
}

MgErr SetProperty(int32 refnum, int32 propId, void* data) {
    return VIRefSetProperty(refnum, propId, data, kVIRefOptLocal, nullptr);
}

VIRec* VIOfRef(int32 refnum) {
    const VIRef* ref = ResolveVIRef(refnum);
    return ref ? ref->vi : nullptr;
}

bool IsLocalVIRef(int32 refnum) {
    return IsAVIRef(refnum) && VIRefIsLocal(refnum);
}

MgErr PanelObjectOfRef(int32 refnum, VIRec** vi, bool* onPanel) {
    *vi = nullptr;
    *onPanel = false;
    // Held while its fields are read: compiled code releases object
    // references on execution threads.
    QXObjRefHold obj(refnum);
    if (!obj || (obj->flags & kObjRefFlagClosing)) return kObjRefErrBad;
    *vi = obj->vi;
    // The object sits on a panel when its container is a front-panel heap.
    uInt32 sig = 0;
    if (obj->container) std::memcpy(&sig, obj->container, 4);
    *onPanel = sig == kObjRefFPHeapSignature;
    return kMgErrNone;
}

MgErr WithVIOfRef(int32 refnum, bool object, MgErr (*use)(VIRec* vi, bool onPanel, void* arg), void* arg) {
    if (!object) {
        // A reference whose release was asked is going: it is not held.
        VIRefHold ref(refnum);
        if (!ref || !ref->vi) return kVIRefErrBadVIRef;
        return use(ref->vi, false, arg);
    }
    QXObjRefHold obj(refnum);
    if (!obj || (obj->flags & kObjRefFlagClosing)) return kObjRefErrBad;
    uInt32 sig = 0;
    if (obj->container) std::memcpy(&sig, obj->container, 4);
    return use(obj->vi, sig == kObjRefFPHeapSignature, arg);
}

// The VI reference whose calls run through a proxy caller's data space: one
// of the target VI's references holds it as its proxy caller's data space.
VIRef* RefOfProxyDS(VIRec* target, UHandle pxDS) {
    if (VIRef* ref = FindVIRefForDS(pxDS)) return ref;
    if (!target) return nullptr;
    int32 count = 0;
    VIRefListCount(target, &count);
    std::vector<int32> refs(size_t(count > 0 ? count : 0) + 1);
    const int32 n = VIRefListSnapshot(target, refs.data(), int32(refs.size()));
    for (int32 i = 0; i < n; ++i)
        if (VIRef* ref = ResolveVIRef(refs[size_t(i)]); ref && ref->pxDS == pxDS) return ref;
    return nullptr;
}

// The call's next stage: 2 its run ended, 4 it was aborted.
void ProxyCallEnded(VIRec* target, UHandle pxDS, bool aborted) {
    // A call started through its caller is found by its data space, even
    // after the stop of the start its reference was made in.
    if (ProxyCallEndedIn(pxDS, aborted)) return;
    if (VIRef* ref = RefOfProxyDS(target, pxDS); ref && ref->pxAsync)
        static_cast<ProxyCallerAsyncRef*>(ref->pxAsync)
            ->StartCall(aborted ? kPxCallAborted : kPxCallFinished, kMgErrNone, nullptr);
}

void TCPLog(const char* title, const char* text) {
    gVIServerSeams.Now().tcpLog(title, text);
}

constexpr ExecVIServerSeams kExecVIServer = {
    &OpenForCallByName, &OpenForCallByPath, &ReleaseVIRef,     &GetProperty, &SetProperty,    &VIRefGetVIParamTable,
    &VIOfRef,           &IsLocalVIRef,      &PanelObjectOfRef, &WithVIOfRef, &ProxyCallEnded, &TCPLog,
};

// ---- The front panels, for the execution system ----

void DispatchUpdates(UHandle dsh, VIRec* vi) {
    FPUpdateQueueDispatch(dsh, vi, 1);
}

int32 DCOTypeOffset(QXDataSpaceHeader* ds, int32 dcoIndex) {
    const QXDCOEntry* e = DCOEntryAt(ds, dcoIndex);
    return e ? e->tdOffset : -1;
}

MgErr WriteDCO(QXDataSpaceHeader* ds, int32 dcoIndex, const void* value, int32 mode) {
    return WriteDCOFromDataSpace(ds, dcoIndex, value, mode, nullptr, nullptr);
}

MgErr TransferDCO(QXDataSpaceHeader* ds, int32 dcoIndex, void* destination, int32 mode) {
    return TransferDCOValue(ds, dcoIndex, destination, mode, nullptr, nullptr);
}

// The probe writes its DCO itself: nothing compares or moves its value.
void QuietProbeDCO(QXDataSpaceHeader* ds) {
    QXDCOEntry* e = DCOEntryAt(ds, 0);
    QXDCOState* st = e ? DCOStateOf(ds, e) : nullptr;
    if (!st) return;
    st->neverCompare = 1;
    st->toDataSpace = 0;
    st->toDisplay = 0;
}

// A panel attaches to or leaves a data space: its DCOs take the update mode,
// then the panel becomes the front-panel target.
void SetFrontPanel(QXDataSpaceHeader* ds, void* panel, bool localPanel) {
    if (!ds) return;
    const UHandle dsh = reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle));
    if (dsh) {
        for (int32 i = 0; i < DCOCount(ds); ++i)
            SetDCOUpdateMode(dsh, i, localPanel ? 1 : 0);
    }
    FPSetPanelTarget(ds, panel);
}

// A VI's own panel: this target keeps none, so there is nothing to load or
// to move.
constexpr ExecPanelSeams kExecPanel = {
    &FPDataSpaceInit,
    &DispatchUpdates,
    &DCOCount,
    &DCOTypeOffset,
    &WriteDCO,
    &TransferDCO,
    &QuietProbeDCO,
    [](VIRec*) -> MgErr { return kMgErrNone; },
    [](VIRec*, bool) {},
    &SetFrontPanel,
    [](VIRec* vi) { return VIObserversWantUpdates(vi) != 0; },
    [](QXDataSpaceHeader* ds) -> void* {
        const FPDSState* st = ds ? FPStateOf(ds) : nullptr;
        return st ? st->fpTarget : nullptr;
    },
    [](VIRec* vi) { return VIIsRemoteFPClient(vi) != 0; },
    &FPPCodeSetAllDfltMsg,
};

// ---- The application, for clients of external code ----

// Clients of external code start the engine through the manager, read its
// recorded exit code, and when the last one goes ask the application to
// quit: a quit request when its start-up never ran, the quit sequence
// otherwise (nothing once the application stopped).
MgErr ClientStart() {
    return MGStart();
}

int32 ClientQuitCode() {
    return MGExitCode();
}

void ClientsGone(bool ran) {
    if (!ran)
        AppRequestQuit();
    else if (AppAcceptingMessages())
        PostQuitMessage();
}

constexpr QXClientSeams kQXClient = {&ClientStart, &ClientQuitCode, &ClientsGone};

// ---- The host protocol, for the run command and the debugger ----

UHandle HandleOf(QXDataSpaceHeader* ds) {
    return ds ? reinterpret_cast<UHandle>(uintptr_t(ds->dsHandle)) : nullptr;
}

// A host is connected; the data space is the host's (it has a channel).
bool HostConnected() {
    return RQXIsConnected() != 0;
}

bool HostHasChannelFor(QXDataSpaceHeader* ds) {
    return ds && RQXChannelIdOf(HandleOf(ds)) != 0;
}

// The run command's: VI references' run marks, the host connection and the
// remote panels' run controls.
constexpr TargetExecSeams kTargetExecHost = {
    [](QXDataSpaceHeader* ds, bool claim) { return VIRefRunOfDS(HandleOf(ds), claim); },
    &HostConnected,
    &HostHasChannelFor,
    [](int32) { RQXDisconnect(); },
    &FPRemoteControlState,
    [](VIRec* vi) { FPPRunVIRemotely(vi, false); },
    [](VIRec* vi) { FPPRunVIRemotely(vi, true); },
    [](VIRec* vi) { FPPSendSignalFPActivity(vi); },
};

// The debugger's: the host hears of hilite-list changes and owns the data
// spaces it has a channel to; a stop-at-entry request with a panel to show
// posts a panel update. No host message says that a node runs (the host
// learns of a stopped node from its hilite list), and nothing watches the
// debugger's posts here.
constexpr StepHostSeams kStepHost = {
    [](QXDataSpaceHeader*, QE*, int32) {},
    [](QXDataSpaceHeader* ds, QE* qe) {
        if (qe) RQXSendDelQEFromHiliteList(HandleOf(ds), int32(qe->index), nullptr);
    },
    [](QXDataSpaceHeader* ds, QE* qe, int32 node) { RQXSendDeQNodeFlagEnQRunQ(HandleOf(ds), qe, node, nullptr); },
    [](VIRec* vi) { RQXSendEmptyHiliteList(vi ? vi->mainDS : nullptr, nullptr); },
    [](QXDataSpaceHeader* ds, int32 kind) { FPUpdateQueuePost(ds, 0, 0, kind); },
    [](QXDataSpaceHeader* ds) { return RQXVIHasChannel(HandleOf(ds)) != 0; },
    [](int32, QXDataSpaceHeader*, QE*, int32, int32) {},
    [](UHandle caller, UHandle callee, int32 value) { RQXSendVIDebugInvalidateService(caller, callee, value); },
};

// The proxy callees' remote side: the TCP VI Server's client.
constexpr PxCalleeSeams kPxCallee = {&TSClientStartCalleeCall, &TSClientSendCalleeResetDown};

// The external-code loader's question: a thread of the execution system other
// than the user-interface thread's.
constexpr ExtCodeExecSeams kExtCodeExec = {[] {
    const ExecContext* c = CurExecContext();
    return c && c->esIndex != 0;
}};

} // namespace

void AppInstallExtCodeExecSeams() {
    gExtCodeExecSeams.Install(&kExtCodeExec);
}

void AppRemoveExtCodeExecSeams() {
    gExtCodeExecSeams.Remove();
}

void AppInstallPxCalleeSeams() {
    gPxCalleeSeams.Install(&kPxCallee);
}

void AppRemovePxCalleeSeams() {
    gPxCalleeSeams.Remove();
}

void AppInstallExecVIServerSeams() {
    gExecVIServerSeams.Install(&kExecVIServer);
}

void AppRemoveExecVIServerSeams() {
    gExecVIServerSeams.Remove();
}

void AppInstallExecPanelSeams() {
    gExecPanelSeams.Install(&kExecPanel);
}

void AppRemoveExecPanelSeams() {
    gExecPanelSeams.Remove();
}

void AppInstallQXClientSeams() {
    gQXClientSeams.Install(&kQXClient);
}

void AppRemoveQXClientSeams() {
    gQXClientSeams.Remove();
}

void AppInstallTargetExecSeams() {
    gTargetExecSeams.Install(&kTargetExecHost);
}

void AppRemoveTargetExecSeams() {
    gTargetExecSeams.Remove();
}

void AppInstallStepHostSeams() {
    gStepHostSeams.Install(&kStepHost);
}

void AppRemoveStepHostSeams() {
    gStepHostSeams.Remove();
}

void AppInstallGenRefnumSeams() {
    static constexpr GenRefnumSeams kGenRefnum = {&OMGenRefnumQuery};
    gGenRefnumSeams.Install(&kGenRefnum);
}

void AppRemoveGenRefnumSeams() {
    gGenRefnumSeams.Remove();
}
