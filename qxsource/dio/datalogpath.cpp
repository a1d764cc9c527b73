// The check of a VI's front-panel datalog path before the panel logs to it:
// a path whose folder exists (and, for a new file, that names no file yet)
// is kept; otherwise the file dialog may ask for another, which on this
// target is always cancelled. No state of its own.

#include "qxsource/dio/datalogpath.h"

#include "mgsource/dbgtools.h"
#include "qxapi/compat.h"
#include "qxapi/files.h"
#include "qxapi/resource.h"
#include "qxapi/sprintf.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/appresfile.h"

namespace {

constexpr int32 kDatalogStrings = 701;
constexpr uInt32 kDatalogModMask = 0x10001000;

struct OwnedPath {
    Path p = FEmptyPath(nullptr);
    ~OwnedPath() {
        if (p) FDisposePath(p);
    }
};

bool ListString(int32 index, uChar* out) {
    out[0] = 0;
    const MCCookie rf = AppResFile();
    return rf && RGetIndString(rf, out, kDatalogStrings, index) == kMgErrNone;
}

// Whether the path is kept as it is: a path whose folder exists and, for a
// new file, that names nothing yet.
bool Acceptable(Path path, bool newFile) {
    if (!FIsAPath(path)) return false;
    OwnedPath folder;
    if (!folder.p || FDirName(path, folder.p) != kMgErrNone || FExists(folder.p) != 2) return false;
    return !newFile || !FExists(path);
}

// A chosen existing file that is a folder or not of the datalog file type
// is replaced only when the user confirms it.
MgErr ConfirmChosen(Path chosen) {
    FileInfoRecord info{};
    if (FGetInfo(chosen, &info) != kMgErrNone) return kMgErrNone; // nothing there yet
    if (!info.folder && info.type == FourCC("QXDL")) return kMgErrNone;
    uChar question[256];
    if (!ListString(11, question)) return kMgErrExists;
    return TwoButtonAlert(53, int32(uintptr_t(question)), 0, 0, 1, 0, 0) ? kMgErrNone : kMgErrExists;
}

MgErr Check(Path* holder, VIRec* vi, ConstPStr viName, bool keepFolder, bool newFile, bool extraDialogBit,
            bool dialogAllowed) {
    if (!holder) return kMgErrArg;
    if (!keepFolder && Acceptable(*holder, newFile)) return kMgErrNone;
    if (!dialogAllowed) return kMgErrNotFound;
    uChar format[256], prompt[256];
    prompt[0] = 0;
    if (ListString(6, format)) PPrintfp(prompt, format, viName ? viName : reinterpret_cast<ConstPStr>(""));
    const int32 flags = (newFile ? 330 : 74) | (extraDialogBit ? 0x400 : 0);
    OwnedPath chosen;
    if (!chosen.p) return kMgErrMemFull;
    Path start = *holder && FIsAPath(*holder) ? *holder : nullptr;
    if (MgErr err = PlatformFileDialog(flags, prompt, start, chosen.p)) return err;
    if (MgErr err = ConfirmChosen(chosen.p)) return err;
    if (!*holder) *holder = FEmptyPath(nullptr);
    if (!*holder) return kMgErrMemFull;
    if (MgErr err = FPathCpy(*holder, chosen.p)) return err;
    if (vi) RTDocModTrace(vi, holder, kDatalogModMask);
    return kMgErrNone;
}

} // namespace

MgErr CheckDatalogPathOf(Path* holder, VIRec* vi, ConstPStr viName, int32 keepFolder, int32 newFile,
                         int32 extraDialogBit, int32 dialogAllowed) {
    const MgErr err = Check(holder, vi, viName, keepFolder != 0, newFile != 0, extraDialogBit != 0, dialogAllowed != 0);
    if (err) DPrintf("Error %ld in CheckDatalogPath.", long(err));
    return err;
}

MgErr CheckDatalogPath(VIRec* vi, int32 keepFolder, int32 newFile, int32 extraDialogBit, int32 dialogAllowed) {
    // VI objects keep no front-panel datalog path holder yet.
    return CheckDatalogPathOf(nullptr, vi, nullptr, keepFolder, newFile, extraDialogBit, dialogAllowed);
}
