// The quit sequence, the start-up VIs, the launch documents, the menu
// commands a target without a display still receives and the plug-in VIs
// (appquit.h).
//
// Owns the host connection's quit notice. Calls the quit state of the VI
// floor (vi/appquit.h), the VI list (viobj), the preference file, the HTTP
// server's stop, the start-up steps' services of the servers (appstart), the
// event oracle (the application close event), CallInstrument (the plug-in
// VIs), the host's error log, the main loop's WQuit and the occurrences.
//
// Main thread only.
#include "qxsource/app/appquit.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/settings/config.h"
#include "qxapi/compat.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/support.h"
#include "qxapi/timemgr.h"
#include "qxdata/td.h"
#include "qxsource/app/appready.h"
#include "qxsource/app/appstart.h"
#include "qxsource/base/path.h"
#include "qxsource/exec/appcloseevent.h"
#include "qxsource/exec/callinstr.h"
#include "qxsource/exec/eventoracle.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/hostproto/transport/rtconn.h"
#include "qxsource/server/webserver.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appfolders.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/appquitseams.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/archive.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/vipathutil.h"
#include "qxsource/vi/visearch.h"

namespace {

// The host connection hears of a quit from its start to its shutdown.
bool gTellHost = false;

void PStrOf(const char* text, uChar out[256]) {
    out[0] = uChar(std::min<size_t>(std::strlen(text), 255));
    std::memcpy(out + 1, text, out[0]);
}

// A VI in memory that bears the file's name but is not the file's: the
// loader finds VIs by name, so opening the file would answer with that one.
VIRec* OtherVINamedAs(Path file) {
    uChar name[256] = {0};
    if (FNamePtr(file, name) != kMgErrNone || !name[0]) return nullptr;
    VIRec* vi = FindVIInMemory(name);
    if (!vi) vi = FindVIOnList(name);
    return vi && (!vi->path || FPathCmp(vi->path, file) != 0) ? vi : nullptr;
}

// The unregister-services VI, called when present.
void CallUnregisterServices() {
    Path app = AppFolder(kFolderApp);
    if (!app) return;
    uChar a[256], b[256], c[256], d[256];
    PStrOf("resource", a);
    PStrOf("system", b);
    PStrOf("ServiceLocator Interface.qlb", c);
    PStrOf("UnRegister Quorvex Services with SL.vi", d);
    Path rel = FMakePath(nullptr, 1, a, b, c, nullptr);
    Path archive = FEmptyPath(nullptr);
    if (rel && archive && FAddPath(app, rel, archive) == kMgErrNone && FExists(archive) == 1) {
        FAppendName(archive, d);
        VIRec* vi = nullptr;
        if (MgErr err = AppOpenInstrument(archive, kOpenRun, 1, &vi))
            DPrintf("the unregister-services VI could not be called (error %ld)", long(err));
    }
    if (rel) FDestroyPath(&rel);
    if (archive) FDestroyPath(&archive);
}

// The application close event to its registered handlers; false when none
// is registered (or the event could not be made: the quit goes on).
bool DispatchCloseEvent() {
    if (!EventOracleReady() ||
        !EventOracle::IsEventRegistered(0, kAppEventSource, kAppCloseEventType, kAppEventKind, 0))
        return false;
    ApplicationEventInfo info(MilliSecs(), kAppCloseEventType, AppProgrammaticQuit());
    QXEvent* copy = info.Clone();
    auto* holder = copy ? new (std::nothrow) RefCountedPtr(copy) : nullptr;
    if (!holder) {
        delete copy;
        DWarn("QuitApplication: no memory for the application close event; quitting without it");
        return false;
    }
    EventOracle::DispatchEvent(holder, 0, -1);
    RefCountedRelease(holder);
    return true;
}

// How long the quit's disposal of every VI waits, in all, for the resets
// of VIs still running.
constexpr int32 kQuitResetBoundMs = 5000;

void QuitSequence(bool askUser, bool force) {
    const bool wasInProgress = AppQuitInProgress();
    AppNoteQuitInProgress(true);
    struct Restore {
        bool was;
        ~Restore() {
            AppNoteQuitInProgress(was);
            AppNoteProgrammaticQuit(false);
        }
    } restore{wasInProgress};

    // 2. The host connection hears of the quit; -1 keeps the engine running.
    if (gTellHost && RQXDisconnectOnQuit() == -1) return;
    // 3. Registered parties decide what happens next.
    if (AppNotifyQuitParties()) return;
    // 4. Running VIs are examined only while the user-interface execution
    //    system runs VIs in the background, which it does not on this engine
    //    yet: no VI is asked about or aborted.
    // 5. Deferred to the root level.
    if (AppNestingLevel() > 0) {
        AppNoteQuitRetryPending(true);
        PostQuitMessage();
        return;
    }
    AppNoteQuitRetryPending(false);
    // 6. A handler of the application close event decides (it may quit
    //    again).
    if (askUser && !force && DispatchCloseEvent()) return;
    // 7. The quit plug-in may cancel; a missing one means "go on".
    bool cancelled = false;
    int32 answer = 1;
    VIRec* plugin = nullptr;
    if (RunPluginVI(7, &plugin, true, 0, &answer) == kMgErrNone && !answer) cancelled = true;
    if (!cancelled) {
        AppRunNamedStep("TCPServerStop");
        AppRunNamedStep("CleanUPFPPConnections");
        WebServerStop();
    }
    // 10. The services registration is withdrawn.
    if (!cancelled) CallUnregisterServices();
    // 11. Every VI goes; then the engine ends. The resets of running VIs
    //     end together within a short bound: one whose run does not end
    //     stays in memory (a warning) rather than holding the quit.
    SetDisposalResetBound(kQuitResetBoundMs);
    const int32 cleaned = CleanUpTestSet(1);
    SetDisposalResetBound(-1);
    if (cleaned == 0 && !cancelled) {
        AppRunNamedStep("TargetExecShutdown");
        WQuit();
    } else {
        AppFireQuitOccurrence();
    }
}

constexpr AppQuitSeams kAppQuitSeams = {&QuitSequence};

} // namespace

