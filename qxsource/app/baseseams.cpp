// The tables the composition root installs into the seams of baseseams.h.
// Each table is a constant of static storage; its routines are the higher
// floors' own entry points. Where a service is reachable only for part of
// the application's life (the servers from the TCP VI Server's start to its
// end, the application's names while its resource file is open, the
// settings once read, the run of an opened VI while the application opens
// VIs itself), start-up and shutdown say so through the switches below and
// the table answers as the least table outside that part; the host protocol
// and the VI Server keep such switches of their own.
#include "qxsource/app/baseseams.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/dllfetchseams.h"
#include "mgsource/main/whostseams.h"
#include "mgsource/memory/memalertseams.h"
#include "qxapi/resource.h"
#include "qxsource/base/examplefinder.h"
#include "qxsource/base/prefseams.h"
#include "qxsource/base/protocolstubs.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/webserver.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viobjseams.h"
#include "qxsource/vi/viopenseams.h"

namespace {

// ---- The servers, for the preference update ----

std::atomic<bool> gServersOn{false};

void SpecifyHosts(int32 table, void* field, CPStrHandle list) {
    static const int32 kIds[] = {kQxTcpServerHosts, kQxViServerVIs, kQxWebServerHosts, kQxWebServerVIs};
    if (field) {
        QXSSpecifyTcpAccess(static_cast<TcpAccessTable*>(field), list);
    } else if (table >= 0 && table < 4) {
        QxAccessTableRespecify(kIds[table], list);
    }
}

MgErr WebStatus(bool on, void (*report)(MgErr)) {
    const MgErr err = WebServerSetStatus(on ? 1 : 0);
    if (err && report) report(err);
    return err;
}

bool WebRunning() {
    Bool32 running = 0;
    return WebServerGetServerInfo(nullptr, &running) == kMgErrNone && running;
}

constexpr PrefServerSeams kServers{
    &SpecifyHosts,
    &SpecifyHosts,
    [] { TCPServerRestart(); },
    [] { return TCPServerGetStatusText(nullptr) != 0; },
    &WebStatus,
    &WebRunning,
    [](Path dir) { WebServerSetRootDir(dir); },
    [](Path log) { WebServerSetLogPath(log); },
    [](bool on) { WebServerEnableLog(on ? 1 : 0); },
};

// What the preference update reaches: the servers while they are on, the
// recording stand-in otherwise.
const PrefServerSeams& Live() {
    return gServersOn.load() ? kServers : kPrefServerRecording;
}

constexpr PrefServerSeams kPrefServers{
    [](int32 t, void* f, CPStrHandle l) { Live().specifyTcpAccess(t, f, l); },
    [](int32 t, void* f, CPStrHandle l) { Live().specifyViAccess(t, f, l); },
    [] { Live().tcpServerRestart(); },
    [] { return Live().tcpServerRunning(); },
    [](bool on, void (*report)(MgErr)) { return Live().webServerSetStatus(on, report); },
    [] { return Live().webServerRunning(); },
    [](Path dir) { Live().webServerSetRootDir(dir); },
    [](Path log) { Live().webServerSetLogPath(log); },
    [](bool on) { Live().webServerEnableLog(on); },
};

// ---- The application's names and texts, for the preference update ----

std::atomic<bool> gNamesFromFile{false};

std::string TokenName(int32 token) {
    if (!gNamesFromFile.load()) return kPrefAppLeast.tokenName(token);
    ConstPStr n = GetConfigTokenName(token);
    return std::string(reinterpret_cast<const char*>(n + 1), n[0]);
}

std::string IndString(int32 list, int32 index) {
    uChar buf[256] = {};
    if (!gNamesFromFile.load() || !AppResFile() || RGetIndString(AppResFile(), buf, list, index) != kMgErrNone)
        return std::string();
    return std::string(reinterpret_cast<const char*>(buf + 1), buf[0]);
}

// The target has no dialogs: an alert goes to the log.
void Alert(const char* text) {
    DPrintf("%s", text);
}

constexpr PrefAppSeams kPrefApp{&TokenName, &IndString, &Alert};

// ---- The host protocol, the VI Server and the settings, for VI objects ----

std::atomic<bool> gConfigBoolOn{false};

// The settings VI objects consult when they are made (-1 is
// "autoPreallocate", which has no token), once the settings are read.
bool SettingsConfigBool(int32 token) {
    if (!gConfigBoolOn.load()) return false;
    switch (token) {
    case -1:
        return AppSettingInt(kSetAutoPreallocate) != 0;
    case 243:
        return AppSettingInt(kSetHttp243) != 0;
    case 251:
        return AppSettingInt(kSetPreallocateUI) != 0;
    case 350:
        return AppSettingInt(kSetNewVIFlag350) != 0;
    default:
        return false;
    }
}

// Before the test set's VIs go: the remote panels' connections close (the
// panel server stays up for new ones), the TCP VI Server stops, its clients
// told goodbye, and the libraries the example finder loaded are unloaded;
// the host's clean-up request starts a listener that ran before again
// afterwards. At the quit the first two are already done.
void TestSetGoing() {
    FPPCloseConnections();
    TCPServerStop();
    ExampleLibsCloseAll();
}

constexpr VIObjSeams kVIObj{&RQXDataSpaceGoing, &VIServerRefsKeepingVI, &VIServerDisposeRefsOfVI, &SettingsConfigBool,
                            &TestSetGoing};

// ---- The execution system, for OpenInstrument ----

std::atomic<bool> gOpenRuns{false};

// The VI's main data space asked to run, while the application opens and
// runs VIs through the loader and the execution system itself.
MgErr RunOpenedVI(VIRec* vi, uInt32) {
    if (!gOpenRuns.load()) return kMgErrNotSupported;
    if (!vi || !vi->mainDS) return kMgErrArg;
    return TargetExecRun(DSHeader(vi->mainDS), 0, 0);
}

// A cleanup an open registered for the end of its VI's run: the procedure
// and the VI, by record and serial. Listed until it runs or is taken back;
// whichever unlists it frees it.
struct OpenCleanup {
    void (*proc)(void*);
    VIRec* vi;
    uInt32 serial;
    OpenCleanup* next;
};
std::mutex gOpenCleanupLock;
OpenCleanup* gOpenCleanups = nullptr;

bool Unlist(const OpenCleanup* c) {
    std::lock_guard<std::mutex> hold(gOpenCleanupLock);
    for (OpenCleanup** at = &gOpenCleanups; *at; at = &(*at)->next)
        if (*at == c) {
            *at = c->next;
            return true;
        }
    return false;
}

// Runs on the thread that ends the run. The procedure is given the VI only
// while it is the one the open registered for (a VI disposed meanwhile, and
// another made at its address, is not, nor one whose disposal has begun),
// null otherwise. The VI is found under the list's hold and kept until the
// procedure has returned: the main thread may dispose of it meanwhile, and
// its disposal then waits for the procedure (which only reads the VI, marks
// it and posts work to the main thread).
int32 RunOpenCleanup(int32 datum) {
    auto* c = reinterpret_cast<OpenCleanup*>(uintptr_t(uInt32(datum)));
    if (!Unlist(c)) return 0;
    QXVIWalkPins pins;
    VIRec* vi = nullptr;
    {
        QXVIListHold hold;
        int32 guard = 0;
        for (VIRec* v = VIListHead(); v && guard < (1 << 20); v = v->nextVI, ++guard)
            if (v == c->vi && v->serial == c->serial) {
                if (pins.Keep(v)) vi = v;
                break;
            }
    }
    c->proc(vi);
    delete c;
    return 1;
}

// Registers proc(vi) by the VI's name with the execution system's cleanups;
// mode 0 takes back the registration of proc for vi (a run that did not
// start).
MgErr CleanupByName(VIRec* vi, void (*proc)(void*), int32 mode) {
    if (!vi || !proc) return kMgErrArg;
    if (mode == kCleanRemove) {
        OpenCleanup* found = nullptr;
        {
            std::lock_guard<std::mutex> hold(gOpenCleanupLock);
            for (OpenCleanup** at = &gOpenCleanups; *at; at = &(*at)->next)
                if ((*at)->proc == proc && (*at)->vi == vi) {
                    found = *at;
                    *at = found->next;
                    break;
                }
        }
        if (!found) return kMgErrNotFound;
        RTCleanupTableOp(nullptr, nullptr, &RunOpenCleanup, int32(uintptr_t(found)), kCleanRemove, nullptr);
        delete found;
        return kMgErrNone;
    }
    if (!vi->linkerName) return kMgErrArg;
    auto* c = new (std::nothrow) OpenCleanup{proc, vi, vi->serial, nullptr};
    if (!c) return kMgErrMemFull;
    {
        std::lock_guard<std::mutex> hold(gOpenCleanupLock);
        c->next = gOpenCleanups;
        gOpenCleanups = c;
    }
    if (SetCleanupProcByVIName(vi->linkerName->text, &RunOpenCleanup, int32(uintptr_t(c)), mode) == 1)
        return kMgErrNone;
    if (Unlist(c)) delete c;
    return kMgErrNotSupported;
}

constexpr VIOpenExecSeams kVIOpenExec{&RunOpenedVI, &CleanupByName};

} // namespace

