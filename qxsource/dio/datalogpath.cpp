// The check of a VI's front-panel datalog path before the panel logs to it:
// a path whose folder exists (and, for a new file, that names no file yet)
// is kept; otherwise the file dialog may ask for another, which on this
// target is always cancelled. No state of its own.

#include "qxsource/dio/datalogpath.h"

#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/compat.h"
#include "qxapi/files.h"
#include "qxapi/resource.h"
#include "qxapi/sprintf.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/appresfile.h"

namespace {

constexpr int32 kDatalogStrings = 701;
constexpr uInt32 kDatalogModMask = 0x10001000;

struct OwnedPath {
    Path p = FEmptyPath(nullptr);
    ~OwnedPath() {
        if (p) FDestroyPath(&p);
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
    // The VI's datalog path is kept with the VI Server's state of the VI
    // (flattened, empty for none), where the VI's properties set it.
    ThMutex lock = vi ? VIServerListLock() : nullptr;
    bool held = false;
    std::vector<uChar> flat;
    if (lock) {
        ThMutexLock hold(lock);
        if (VIServerVIState* st = VIServerStateOf(vi, false)) {
            held = true;
            try {
                flat = st->props.autoLogPath;
            } catch (...) {
                return kMgErrMemFull;
            }
        }
    }
    if (!held) return CheckDatalogPathOf(nullptr, vi, nullptr, keepFolder, newFile, extraDialogBit, dialogAllowed);
    OwnedPath holder;
    if (!flat.empty()) {
        if (holder.p) FDestroyPath(&holder.p);
        holder.p = nullptr;
        if (FUnFlattenPath(flat.data(), &holder.p) <= 0 || !holder.p) return kMgErrMemFull;
    }
    if (!holder.p) return kMgErrMemFull;
    const MgErr err =
        CheckDatalogPathOf(&holder.p, vi, VIServerVIName(vi), keepFolder, newFile, extraDialogBit, dialogAllowed);
    if (err) return err;
    // A chosen path replaces the VI's.
    const int32 n = FFlattenPath(holder.p, nullptr);
    if (n <= 0) return kMgErrNone;
    std::vector<uChar> now;
    try {
        now.resize(size_t(n));
    } catch (...) {
        return kMgErrMemFull;
    }
    FFlattenPath(holder.p, now.data());
    if (now == flat) return kMgErrNone;
    ThMutexLock hold(lock);
    VIServerVIState* st = VIServerStateOf(vi, true);
    if (!st) return kMgErrMemFull;
    st->props.autoLogPath.swap(now);
    return kMgErrNone;
}