const AppQuitSeams* AppQuitSeamsTable() {
    return &kAppQuitSeams;
}

void AppQuitTellsHost(bool on) {
    gTellHost = on;
}

// ---- Start-up VIs and documents -----------------------------------------------------

void AutoLaunchVIs(int32, int32, int32, int32) {
    ObjListHandle list = nullptr;
    if (CfgRead(kCfgPathList, "AutoLaunchVIs", &list) != kMgErrNone || !list) {
        if (list) AZDisposeHandle(reinterpret_cast<UHandle>(list));
        return;
    }
    // Last entry first; one that fails does not stop the others.
    while ((*list)->count > 0) {
        Path p = static_cast<Path>(HObjListDelete(list, (*list)->count - 1));
        if (!p) continue;
        int32 type = -1;
        FGetPathType(p, &type);
        const std::string text = qxvi::PathText(p);
        if (type != 0 || !FIsAPath(p)) {
            DPrintf("AutoLaunch VI %s has a bad path type", text.c_str());
        } else {
            FResolveSymbolicPath(p);
            DPrintf("AutoLaunch VI %s", text.c_str());
            VIRec* vi = nullptr;
            // A start-up VI may be a file or a member of a VI library
            // archive (C:\lib.qlb\top.vi), which only the loader's own
            // test of the path finds.
            int32 ferr = 0;
            if (FExists(p) != 1 && !PathIsVIFileOfType(p, kVIAnyFileType, &ferr)) {
                DNotice("AutoLaunch VI %s: no such file", text.c_str());
            } else if (VIRec* other = OtherVINamedAs(p)) {
                // Two start-up VIs of one name in different folders: this
                // file's VI cannot be opened beside the other.
                DNotice("AutoLaunch VI %s could not be opened and run (error %ld)", text.c_str(), long(kMgErrNotFound));
                DPrintf("AutoLaunch VI %s: the VI of that name in memory is %s", text.c_str(),
                        other->path ? qxvi::PathText(other->path).c_str() : "one without a path");
            } else if (MgErr err = AppOpenInstrument(p, kOpenShowBusy | kOpenRun, 1, &vi))
                DNotice("AutoLaunch VI %s could not be opened and run (error %ld)", text.c_str(), long(err));
            else
                DPrintf("AutoLaunch VI %s loaded and started", text.c_str());
        }
        FDestroyPath(&p);
    }
    AZDisposeHandle(reinterpret_cast<UHandle>(list));
}

