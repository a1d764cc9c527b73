// Application start-up and shutdown.
//
// Owns the step tables of InitApp, the stop event and AppShutdown, the
// application-initialised flag, the hidden "Closed" window, the
// asynchronous-socket cookie jar, the error-text lock and the log-saved
// word. Calls every application module's init and uninit in the fixed
// orders below, the application resource files (appresfile), the settings
// block (appconfig), the folder table (appfolders), the start-up VIs
// (appquit) and MGQuit of the manager layer.
//
// Invariants:
//  1. Steps run on the main thread, one at a time, in table order.
//  2. A start-up step marked failing that returns an error ends InitApp
//     with that error; every other step's result is ignored (the module
//     reports its own trouble).
//  3. AppShutdown runs every step, whatever the start reached: each step is
//     idempotent and safe without its init.
//  4. Every step names a routine. A step whose service this target does
//     not have is a routine that answers 0 and says at its definition why
//     there is nothing to start or stop.
#include "qxsource/app/appstart.h"

#include "qxsource/app/appstepseams.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/qnmgr.h"
#include "commlibs/kqcom/kqtlqn/qnmgrbridge.h"
#include "kqcom/kqcom.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/mginit.h"
#include "mgsource/main/window.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/StringOutput.h"
#include "mgsource/threads/thread.h"
#include "quillon/mainsocket.h"
#include "quillon/masterserver.h"
#include "quillon/qnbase.h"
#include "quillon/rtpoints/pointmaster.h"
#include "qxapi/cookie.h"
#include "qxapi/memory.h"
#include "qxapi/mginit.h"
#include "qxapi/resource.h"
#include "qxapi/window.h"
#include "qxdata/objmgr.h"
#include "qxsource/app/apphandler.h"
#include "qxsource/app/appinit.h"
#include "qxsource/app/appquit.h"
#include "qxsource/app/baseseams.h"
#include "qxsource/app/compattable.h"
#include "qxsource/app/connseams.h"
#include "qxsource/app/pubseams.h"
#include "qxsource/app/viseams.h"
#include "qxsource/base/OrbMgr.h"
#include "qxsource/base/examplefinder.h"
#include "qxsource/base/path.h"
#include "qxsource/base/pref.h"
#include "qxsource/base/qxerrors.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/vref.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/dio/gpibboard.h"
#include "qxsource/dio/ivi.h"
#include "qxsource/dio/tagmgr.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/exec/codebind.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/exec/mechfactory.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/probe.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/qxclient.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/tracetool.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/hostproto/fpmsgset.h"
#include "qxsource/hostproto/fpstats.h"
#include "qxsource/hostproto/rtattrs.h"
#include "qxsource/hostproto/rtdownload.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/hostproto/rtsettings.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/publishing/diagramtl.h"
#include "qxsource/publishing/fptessline.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "qxsource/publishing/tlbaseclass.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/classcallback.h"
#include "qxsource/server/refobj.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/viprops.h"
#include "qxsource/server/webserver.h"
#include "qxsource/typeddata/automgr.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/units.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appfolders.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/appquitseams.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/compattable.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "rtproxy/rtproxy.h"

