// The quit state, the loader and execution seams of the opening of VIs,
// and this module's exported entries.
//
// Owns the quit flags, the quit occurrence and its notification list, the
// loader and execution seams with the run requests the default records, and
// the class maker of CreateQXClassInstance. The quit sequence itself is the
// application's (qxsource/app/appquit.h), reached through gAppQuitSeams.
//
// Main thread only, except QuitNodeCallback (posts a request through the
// queue's own lock), FindVIByName (the VI list is the main thread's: callers
// elsewhere hold the guarantees of the VI list) and the exported
// constructors. The run-request list has its own lock, for the seam may be
// replaced by an execution system that calls back from its threads.
#include "qxsource/vi/appquit.h"

#include "qxsource/vi/appclassseams.h"
#include "qxsource/vi/vipathutil.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/window.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/appquitseams.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

// Read by the execution threads' waits (ExecQuitRequested).
std::atomic<bool> gQuitInProgress{false};
bool gQuitRetryPending = false;
bool gProgrammaticQuit = false;
Occurrence gQuitOcc = 0;
std::vector<Occurrence>* gQuitNotifications = nullptr;

void* NoClassMade(int32, void*) {
    return nullptr;
}
constexpr AppClassSeams kAppClassLeast = {&NoClassMade};

std::mutex gRunLock;
std::vector<std::string> gRunRequests;

std::string VIName(VIRec* vi) {
    if (!vi) return std::string();
    if (vi->linkerName)
        return std::string(reinterpret_cast<const char*>(vi->linkerName->text + 1), vi->linkerName->text[0]);
    if (vi->path) {
        uChar n[256] = {};
        if (FNamePtr(vi->path, n) == kMgErrNone) return std::string(reinterpret_cast<const char*>(n + 1), n[0]);
    }
    return "(unnamed VI)";
}

MgErr DefaultOpenVI(Path path, int32, int32, VIRec** vi) {
    if (vi) *vi = nullptr;
    DWarn("VI loading is not available in this engine: \"%s\" not opened", qxvi::PathText(path).c_str());
    return kMgErrNotSupported;
}

MgErr DefaultRunVI(VIRec* vi) {
    const std::string name = VIName(vi);
    {
        std::lock_guard hold(gRunLock);
        gRunRequests.push_back(name);
    }
    DPrintf("TargetExecRun: run of \"%s\" requested (no execution system: recorded only)", name.c_str());
    return kMgErrNone;
}

void NoQuitSequence(bool, bool) {
    DPrintf("QuitApplication: no quit sequence is installed; nothing quits");
}
constexpr AppQuitSeams kAppQuitLeast = {&NoQuitSequence};

} // namespace

QXSeam<AppQuitSeams> gAppQuitSeams{&kAppQuitLeast};
constinit QXSeam<AppClassSeams> gAppClassSeams{&kAppClassLeast};
const AppOpenSeams kAppOpenSeamsLeast = {&DefaultOpenVI, &DefaultRunVI};
constinit QXSeam<AppOpenSeams> gAppOpenSeams{&kAppOpenSeamsLeast};

// ---- Seams --------------------------------------------------------------------------

int32 AppRunRequestCount() {
    std::lock_guard hold(gRunLock);
    return int32(gRunRequests.size());
}
const char* AppRunRequestName(int32 index) {
    std::lock_guard hold(gRunLock);
    return index >= 0 && index < int32(gRunRequests.size()) ? gRunRequests[size_t(index)].c_str() : nullptr;
}
void AppClearRunRequests() {
    std::lock_guard hold(gRunLock);
    gRunRequests.clear();
}

MgErr AppOpenInstrument(Path path, int32 openFlags, int32 openMode, VIRec** viOut) {
    VIRec* vi = nullptr;
    if (viOut) *viOut = nullptr;
    const AppOpenSeams& seams = gAppOpenSeams.Now();
    MgErr err = seams.openVI(path, openFlags, openMode, &vi);
    if (err) return err;
    if (viOut) *viOut = vi;
    if ((openFlags & kOpenRun) && vi) err = seams.runVI(vi);
    return err;
}

// ---- Quit ---------------------------------------------------------------------------

bool AppQuitInProgress() {
    return gQuitInProgress;
}
bool AppQuitRetryPending() {
    return gQuitRetryPending;
}
bool AppProgrammaticQuit() {
    return gProgrammaticQuit;
}
Occurrence AppQuitOccurrence() {
    return gQuitOcc;
}

void AppQuitReset() {
    if (gQuitOcc) DeallocOccur(gQuitOcc);
    gQuitOcc = 0;
    delete gQuitNotifications;
    gQuitNotifications = nullptr;
    gQuitInProgress = false;
    gQuitRetryPending = gProgrammaticQuit = false;
}

MgErr InstallQuitNotification(Occurrence occ, Bool32 add, Occurrence* quitOccOut) {
    if (!gQuitNotifications) {
        gQuitNotifications = new (std::nothrow) std::vector<Occurrence>();
        if (!gQuitNotifications) return kMgErrMemFull;
    }
    if (!gQuitOcc) gQuitOcc = AllocOccur();
    if (quitOccOut) *quitOccOut = gQuitOcc;
    if (add) {
        try {
            gQuitNotifications->push_back(occ);
        } catch (...) {
            return kMgErrMemFull;
        }
        return kMgErrNone;
    }
    for (auto it = gQuitNotifications->begin(); it != gQuitNotifications->end(); ++it) {
        if (*it == occ) {
            gQuitNotifications->erase(it);
            return kMgErrNone;
        }
    }
    return kMgErrGeneric;
}

void AppNoteQuitInProgress(bool on) {
    gQuitInProgress = on;
}
void AppNoteQuitRetryPending(bool on) {
    gQuitRetryPending = on;
}
void AppNoteProgrammaticQuit(bool on) {
    gProgrammaticQuit = on;
}

bool AppNotifyQuitParties() {
    if (!gQuitNotifications || gQuitNotifications->empty()) return false;
    for (Occurrence o : *gQuitNotifications)
        Occur(o);
    return true;
}

void AppFireQuitOccurrence() {
    if (gQuitOcc) Occur(gQuitOcc);
}

void QuitApplication(bool askUser, bool force) {
    gAppQuitSeams.Now().quit(askUser, force);
}

void QuitNodeCallback() {
    gProgrammaticQuit = true;
    WPostQuitRequest();
}

bool AppIsBuiltApplication() {
    return AppFile() != 0;
}

// ---- Exported entries ------------------------------------------------------------------

VIRec* FindVIByName(ConstPStr name) {
    if (!name) return nullptr;
    return FindVIOnList(name);
}

void* CreateQXClassInstance(int32 classId, void* arg) {
    switch (classId) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
        return gAppClassSeams.Now().make(classId, arg);
    default:
        return nullptr;
    }
}

MgErr InstallFDFilter(void) {
    return kMgErrNotSupported;
}

int32 DbgPrintf(const char*, ...) {
    return 0;
}

int32 DbgPrintfv(const char*, va_list) {
    return 0;
}
