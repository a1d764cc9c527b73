// The tables of lastseams.h, filled with the routines of the session
// managers (dio/visamgr.h), the application resource file and the
// application-files flag (vi/), the execution system's cleanup procedures
// (exec/vistate.h), the archives (FileInArchive), the library-name rule of
// external calls (exec/extcall.h) and the file refnums of diagram file I/O
// (dio/filerefnum.h, for the text formatting and the byte stream). Install and removal run on the main thread with the
// other seam steps.
#include "qxsource/app/lastseams.h"

#include <array>
#include <cstring>
#include <new>
#include <string>

#include "mgsource/files/bytestreamseams.h"
#include "mgsource/threads/thread.h"
#include "qxapi/archive.h"
#include "qxsource/base/path.h"
#include "qxsource/base/specialdirseams.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/cintkqcomseams.h"
#include "qxsource/server/cintseams.h"
#include "qxsource/server/refobjseams.h"
#include "qxsource/typeddata/textfileseams.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/archiveservices.h"
#include "qxsource/vi/viopen.h"

namespace {

// ---- Session conversions ----

constexpr CIntSessionSeams kSessions{&TSCookieToName, &TSNameToCookie, &TSSesnToCookie, &TSCookieToSesn};
constexpr RefObjSessionSeams kAttachedSessions{&VisaDisposeAttachedSession};

// ---- Archive services ----

// The execution system's cleanup procedures take one int32 datum; the
// archive's take a pointer. Each distinct {procedure, argument} pair gets a
// slot whose number is the datum of one shared procedure. The archive code
// registers one pair only; the slots are never given back (a pair keeps
// its slot for the next registration). The lock lives while the table is
// installed.
struct CleanupSlot {
    ArchiveCleanupProc proc;
    void* arg;
};
constexpr int32 kCleanupSlots = 8;
std::array<CleanupSlot, kCleanupSlots> gCleanupSlots{};
ThMutex gCleanupLock = nullptr;

int32 RunArchiveCleanup(int32 datum) {
    if (datum < 1 || datum > kCleanupSlots) return 0;
    const CleanupSlot s = gCleanupSlots[size_t(datum - 1)];
    return s.proc ? s.proc(s.arg) : 0;
}

int32 SlotOf(ArchiveCleanupProc proc, void* arg) {
    if (!gCleanupLock) return 0;
    ThMutexLock hold(gCleanupLock);
    for (int32 i = 0; i < kCleanupSlots; ++i) {
        CleanupSlot& s = gCleanupSlots[size_t(i)];
        if (s.proc == proc && s.arg == arg) return i + 1;
        if (!s.proc) {
            s = {proc, arg};
            return i + 1;
        }
    }
    return 0;
}

bool AppFilesFlag() {
    return AppFilesFlagSet();
}
MCCookie AppFile() {
    return AppResFile();
}
int32 ArchiveCleanup(ArchiveCleanupProc proc, void* arg, int32 mode) {
    if (!proc) return 0;
    const int32 slot = SlotOf(proc, arg);
    return slot ? RTSetCleanupProc(&RunArchiveCleanup, slot, mode) : 0;
}
constexpr ArchiveSeams kArchive{&AppFilesFlag, &AppFile, &ArchiveCleanup};

// ---- Special folders ----

MgErr InArchive(Path archive, ConstPStr name, void* out) {
    return FileInArchive(archive, name, static_cast<uInt32*>(out));
}
MgErr LibraryName(std::string* name) {
    if (!name || name->size() > 255) return kMgErrArg;
    uChar lib[257] = {0};
    lib[0] = uChar(name->size());
    std::memcpy(lib + 1, name->data(), name->size());
    if (MgErr err = MgErr(FixLibraryExtension(lib))) return err;
    name->assign(reinterpret_cast<const char*>(lib + 1), lib[0]);
    return kMgErrNone;
}
constexpr SpecialDirSeams kSpecialDirs{&InArchive, &LibraryName};

// ---- Text files ----

bool IsFileRefNum(int32 refnum) {
    return FIsARefNum(FileRefNum(refnum)) != 0;
}
MgErr OpenFileRefNum(Path path, int32 mode, int32 access, int32* refnum) {
    if (!refnum) return kMgErrArg;
    FileRefNum r = 0;
    const MgErr err = FOpenRefNumByMode(path, uChar(mode), uChar(access), &r);
    *refnum = int32(r);
    return err;
}
MgErr CloseFileRefNum(int32 refnum) {
    return MgErr(FCloseRefNum(refnum));
}
MgErr UseFileRefNum(int32 refnum, File* fd, void** use) {
    auto* u = new (std::nothrow) FileRefNumUse(FileRefNum(refnum));
    if (!u) return kMgErrMemFull;
    if (!*u) {
        const MgErr err = u->Error();
        delete u;
        return err;
    }
    *fd = u->FD();
    *use = u;
    return kMgErrNone;
}
void EndFileRefNumUse(void* use) {
    delete static_cast<FileRefNumUse*>(use);
}
constexpr QxTextFileSeams kTextFiles{&IsFileRefNum, &OpenFileRefNum, &CloseFileRefNum};
// The external-code table's waveform conversions: the publishing side's.
constexpr CIntKQCOMSeams kKQCOM{&BldDllConvertQXDataToKQCOM, &BldDllConvertKQCOMToQXData};

constexpr ByteStreamSeams kByteStreamRefNums{&UseFileRefNum, &EndFileRefNumUse};

} // namespace

void AppInstallCIntKQCOMSeams() {
    gCIntKQCOMSeams.Install(&kKQCOM);
}
void AppRemoveCIntKQCOMSeams() {
    gCIntKQCOMSeams.Remove();
}

void AppInstallCIntSessionSeams() {
    gCIntSessionSeams.Install(&kSessions);
}
void AppRemoveCIntSessionSeams() {
    gCIntSessionSeams.Remove();
}

void AppInstallRefObjSessionSeams() {
    gRefObjSessionSeams.Install(&kAttachedSessions);
}
void AppRemoveRefObjSessionSeams() {
    gRefObjSessionSeams.Remove();
}

void AppInstallArchiveSeams() {
    if (!gCleanupLock && ThMutexCreate(&gCleanupLock, "ArchiveCleanupSlots") != kMgErrNone) gCleanupLock = nullptr;
    gArchiveSeams.Install(&kArchive);
}
void AppRemoveArchiveSeams() {
    gArchiveSeams.Remove();
    // Registered pairs stay valid for cleanups still to run; only the lock goes.
    if (gCleanupLock) ThMutexDestroy(gCleanupLock);
    gCleanupLock = nullptr;
}

void AppInstallSpecialDirSeams() {
    gSpecialDirSeams.Install(&kSpecialDirs);
}
void AppRemoveSpecialDirSeams() {
    gSpecialDirSeams.Remove();
}

void AppInstallTextFileSeams() {
    gTextFileSeams.Install(&kTextFiles);
}
void AppRemoveTextFileSeams() {
    gTextFileSeams.Remove();
}

void AppInstallByteStreamSeams() {
    gByteStreamSeams.Install(&kByteStreamRefNums);
}
void AppRemoveByteStreamSeams() {
    gByteStreamSeams.Remove();
}