namespace {

struct Step {
    AppPhase phase;
    const char* name;
    AppStepProc builtin; // never null (scripts/absent-seams checks)
    bool failing;
    AppStepProc proc; // the routine run (AppSetStep replaces it)
};

bool gInitialised = false;
bool gResFileOpen = false; // steps 5 to 10 run only with the file
WindowRef gHiddenWindow = nullptr;
MCCookieJar gAsyncSocketJar = nullptr;
int32 gLogSaved = 0;
void NoTrace(const char*, void*) {}
const AppStepSeams kAppStepSeamsLeast = {&NoTrace, nullptr};
void Trace(const char* name);

// ---- Start-up steps of this module ----

MgErr ReadDebugSettings() {
    // "DWarnDialog", "DWarnLogging", "DPrintfLogging" and the repeat switch,
    // which the application names "DWarnDialogMultiples"; the debug module's
    // own spelling without the "s" is still honoured when only it is set.
    InitDebugReportSettings();
    int32 multiples = 0;
    if (CfgRead(kCfgBool, "DWarnDialogMultiples", &multiples) == kMgErrNone) {
        int32 dialog = 1, logging = 1, printfs = 0;
        CfgRead(kCfgBool, "DWarnDialog", &dialog);
        CfgRead(kCfgBool, "DWarnLogging", &logging);
        CfgRead(kCfgBool, "DPrintfLogging", &printfs);
        DbgSetReportSwitches(dialog != 0, multiples != 0, logging != 0, printfs != 0);
    }
    return kMgErrNone;
}

MgErr SettingsDefaults() {
    AppSettingsSetDefaults();
    return kMgErrNone;
}

MgErr StepOpenAppResFiles() {
    const MgErr err = OpenAppResFiles();
    gResFileOpen = AppResFile() != 0;
    // The preference exchange and the special folders name their keys
    // through the same token list; without the file they keep their own
    // "token%ld" names.
    BasePrefNamesFromFile(gResFileOpen);
    // Both are the user's files, not the engine's faults: said plainly on
    // the console and in the log, whatever "debugging" says.
    if (err != kMgErrNone && gResFileOpen) {
        DNotice("The application file named by configuration token 242 could not be opened (error %ld)", long(err));
    } else if (err != kMgErrNone) {
        // Not an end of the start-up: the engine runs with its own version
        // and every token-named setting keeps its default.
        // The folder goes as an argument: the report's format treats a
        // backslash as an escape.
        DNotice("The application resource file \"%s\" could not be opened in %s (%s, error %ld); "
                "starting without it: the settings named by configuration tokens keep their defaults (make run "
                "installs a default %s)",
                kAppResFileName, "C:\\kq-rt\\system",
                err == kMgErrNotFound     ? "no such file"
                : err == kMgErrNotResFile ? "not a resource file"
                                          : "unreadable",
                long(err), kAppResFileName);
    }
    return kMgErrNone;
}

MgErr StepFolders() {
    return InitAppFolders();
}

MgErr StepExtTables() {
    if (gResFileOpen) ReadAppExtTables();
    return kMgErrNone;
}

MgErr StepVersions() {
    if (!gResFileOpen) {
        TDSetCurrentVersion(kAppEngineVersion);
        return kMgErrNone;
    }
    if (MgErr err = ReadAppVersions()) {
        if (err == kMgErrCorrupt) DWarn("start-up refused: \"%s\" has no version record 1", kAppResFileName);
        return err;
    }
    const AppVersions& v = GetAppVersions();
    TDSetCurrentVersion(v.current);
    if (v.language)
        SetErrorTextVersionResource(reinterpret_cast<const uChar*>(*v.language), AZGetHandleSize(v.language));
    return kMgErrNone;
}

MgErr StepSpecialDirs() {
    // Started already (by whoever prepared this process): kept as it is.
    if (SpecialDirsStarted()) return kMgErrNone;
    AppDefaultFolders f;
    f.libDir = AppFolder(kFolderApp);
    f.tempDir = AppFolder(kFolderTemp);
    SetAppDefaultFolders(f);
    return InitSpecialDirs();
}

MgErr StepTempDir() {
    Path p = FEmptyPath(nullptr);
    MgErr err = p ? FGetTempDir(p) : kMgErrMemFull;
    if (p) FDestroyPath(&p);
    // Reported without ending the engine: only the load-trace log and
    // temporary files need it, and they report their own failures.
    if (err) DWarn("failed to get temp dir in InitApp");
    return kMgErrNone;
}

MgErr StepHiddenWindow() {
    // A window of kind 44 titled "Closed"; nothing is drawn on this target.
    // Only where the window manager runs (a start-up outside the manager's
    // main, as in some tools, has none).
    if (!gHiddenWindow && WGetAppWindow()) gHiddenWindow = WCreate(kWStyleUnlisted, nullptr, nullptr, 44);
    return kMgErrNone;
}

MgErr StepReadDefaultConfig() {
    MgErr err = ReadDefaultConfig();
    DbgSetInternalDebugging(AppSettingInt(kSetPromoteDWarnInternals) != 0);
    BaseConfigBoolOn(true);
    // The built-files flag and the application-files flag depend on the
    // setting of token 243, known only from here on: the trailer is read
    // again, and the flag an earlier question cached is forgotten.
    AppReadBuiltFilesFlag();
    AppFilesFlagReset();
    return err;
}

MgErr StepArchiveSettings() {
    ArchiveReadSettings();
    return kMgErrNone;
}

MgErr InitAppInstanceRecord() {
    // The list of VIs in memory, the current version, no application
    // reference; the type mutation follows the current version.
    VIObjInit();
    SetMutationVersion(TDCurrentVersion());
    return kMgErrNone;
}

MgErr StepInitGenCode() {
    return InitGenCode(1);
}

MgErr StepUnitTable() {
    InitUnitTable();
    return kMgErrNone;
}

MgErr StepWebServerInit() {
    // What the server asks of the engine ("FPP" connections, the CGI
    // bridge, the VI list, token names) is installed with the seams.
    QxWebSetResourceFile(AppResFile());
    // The HTTP server reports its own failures; they end nothing.
    WebServerInit();
    return kMgErrNone;
}

MgErr StepAsyncSocketJar() {
    if (gAsyncSocketJar) {
        DWarn("Initializing Quorvex asynchronous socket with unexpected cookie jar.\n");
        MCDisposeJar(gAsyncSocketJar);
    }
    gAsyncSocketJar = MCNewJar();
    DPrintf("InitCookieJar: jar = 0x%06lx, err = %ld", (unsigned long)(uintptr_t)gAsyncSocketJar,
            long(gAsyncSocketJar ? 0 : kMgErrMemFull));
    return kMgErrNone;
}

MgErr StepErrorTextLock() {
    return ErrTextLockCreate();
}

MgErr StepLoadTrace() {
    int32 on = 0;
    if (CfgRead(kCfgBool, "dumpLoadLog", &on) == kMgErrNone && on) FileLoadLogOpen(kLoadTraceName);
    return kMgErrNone;
}

// ---- Shutdown steps of this module ----

MgErr StepFreeErrorTexts() {
    FreeErrorTexts();
    return kMgErrNone;
}
MgErr StepLoadTraceClose() {
    FileLoadLogClose();
    return kMgErrNone;
}
MgErr StepDisposeJar() {
    if (gAsyncSocketJar) MCDisposeJar(gAsyncSocketJar);
    gAsyncSocketJar = nullptr;
    return kMgErrNone;
}
MgErr StepWebServerUninit() {
    // The remote-panel connections the HTTP server handed over go first.
    CleanUPFPPConnections();
    AppHandlerPartOn(AppHandlerPart::kControlTimer, false);
    FPMessageSetShutdown();
    FPServerUninit();
    // Stopped by the quit sequence already unless the engine ends otherwise.
    WebServerStop();
    WebServerUninit();
    QxWebSetResourceFile(0);
    return kMgErrNone;
}
MgErr StepGenCodeOff() {
    return InitGenCode(0);
}
MgErr StepVariantsOff() {
    UninitQxVariants();
    return kMgErrNone;
}
MgErr StepUnitsOff() {
    DisposeUnitTable();
    return kMgErrNone;
}
MgErr StepHiddenWindowOff() {
    if (gHiddenWindow) WDestroy(gHiddenWindow);
    gHiddenWindow = nullptr;
    return kMgErrNone;
}
MgErr StepArchiveOff() {
    if (MgErr err = CleanUpArchive()) DPrintf("error from CleanUpArchive: %d", int(err));
    return kMgErrNone;
}
MgErr StepCompatLibs() {
    // Example libraries still loaded and the configuration table belong to
    // the application; they go before the managers stop.
    ExampleLibsCloseAll();
    OrbDisposeConfig();
    return kMgErrNone;
}
MgErr StepLinkerOff() {
    // Every VI in memory is disposed before the linker that names them.
    VIObjUninit();
    LinkerUninit();
    return kMgErrNone;
}
MgErr StepConfigOff() {
    BaseConfigBoolOn(false);
    DisposeConfigGlobals();
    return kMgErrNone;
}
MgErr StepVersionsOff() {
    DisposeAppVersions();
    // Back to the state before the start: a later start in this process
    // (tests, tools) begins where the first did.
    SetMutationVersion(0);
    TDSetCurrentVersion(kAppEngineVersion);
    SetErrorTextVersionResource(nullptr, 0);
    return kMgErrNone;
}
MgErr StepCloseResFiles() {
    BasePrefNamesFromFile(false);
    CloseAppResFiles();
    gResFileOpen = false;
    return kMgErrNone;
}
MgErr StepSpecialDirsOff() {
    DisposeSpecialDirs();
    // The default folders are paths in the memory zones, which the manager
    // exit takes down: they go with the special folders they fed.
    SetAppDefaultFolders(AppDefaultFolders{});
    return kMgErrNone;
}
MgErr StepFoldersOff() {
    DisposeAppFolders();
    return kMgErrNone;
}
MgErr StepErrorTextLockOff() {
    ErrTextLockDestroy();
    return kMgErrNone;
}
MgErr StepDbgTextsOff() {
    DbgDisposeMessageTexts();
    return kMgErrNone;
}
MgErr StepMemTextsOff() {
    MemDisposeAlertTexts();
    return kMgErrNone;
}

MgErr StepQuitNotificationsOff() {
    AppQuitReset();
    return kMgErrNone;
}

// ---- Steps of the other modules ----

// The loader's open as the quit and launch code calls it: the caller keeps
// its path; the application runs the VI itself through the run seam.
MgErr LoaderOpenVI(Path path, int32 openFlags, int32, VIRec** vi) {
    Path copy = FEmptyPath(nullptr);
    if (!copy) return kMgErrMemFull;
    if (MgErr err = FPathCpy(copy, path)) {
        FDestroyPath(&copy);
        return err;
    }
    return OpenInstrument(&copy, vi, uInt32(openFlags) & ~kOpenRun);
}

// A loaded VI's main data space asked to run (the run seam of the open).
MgErr RunLoadedVI(VIRec* vi) {
    if (!vi || !vi->mainDS) return kMgErrArg;
    return TargetExecRun(DSHeader(vi->mainDS), 0, 0);
}

// Whether the application's open and run (AppStartedOpenVI, AppStartedRunVI)
// reach the loader and the execution system: from the execution system's
// step on, while their table is the installed one (a caller that installed
// its own over it keeps that).
std::atomic<bool> gOwnOpenAndRun{false};

MgErr StepInitExec() {
    // The front-panel observer lists and update queues exist before any
    // execution thread or host connection uses them; timer 18 serves them.
    if (MgErr err = FPHostInit()) DWarn("InitApp: front-panel updates: error %ld", long(err));
    FPUpdateInit();
    AppHandlerPartOn(AppHandlerPart::kPanelUpdates, true);
    // VIs loaded from now on get their code bound, open through the loader
    // and run on the execution system.
    QXInstallCodeBinder();
    // Probes, the profiler and the diagram-primitive support (its posted
    // errors share sub-kind 42 with the error dialog).
    ProbeInit();
    ProfilerInit();
    PrimSupportInit();
    AppHandlerPartOn(AppHandlerPart::kPostedErrors, true);
    if (AppOpenSeamsOwn()) {
        gOwnOpenAndRun.store(true);
        BaseOpenRunsOn(true);
    }
    return ExecAppInit();
}
MgErr StepTraceToolInit() {
    TraceToolInit();
    return kMgErrNone;
}
MgErr StepTraceToolUninit() {
    TraceToolUninit();
    return kMgErrNone;
}
MgErr StepProfilerUninit() {
    ProfilerShutdown();
    return kMgErrNone;
}
MgErr StepFinishExec() {
    // The host's download, run and panel handlers go while the VIs they
    // name are still there.
    RQXVIHostShutdown();
    ExecAppShutdown();
    AppHandlerPartOn(AppHandlerPart::kPostedErrors, false);
    PrimSupportShutdown();
    ProbeShutdown();
    FPUpdateQueueListFree();
    AppHandlerPartOn(AppHandlerPart::kPanelUpdates, false);
    if (gOwnOpenAndRun.exchange(false)) BaseOpenRunsOn(false);
    QXRemoveCodeBinder();
    VidraUninit(); // image-acquisition sessions: no VI runs to use them now
    return kMgErrNone;
}
MgErr StepTreeInit() {
    return MgErr(TreeInit());
}
MgErr StepTargetExecShutdown() {
    return TargetExecShutdown();
}
MgErr StepVIServerInit() {
    if (MgErr err = VIServerInit(true)) return err;
    // The switches for remote callers (tokens 183-185) as the settings block
    // holds them: the preference file over their defaults (true).
    VIServerSettings s = VIServerGetSettings();
    s.viCalls = AppSettingInt(kSetVIServer183) != 0;
    s.viPropsMethods = AppSettingInt(kSetVIServer184) != 0;
    s.appPropsMethods = AppSettingInt(kSetVIServer185) != 0;
    VIServerSetSettings(s);
    // ThisApp's VI and application properties and methods.
    if (MgErr err = VIMembersInstall(true)) return err;
    if (MgErr err = AppMembersInit()) return err;
    // Application references to other machines' VI Servers.
    if (MgErr err = TCPClientInit()) return err;
    return kMgErrNone;
}
// A VI disposal that gave way to a call on another thread is finished on a
// thread of its own once that call ends (DisposeVI): the VI Server's
// references it disposes go before the VI Server. Bounded: a call that never
// ends is warned of.
void AwaitLateVIDisposals() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (VILateDisposalsUnderWay() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            DWarn("InitApp: a VI disposal waiting for a call is still under way as the VI Server stops");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
MgErr StepVIServerUninit() {
    AwaitLateVIDisposals();
    // Connections to other servers go before the references that use them.
    TCPClientUninit();
    AppMembersUninit();
    VIMembersInstall(false);
    VIServerInit(false);
    return kMgErrNone;
}
// The TCP VI Server.
// Listeners need the network of the host side: without one reached at
// start-up they would wait for it for ever.
bool HostSideReached() {
    RTProxyClient* proxy = RTProxyGetClient();
    return proxy && proxy->Connections() != 0;
}
MgErr StepTCPServerInit() {
    BasePrefServersOn(true);
    if (!HostSideReached()) {
        DPrintf("InitApp: no host side reached: the TCP VI Server is not started");
        return kMgErrNone;
    }
    return TCPServerInit();
}
MgErr StepTCPServerStop() {
    // Client connections live among the server's: they close first.
    TCPClientUninit();
    TCPServerStop();
    return kMgErrNone;
}
MgErr StepTCPServerUninit() {
    BasePrefServersOn(false);
    TCPServerUninit();
    return kMgErrNone;
}
MgErr StepRefObjsOff() {
    RefObjDisposeAll();
    ClassCallbackDisposeAll();
    return kMgErrNone;
}
MgErr StepOMInit() {
    const MgErr err = OMInit();
    // Generic sessions answer the object manager's refnum queries and checks.
    if (err == kMgErrNone) GenMgrInstallOMHooks();
    return err;
}
MgErr StepOMUninit() {
    GenMgrRemoveOMHooks();
    OMUninit();
    // The automation manager's records go with the object manager.
    AutoMgrUninit();
    return kMgErrNone;
}
MgErr StepInitFPServer() {
    AppHandlerPartOn(AppHandlerPart::kRemotePanels, true);
    if (MgErr err = InitFPServer()) return err;
    AppHandlerPartOn(AppHandlerPart::kControlTimer, true);
    return FPMessageSetInit();
}
MgErr StepCleanUpFPPConnections() {
    CleanUPFPPConnections();
    return kMgErrNone;
}

// The engine's TCP/IP is the host side's: without one reached, the host
// protocol's listener would wait for it, so it is not started. The access
// tables go before the listener that asks them.
MgErr StepInitFPProtoServer() {
    AppHandlerPartOn(AppHandlerPart::kHostConnection, true);
    if (!HostSideReached()) {
        DPrintf("InitApp: no host side reached: the host protocol is not started");
        return kMgErrNone;
    }
    if (MgErr err = QxAccessTablesInit()) DWarn("InitApp: access tables: error %ld", long(err));
    if (MgErr err = InitFPProtoServer()) return err;
    AppQuitTellsHost(true);
    // Downloading, running and debugging VIs, with probes and profiling.
    RQXVIHostInit();
    return kMgErrNone;
}
// Registrations' callback VIs run through the entry-point records of calls
// from outside while the oracle lives.
MgErr StepEventOracleInit() {
    const MgErr err = EventOracleInit();
    if (!err) EventInstallCallbackVIs(true);
    return err;
}
MgErr StepEventOracleUninit() {
    const MgErr err = EventOracleUninit();
    EventInstallCallbackVIs(false);
    return err;
}
// The networking library's base (its lock, allocator and thread registry)
// and the component core (its locks and the host creator record) are set up
// before the publishing support that rides on them, and taken down after it.
// The networking library's base, then its real-time points.
// Classified-ads servers made from here on get their master servers.
MgErr StepNetLibInit() {
    if (!QnBaseInit() || !QnRealTimeInit()) return kMgErrMemFull;
    QnInstallMasterServers();
    return kMgErrNone;
}
MgErr StepNetLibUninit() {
    QuillonSocketCleanup(); // the start a transport took, if one did
    QnUninstallMasterServers();
    QnRealTimeUninit();
    QnBaseUninit();
    return kMgErrNone;
}
// The engine's host classes (socket, thread object) are the component
// core's from its start to its end.
MgErr StepKQComInit() {
    AppInstallAppClassSeams();
    QXHostClassesInstall();
    return KQComInit();
}
MgErr StepKQComUninit() {
    KQComUninit();
    QXHostClassesUninstall();
    AppRemoveAppClassSeams();
    return kMgErrNone;
}
// The publishing client reaches the networking library's real-time points
// ("sentrel", "quillon" and "gridpost" URLs) through the bridge linked in.
MgErr StepKQTLInit() {
    const MgErr err = KQTLInit();
    if (err == kMgErrNone) KQTLSetQnMgrAdapter(QnBridgeAdapter());
    return err;
}
MgErr StepKQTLUninit() {
    KQTLUninit();
    KQTLSetQnMgrAdapter(nullptr);
    return kMgErrNone;
}
// The diagram's publishing refnums, and the engine's sockets the publishing
// client uses inside their lifetime.
MgErr StepRTTesslineRefInit() {
    const MgErr err = RTTesslineRefInit();
    return err == kMgErrNone ? QXAsyncSocketInit() : err;
}
MgErr StepRTTesslineRefUninit() {
    QXAsyncSocketUninit();
    RTTesslineRefUninit(); // ends the publishing client's threads too
    return kMgErrNone;
}
MgErr StepTLBaseClassInit() {
    TLBaseClassInit();
    return kMgErrNone;
}
MgErr StepTLBaseClassUninit() {
    TLBaseClassUninit();
    return kMgErrNone;
}
// Front-panel publishing stops hearing the VIs' run states.
MgErr StepFPTLPendingQueueDispose() {
    FPTLPendingQueueDispose();
    FPTesslineUninit();
    return kMgErrNone;
}
// VISA sessions, then the IVI drivers they bound.
MgErr StepVisaMgrUninit() {
    const MgErr err = VisaMgrUninit();
    IviUnloadDrivers();
    return err;
}
MgErr StepMechFactoriesOff() {
    MechFactoriesUninit();
    return kMgErrNone;
}
MgErr StepLoadStartupDLLs() {
    LoadStartupDLLs();
    return kMgErrNone;
}
MgErr StepRQXShutdown() {
    AppQuitTellsHost(false);
    RQXShutdown();
    AppHandlerPartOn(AppHandlerPart::kHostConnection, false);
    QxAccessTablesUninit();
    return kMgErrNone;
}

// The host protocol's start-up hook: empty on this target (the host side
// has nothing to prepare before the folders and the name tags exist).
// The host protocol's place among the watched sockets is kept from here
// on, before the HTTP server and the TCP VI Server ask for theirs: no
// setting of theirs can leave the host without it.
MgErr StepHostProtocolStartHook() {
    NCReserveListenerShare(kRQXShareName, kRQXSocketShare);
    return kMgErrNone;
}
// The VI Server's keyed list of per-VI states belongs to the VI Server and
// goes with it in VIServerUninit, the step after this one; nothing is kept
// apart from it here.
MgErr StepVIServerKeyedList() {
    return kMgErrNone;
}
// Host downloads (VIs and subroutine libraries) are opened from their
// memory images, never from a temporary resource file: there is no such
// file to close or delete.
MgErr StepTmpResFiles() {
    return kMgErrNone;
}
// The find-and-show services of this target do nothing (no panels to search
// and show), so no programmatic-find record is ever made: nothing to free.
MgErr StepProgFindRecords() {
    return kMgErrNone;
}

// Every VI's cleanup procedures, before the settings are written back and
// while every module they may use is still there.
MgErr StepRunCleanupProcs() {
    if (ExecInitialised()) RTRunCleanupProcs(nullptr);
    return kMgErrNone;
}

constexpr AppPhase S = kAppPhaseStart;
constexpr AppPhase X = kAppPhaseStop;
constexpr AppPhase D = kAppPhaseShutdown;
constexpr AppPhase V = kAppPhaseService;

Step gSteps[] = {
    {S, "ReadDebugSettings", &ReadDebugSettings, false, nullptr},
    {S, "SettingsDefaults", &SettingsDefaults, false, nullptr},
    {S, "OpenAppResFiles", &StepOpenAppResFiles, false, nullptr},
    {S, "InitAppFolders", &StepFolders, false, nullptr},
    {S, "ExtensionTables", &StepExtTables, false, nullptr},
    {S, "Versions", &StepVersions, true, nullptr},
    {S, "HostProtocolStartHook", &StepHostProtocolStartHook, false, nullptr},
    {S, "TagMgrInit", &TagMgrInit, false, nullptr},
    {S, "InitSpecialDirs", &StepSpecialDirs, false, nullptr},
    {S, "FGetTempDir", &StepTempDir, false, nullptr},
    {S, "HiddenWindow", &StepHiddenWindow, false, nullptr},
    {S, "InitFPServer", &StepInitFPServer, false, nullptr},
    {S, "ReadDefaultConfig", &StepReadDefaultConfig, false, nullptr},
    {S, "InitLinker", &InitLinker, false, nullptr},
    {S, "InitExec", &StepInitExec, false, nullptr},
    {S, "OMInit", &StepOMInit, false, nullptr},
    {S, "AutoMgrInit", &AutoMgrInit, false, nullptr},
    {S, "FileIOInit", &FileIOInit, false, nullptr},
    {S, "InitQxVariants", &InitQxVariants, false, nullptr},
    {S, "QnBaseInit", &StepNetLibInit, false, nullptr},
    {S, "KQComInit", &StepKQComInit, false, nullptr},
    {S, "KQTLInit", &StepKQTLInit, false, nullptr},
    {S, "TLBaseClassInit", &StepTLBaseClassInit, false, nullptr},
    {S, "ArchiveSettings", &StepArchiveSettings, false, nullptr},
    {S, "InitAppInstanceRecord", &InitAppInstanceRecord, false, nullptr},
    {S, "InitGenCode", &StepInitGenCode, true, nullptr},
    {S, "InitUnitTable", &StepUnitTable, false, nullptr},
    {S, "CheckCallbackTable", &CheckCallbackTable, false, nullptr},
    {S, "TreeInit", &StepTreeInit, true, nullptr},
    {S, "VIServerInit", &StepVIServerInit, true, nullptr},
    {S, "VisaMgrInit", &VisaMgrInit, false, nullptr},
    {S, "GPIBInit", &GPIBInit, false, nullptr},
    {S, "WebServerInit", &StepWebServerInit, false, nullptr},
    {S, "TraceToolInit", &StepTraceToolInit, false, nullptr},
    {S, "TCPServerInit", &StepTCPServerInit, false, nullptr},
    {S, "TargetExecInit", &TargetExecInit, false, nullptr},
    {S, "HostProtocolPrefsInit", &HostProtocolPrefsInit, false, nullptr},
    {S, "EventOracleInit", &StepEventOracleInit, false, nullptr},
    {S, "UserEventsInit", &EventRTInit, false, nullptr},
    {S, "ChannelTableInit", &ChannelTableInit, false, nullptr},
    {S, "InitFPProtoServer", &StepInitFPProtoServer, true, nullptr},
    {S, "RTTesslineRefInit", &StepRTTesslineRefInit, false, nullptr},
    {S, "FPTesslineInit", &FPTesslineInit, false, nullptr},
    {S, "AsyncSocketJar", &StepAsyncSocketJar, false, nullptr},
    {S, "LoadStartupDLLs", &StepLoadStartupDLLs, false, nullptr},
    {S, "MechFactoriesInit", &MechFactoriesInit, true, nullptr},
    {S, "ErrorTextLock", &StepErrorTextLock, true, nullptr},
    {S, "LoadTrace", &StepLoadTrace, false, nullptr},

    {X, "RTRunCleanupProcs", &StepRunCleanupProcs, false, nullptr},

    {D, "FreeErrorTexts", &StepFreeErrorTexts, false, nullptr},
    {D, "FileLoadLogClose", &StepLoadTraceClose, false, nullptr},
    {D, "VIServerKeyedList", &StepVIServerKeyedList, false, nullptr},
    {D, "VIServerUninit", &StepVIServerUninit, false, nullptr},
    {D, "TCPServerUninit", &StepTCPServerUninit, false, nullptr},
    {D, "TraceToolUninit", &StepTraceToolUninit, false, nullptr},
    {D, "FinishExec", &StepFinishExec, false, nullptr},
    {D, "EventOracleUninit", &StepEventOracleUninit, false, nullptr},
    {D, "GPIBCleanup", &GPIBCleanup, false, nullptr},
    {D, "VisaMgrUninit", &StepVisaMgrUninit, false, nullptr},
    {D, "TagMgrUninit", &TagMgrUninit, false, nullptr},
    {D, "RefObjDisposeAll", &StepRefObjsOff, false, nullptr},
    {D, "DisposeAsyncSocketJar", &StepDisposeJar, false, nullptr},
    {D, "RTTesslineRefUninit", &StepRTTesslineRefUninit, false, nullptr},
    {D, "ChannelTableDispose", &ChannelTableDispose, false, nullptr},
    {D, "WebServerUninit", &StepWebServerUninit, false, nullptr},
    {D, "TLBaseClassUninit", &StepTLBaseClassUninit, false, nullptr},
    {D, "KQTLUninit", &StepKQTLUninit, false, nullptr},
    {D, "KQComUninit", &StepKQComUninit, false, nullptr},
    {D, "QnBaseUninit", &StepNetLibUninit, false, nullptr},
    {D, "InitGenCode0", &StepGenCodeOff, false, nullptr},
    {D, "OMUninit", &StepOMUninit, false, nullptr},
    {D, "UninitQxVariants", &StepVariantsOff, false, nullptr},
    {D, "FileIOUninit", &FileIOUninit, false, nullptr},
    {D, "DisposeUnitTable", &StepUnitsOff, false, nullptr},
    {D, "DestroyHiddenWindow", &StepHiddenWindowOff, false, nullptr},
    {D, "CleanUpArchive", &StepArchiveOff, false, nullptr},
    {D, "TmpResFiles", &StepTmpResFiles, false, nullptr},
    {D, "ProgFindRecords", &StepProgFindRecords, false, nullptr},
    {D, "CompatLibraries", &StepCompatLibs, false, nullptr},
    {D, "Linker", &StepLinkerOff, false, nullptr},
    {D, "DisposeConfigGlobals", &StepConfigOff, false, nullptr},
    {D, "UserEventsUninit", &EventRTUninit, false, nullptr},
    {D, "TargetExecShutdown", &StepTargetExecShutdown, false, nullptr},
    {D, "RQXShutdown", &StepRQXShutdown, false, nullptr},
    {D, "VersionRecords", &StepVersionsOff, false, nullptr},
    {D, "CloseAppResFiles", &StepCloseResFiles, false, nullptr},
    {D, "DisposeSpecialDirs", &StepSpecialDirsOff, false, nullptr},
    {D, "DisposeAppFolders", &StepFoldersOff, false, nullptr},
    {D, "FPTLPendingQueueDispose", &StepFPTLPendingQueueDispose, false, nullptr},
    {D, "MechFactoriesUninit", &StepMechFactoriesOff, false, nullptr},
    {D, "DestroyErrorTextLock", &StepErrorTextLockOff, false, nullptr},
    {D, "DbgDisposeMessageTexts", &StepDbgTextsOff, false, nullptr},
    {D, "MemDisposeAlertTexts", &StepMemTextsOff, false, nullptr},
    {D, "ProfilerUninit", &StepProfilerUninit, false, nullptr},
    {D, "QuitNotifications", &StepQuitNotificationsOff, false, nullptr},

    {V, "TCPServerStop", &StepTCPServerStop, false, nullptr},
    {V, "CleanUPFPPConnections", &StepCleanUpFPPConnections, false, nullptr},
};

AppStepProc ProcOf(const Step& s) {
    return s.proc ? s.proc : s.builtin;
}

// Runs a phase: the first error of a failing step ends it (start-up only).
MgErr RunPhase(AppPhase phase) {
    for (Step& s : gSteps) {
        if (s.phase != phase) continue;
        Trace(s.name);
        AppStepProc proc = ProcOf(s);
        const MgErr err = proc ? proc() : kMgErrNone;
        if (err && s.failing && phase == kAppPhaseStart) {
            DWarn("start-up step %s failed (error %ld); the application quits", s.name, long(err));
            return err;
        }
    }
    return kMgErrNone;
}

const Step* StepAt(AppPhase phase, int32 index) {
    int32 i = 0;
    for (const Step& s : gSteps) {
        if (s.phase != phase) continue;
        if (i++ == index) return &s;
    }
    return nullptr;
}

} // namespace

MgErr AppStartedOpenVI(Path path, int32 openFlags, int32 openMode, VIRec** vi) {
    if (!gOwnOpenAndRun.load()) return kAppOpenSeamsLeast.openVI(path, openFlags, openMode, vi);
    return LoaderOpenVI(path, openFlags, openMode, vi);
}

MgErr AppStartedRunVI(VIRec* vi) {
    if (!gOwnOpenAndRun.load()) return kAppOpenSeamsLeast.runVI(vi);
    return RunLoadedVI(vi);
}

bool AppSetStep(const char* name, AppStepProc proc) {
    bool found = false;
    for (Step& s : gSteps) {
        if (name && std::strcmp(s.name, name) == 0) {
            s.proc = proc;
            found = true;
        }
    }
    return found;
}

MgErr AppRunNamedStep(const char* name) {
    for (Step& s : gSteps) {
        if (!name || std::strcmp(s.name, name) != 0) continue;
        Trace(s.name);
        AppStepProc proc = ProcOf(s);
        return proc ? proc() : kMgErrNone;
    }
    return kMgErrArg;
}

void AppResetSteps() {
    for (Step& s : gSteps)
        s.proc = nullptr;
}

constinit QXSeam<AppStepSeams> gAppStepSeams{&kAppStepSeamsLeast};

namespace {

void Trace(const char* name) {
    const AppStepSeams& t = gAppStepSeams.Now();
    t.trace(name, t.user);
}

} // namespace

int32 AppStepCount(AppPhase phase) {
    int32 n = 0;
    for (const Step& s : gSteps)
        n += s.phase == phase;
    return n;
}

const char* AppStepName(AppPhase phase, int32 index) {
    const Step* s = StepAt(phase, index);
    return s ? s->name : nullptr;
}

bool AppStepFailing(AppPhase phase, int32 index) {
    const Step* s = StepAt(phase, index);
    return s && s->failing;
}

MgErr InitApp() {
    // The seams (appseams.h) are installed before the manager starts.
    return RunPhase(kAppPhaseStart);
}

void AppShutdown() {
    RunPhase(kAppPhaseShutdown);
}

void AppStartEvent() {
    MgErr err = InitApp();
    if (err == kMgErrNone) {
        // The memory reclaimer has no handler slot in this memory manager
        // (its shortage path records the failure itself); the start-up VIs
        // are launched and the application is marked initialised.
        AutoLaunchVIs(1, 0, 0, 0);
        gInitialised = true;
    }
    err = AppRunStartHook(err);
    MGQuit(err);
    AppNoteStarted();
}

void AppStopEvent() {
    const bool wasInitialised = gInitialised;
    gInitialised = false;
    // From here internal messages are refused and the queued ones dropped:
    // the modules they would run against go down below.
    AppNoteStopping();
    RunPhase(kAppPhaseStop);
    if (wasInitialised) WriteBackSettings();
    AppShutdown();
}

bool AppInitialised() {
    return gInitialised;
}

ThMutex AppErrorTextLock() {
    return ErrTextLock();
}

void LogFileHasBeenSaved(void) {
    gLogSaved = 1;
}

int32 AppLogFileSaved() {
    return gLogSaved;
}

void AppClearLogFileSaved() {
    gLogSaved = 0;
}