MgErr OpenTopLevelVIsOfFile(Path path, int32 openFlags) {
    // A built application opens its own file when no other is named.
    const bool built = AppIsBuiltApplication();
    MCCookie rf = 0;
    Path filePath = nullptr; // not owned
    if (built && !path) {
        rf = AppFile();
        filePath = AppFilePath();
    } else if (path) {
        filePath = path;
        if (MgErr err = ROpenFile(path, kFMOpenRead, &rf, nullptr, nullptr)) {
            DPrintf("OpenTopLevelVIsOfFile: %s could not be opened (error %ld)", qxvi::PathText(path).c_str(),
                    long(err));
            rf = 0;
        }
    }
    const bool ownFile = rf && rf != AppFile();

    // The archive's members marked top level, in stored order.
    CPStrHandle names = nullptr;
    UHandle flagsTypes = nullptr;
    int32 entries = 0;
    if (rf) {
        if (MgErr err = ArchiveListFiles(rf, &names, &flagsTypes, nullptr, 0, nullptr, 0))
            DPrintf("OpenTopLevelVIsOfFile: %s lists no members (error %ld)", qxvi::PathText(filePath).c_str(),
                    long(err));
        else if (names && AZGetHandleSize(reinterpret_cast<UHandle>(names)) >= 4)
            std::memcpy(&entries, *names, 4);
    }
    MgErr result = kMgErrNone;
    int32 opened = 0;
    if (entries > 0 && flagsTypes && AZGetHandleSize(flagsTypes) >= entries * 8) {
        ConstUPtr name = reinterpret_cast<ConstUPtr>(*names) + 4;
        for (int32 i = 0; i < entries; ++i, name += name[0] + 1) {
            int32 flags = 0;
            std::memcpy(&flags, *flagsTypes + 8 * i, 4);
            if (!(flags & kADirFlagTopLevel)) continue;
            uChar entry[256];
            std::memcpy(entry, name, size_t(name[0]) + 1);
            Path member = FEmptyPath(nullptr);
            if (!member || FPathCpy(member, filePath) != kMgErrNone || FAppendName(member, entry) != kMgErrNone) {
                if (member) FDestroyPath(&member);
                result = kMgErrMemFull;
                break;
            }
            const uInt32 ext = PStrHasRezExt(entry);
            const int32 mode = ext == kArchiveVIType || ext == kArchiveControlType ? 3 : VIOpenMode();
            VIRec* vi = nullptr;
            if (MgErr err = AppOpenInstrument(member, openFlags, mode, &vi))
                DPrintf("top-level VI %s not opened (error %ld)", qxvi::PathText(member).c_str(), long(err));
            else
                ++opened;
            FDestroyPath(&member);
        }
    }

    if (!opened && result == kMgErrNone) {
        if (built) {
            // Item 10: the file had members, none opened; 11: it had none.
            uChar text[256] = {};
            if (!AppResFile() || RGetIndString(AppResFile(), text, 14545, entries > 0 ? 10 : 11) != kMgErrNone ||
                !text[0])
                PStrOf(entries > 0 ? "No top-level VI of the application could be opened."
                                   : "The application holds no top-level VIs.",
                       text);
            WAlert(text, 1);
            result = kMgErrCancelled;
        } else if (path && LocateVIFileDialog(path, kVIAnyFileType, nullptr) == kFindBySearch) {
            VIRec* vi = nullptr;
            result = AppOpenInstrument(path, openFlags, VIOpenMode(), &vi) ? kMgErrCancelled : kMgErrNone;
        } else {
            result = kMgErrCancelled;
        }
    }
    if (names) AZDisposeHandle(reinterpret_cast<UHandle>(names));
    if (flagsTypes) AZDisposeHandle(flagsTypes);
    if (ownFile) RCloseFile(rf);
    return result;
}

void AppOpenDocument(Path path, int32 openFlags, int32 openMode) {
    Path p = FEmptyPath(nullptr);
    if (!p) return;
    int32 type = -1;
    FGetPathType(path, &type);
    MgErr err = kMgErrNone;
    if (type == 1) {
        // Relative: against the current folder, else the library folder.
        Path base = nullptr;
        if (FGetCurrentDir(&base) != kMgErrNone || !base) {
            DPrintf("weOpenDoc: relPath: Couldn't get working dir");
            if (base) FDestroyPath(&base);
            FDestroyPath(&p);
            return;
        }
        err = FAddPath(base, path, p);
        if (!err && FExists(p) == 0 && FGetLibDir(base) == kMgErrNone) err = FAddPath(base, path, p);
        FDestroyPath(&base);
    } else {
        err = FPathCpy(p, path);
    }
    // Whoever named the document on the command line hears what became of
    // it, whatever "debugging" says.
    if (!err) {
        FResolveSymbolicPath(p);
        const std::string text = qxvi::PathText(p);
        uInt32 fileType = 0, creator = 0;
        int32 ferr = 0;
        if (FExists(p) != 1 && !PathIsVIFileOfType(p, kVIAnyFileType, &ferr)) {
            DNotice("Launch document %s: no such file", text.c_str());
        } else if (RGetFileType(p, &fileType, &creator) == kMgErrNone && fileType == FourCC("QXAR")) {
            if (MgErr e = OpenTopLevelVIsOfFile(p, openFlags))
                DNotice("Launch document %s: its top-level VIs were not opened (error %ld)", text.c_str(), long(e));
            else
                DNotice("Launch document %s: its top-level VIs were opened", text.c_str());
        } else {
            VIRec* vi = nullptr;
            if (MgErr e = AppOpenInstrument(p, openFlags, openMode, &vi)) {
                DNotice("Launch document %s was not opened: it could not be loaded as a VI (error %ld)", text.c_str(),
                        long(e));
            } else if (vi && !(openFlags & kOpenIgnoreRunWhenOpened) && (vi->viFlags & kVIFlagRunWhenOpened)) {
                DNotice("Launch document %s loaded and started (it is saved to run when opened)", text.c_str());
            } else {
                DNotice("Launch document %s loaded; not run, as it is not saved to run when opened", text.c_str());
            }
        }
    } else {
        DNotice("Launch document %s: not a path (error %ld)", qxvi::PathText(path).c_str(), long(err));
    }
    FDestroyPath(&p);
}