void BasePrefServersOn(bool on) {
    gServersOn.store(on);
}

void BasePrefNamesFromFile(bool on) {
    gNamesFromFile.store(on);
}

void BaseConfigBoolOn(bool on) {
    gConfigBoolOn.store(on);
}

void BaseOpenRunsOn(bool on) {
    gOpenRuns.store(on);
}

// The memory manager's alert is the alert substitute's WAlert.
void AppInstallMemAlertSeams() {
    static constexpr MemAlertSeams kWAlert{&WAlertText};
    gMemAlertSeams.Install(&kWAlert);
}
void AppRemoveMemAlertSeams() {
    gMemAlertSeams.Remove();
}

void AppInstallDllFetchSeams() {
    gDllFetchSeams.Install(&kRQXDllFetchSeams);
}

void AppRemoveDllFetchSeams() {
    gDllFetchSeams.Remove();
}

void AppInstallWHostSeams() {
    gWHostSeams.Install(&kRQXWHostSeams);
}

void AppRemoveWHostSeams() {
    gWHostSeams.Remove();
}

void AppInstallPrefServerSeams() {
    gPrefServerSeams.Install(&kPrefServers);
}

void AppRemovePrefServerSeams() {
    gPrefServerSeams.Remove();
}

void AppInstallPrefAppSeams() {
    gPrefAppSeams.Install(&kPrefApp);
}

void AppRemovePrefAppSeams() {
    gPrefAppSeams.Remove();
}

void AppInstallVIOpenExecSeams() {
    gVIOpenExecSeams.Install(&kVIOpenExec);
}

void AppRemoveVIOpenExecSeams() {
    gVIOpenExecSeams.Remove();
}

void AppInstallVIObjSeams() {
    gVIObjSeams.Install(&kVIObj);
}

void AppRemoveVIObjSeams() {
    gVIObjSeams.Remove();
}