void AppEndOfLaunchDocuments() {
    if (AppIsBuiltApplication()) {
        int32 purge = 0;
        CfgRead(kCfgBool, "RTTarget.PurgeStartupAppWhenDone", &purge);
        const int32 flags = purge ? kOpenCloseWhenDone | 0x1 : 0x201;
        if (MgErr err = OpenTopLevelVIsOfFile(nullptr, flags))
            DPrintf("built application: its top-level VIs were not opened (error %ld)", long(err));
        // The host's error log hears of members that lack a library.
        RQXLogUnresolvedLibsOfApp();
    } else {
        // The file dialog that would ask for a VI cancels on this target.
        DPrintf("no launch document: no VI is opened");
    }
    DPrintf("Welcome to Embedded Quorvex");
    AppPrintReady();
}

// ---- Menus and plug-ins ---------------------------------------------------------------

int32 DoMenuCommand(int32 menu, WindowRef, int32 item, VIRec*) {
    if (menu == 25 || menu == 30) {
        switch (item) {
        case 3: {
            int32 answer = 1;
            VIRec* vi = nullptr;
            // The open dialog that follows cancels on this target.
            RunPluginVI(5, &vi, true, 0, &answer);
            break;
        }
        case 4:
        case 5:
            // No panels are open on a target without a display; unused VIs
            // are purged.
            PurgeUnusedVIs(false);
            break;
        case 22:
        case 23:
            QuitSequence(!AppProgrammaticQuit(), false);
            break;
        default:
            break;
        }
    }
    return 1;
}

MgErr RunPluginVI(int32 index, VIRec** viOut, bool call, int32, int32* answerOut) {
    if (viOut) *viOut = nullptr;
    if (answerOut) *answerOut = 0;
    uChar item[256] = {};
    if (!AppResFile() || RGetIndString(AppResFile(), item, 18400, index) != kMgErrNone || item[0] == 0)
        return kMgErrMemFull;
    Path p = FEmptyPath(nullptr);
    uChar plugins[16];
    PStrOf("plugins", plugins);
    MgErr err = p ? FGetAppDir(p) : kMgErrMemFull;
    if (!err) err = FAppendName(p, plugins);
    if (!err) err = FAppendName(p, item);
    if (!err && FExists(p) != 1) err = kMgErrNotFound;
    if (!err && call) {
        // The plug-in answers through the Boolean indicator named by item 2
        // of string list 18401, its only output; the VI Server loads it when
        // it is not in memory yet.
        uChar indicator[256] = {};
        if (RGetIndString(AppResFile(), indicator, 18401, 2) != kMgErrNone || indicator[0] == 0) err = kMgErrMemFull;
        static const uChar kBooleanTD[4] = {4, 0, uChar(kTDBoolean), 0};
        uChar answer[4] = {};
        const CallInstrumentParam out{indicator, TDAt(kBooleanTD), answer};
        if (!err) err = CallInstrument(p, false, 0, 1, &out);
        if (!err && answerOut) *answerOut = answer[0] ? 1 : 0;
        if (err) DPrintf("plug-in VI %s could not be called (error %ld)", qxvi::PathText(p).c_str(), long(err));
    } else if (!err) {
        VIRec* vi = nullptr;
        err = AppOpenInstrument(p, index == 8 ? 4 : 5, 1, &vi);
        if (!err && viOut) *viOut = vi;
    }
    if (p) FDestroyPath(&p);
    return err;
}
