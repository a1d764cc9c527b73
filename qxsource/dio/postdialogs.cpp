// The dialogs that clumps have run on the main thread through a posting:
// the file dialog (used as is, or only when no path is given), the one- and
// two-button messages and the question whether to convert an old datalog
// file. A dialog goes to a remote front panel when one observes the waiting
// clump's VI or a caller (the remote-dialog seam); otherwise to the
// platform, which on this target cancels every file dialog (43) and hands
// alerts to the host. Every write into a block after the dialog is guarded by
// the record's target check: the clump may have been reset meanwhile. No
// state of its own.

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "qxapi/archive.h"
#include "qxapi/compat.h"
#include "qxapi/config.h"
#include "qxapi/files.h"
#include "qxapi/paths.h"
#include "qxapi/resource.h"
#include "qxapi/sprintf.h"
#include "qxsource/base/protocolstubs.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/vi/appresfile.h"

namespace {

// Byte offsets of the file dialog's block (packed after the header).
constexpr int32 kFDStart = 16;
constexpr int32 kFDResult = 20;
constexpr int32 kFDMode = 52;      // int16 selection mode
constexpr int32 kFDExists = 54;    // byte, out
constexpr int32 kFDError = 55;     // int32, out
constexpr int32 kFDTableFlag = 59; // byte
constexpr int32 kFDType = 60;      // int32 dialog type
constexpr int32 kFDBlockSize = 64;
static_assert(kFDType + 4 == kFDBlockSize);

// Message blocks: word 4 the remote panel's asynchronous reference, then
// the kind's words.
constexpr int32 kMsgText = 20;
constexpr int32 kMsgButton1 = 24;
constexpr int32 kMsgButton2 = 28;
constexpr int32 kMsgAnswer = 32; // kind 2: pointer to the Boolean answer
constexpr int32 kConvName = 20;
constexpr int32 kConvWhich = 24;
constexpr int32 kConvAnswer = 28;

constexpr int32 kAlertLongString = 48;
constexpr int32 kAlertPString = 53;
constexpr int32 kConvertStrings = 701;

template <class T> T Get(const void* block, int32 at) {
    T v;
    std::memcpy(&v, static_cast<const uInt8*>(block) + at, sizeof v);
    return v;
}

template <class T> void Put(void* block, int32 at, T v) {
    std::memcpy(static_cast<uInt8*>(block) + at, &v, sizeof v);
}

PostedProcRecHandle RecOf(const void* block) {
    return Get<PostedProcRecHandle>(block, offsetof(PostedProcBlockHeader, rec));
}

// Whether the clump still waits for this block (a block posted without a
// record, as a direct call makes, always counts as waited for).
bool StillWaited(const void* block) {
    PostedProcRecHandle rec = RecOf(block);
    return !rec || PostedProcTargetValid(rec);
}

QE* WaiterOf(const void* block) {
    return Get<QE*>(block, offsetof(PostedProcBlockHeader, qe));
}

// A long string as a short string (cut at 255 bytes); false for none.
bool ToPStr(LStrHandle s, uChar* out) {
    out[0] = 0;
    if (!s || !*s) return false;
    const int32 n = (*s)->cnt < 0 ? 0 : (*s)->cnt > 255 ? 255 : (*s)->cnt;
    out[0] = uChar(n);
    std::memcpy(out + 1, (*s)->str, size_t(n));
    return true;
}

// The dialog flags of a file dialog.
int32 FileDialogFlags(bool tableFlags, int16 selectionMode, int32 dialogType) {
    static const int32 kByMode[10] = {0x168, 0xEA, 0x6A, 0x150, 0xD2, 0x52, 0x149, 0xCF, 0x4F, 0x7B};
    if (tableFlags) return kByMode[selectionMode] | 0x400;
    return dialogType == 0 ? 0x548 : dialogType == 2 ? 0x4C8 : 0x448;
}

// The result path variable of a file dialog block, made when it is null.
Path ResultPath(void* block) {
    Path p = Get<Path>(block, kFDResult);
    if (!p) {
        p = FNotAPath(nullptr);
        Put(block, kFDResult, p);
    }
    return p;
}

// Whether a chosen path names an existing file, or an entry of the VI
// library archive its folder is.
bool ChosenExists(Path chosen) {
    if (FExists(chosen)) return true;
    Path folder = FEmptyPath(nullptr);
    uChar name[256] = {};
    bool in = false;
    if (folder && FDirName(chosen, folder) == kMgErrNone && FNamePtr(chosen, name) == kMgErrNone) {
        uInt32 type = 0;
        in = FExists(folder) == 1 && FileInArchive(folder, name, &type) == kMgErrNone;
    }
    if (folder) FDestroyPath(&folder);
    return in;
}

// String index of the application resource file's list 701.
bool ConvertString(int32 index, uChar* out) {
    out[0] = 0;
    const MCCookie rf = AppResFile();
    return rf && RGetIndString(rf, out, kConvertStrings, index) == kMgErrNone;
}

} // namespace

MgErr PlatformFileDialog(int32 /*flags*/, ConstPStr /*prompt*/, Path /*start*/, Path /*chosen*/) {
    return FileDialogStub();
}

int32 FileDialogProc(void* block) {
    if (!block) return 0;
    if (PostedDialogIsRemote(WaiterOf(block))) {
        Put<int32>(block, kFDError, kMgErrCancelled);
        return 0;
    }
    Path result = ResultPath(block);
    if (result) FNotAPath(result);
    Put<uInt8>(block, kFDExists, 0);
    Put<int32>(block, kFDError, kMgErrNone);
    const int16 mode = Get<int16>(block, kFDMode);
    const Path start = Get<Path>(block, kFDStart);
    if (mode < 0 || mode > 9 || (start && !FIsAPathOrNotAPath(start)) || !result) {
        Put<int32>(block, kFDError, result ? kMgErrArg : kMgErrMemFull);
        return 0;
    }
    const int32 flags = FileDialogFlags(Get<uInt8>(block, kFDTableFlag) != 0, mode, Get<int32>(block, kFDType));
    Path chosen = FEmptyPath(nullptr);
    const MgErr err = chosen ? PlatformFileDialog(flags, nullptr, start, chosen) : kMgErrMemFull;
    if (StillWaited(block)) {
        Put<int32>(block, kFDError, err);
        if (!err) {
            FPathCpy(result, chosen);
            Put<uInt8>(block, kFDExists, ChosenExists(chosen) ? 1 : 0);
        }
    }
    if (chosen) FDestroyPath(&chosen);
    return 0;
}

int32 FileDialogOrPathProc(void* block) {
    if (!block) return 0;
    const Path start = Get<Path>(block, kFDStart);
    if (!start || !FIsAPath(start)) {
        if (Path result = ResultPath(block)) FNotAPath(result);
        return FileDialogProc(block);
    }
    if (Get<int32>(block, kFDType) == 2 && FExists(start)) {
        Put<int32>(block, kFDError, kMgErrCancelled);
        return 0;
    }
    Path result = ResultPath(block);
    const MgErr err = result ? FPathCpy(result, start) : kMgErrMemFull;
    Put<int32>(block, kFDError, err);
    return 0;
}

int32 OneButtonDialogProc(void* block) {
    if (!block) return 0;
    if (PostedDialogIsRemote(WaiterOf(block))) return PostedDialogStartRemote(1, block, WaiterOf(block));
    uChar button[256];
    const bool hasButton = ToPStr(Get<LStrHandle>(block, kMsgButton1), button);
    OneButtonAlert(kAlertLongString, int32(uintptr_t(Get<LStrHandle>(block, kMsgText))),
                   hasButton ? int32(uintptr_t(button)) : 0, 0, 0);
    return 0;
}

int32 TwoButtonDialogProc(void* block) {
    if (!block) return 0;
    if (PostedDialogIsRemote(WaiterOf(block))) return PostedDialogStartRemote(2, block, WaiterOf(block));
    uChar first[256], second[256];
    ToPStr(Get<LStrHandle>(block, kMsgButton1), first);
    ToPStr(Get<LStrHandle>(block, kMsgButton2), second);
    const int32 answer = TwoButtonAlert(kAlertLongString, int32(uintptr_t(Get<LStrHandle>(block, kMsgText))),
                                        int32(uintptr_t(first)), int32(uintptr_t(second)), 1, 0, 0);
    auto* out = Get<uInt8*>(block, kMsgAnswer);
    if (out && StillWaited(block)) *out = answer ? 1 : 0;
    return 0;
}

int32 DatalogConvertPromptProc(void* block) {
    if (!block) return 0;
    const int32 which = Get<int32>(block, kConvWhich);
    if (which != 0) {
        DWarn("unknown dialog %d", int(which));
        return 0;
    }
    uChar format[256], button[256];
    int32 answer = 0;
    if (ConvertString(8, format) && ConvertString(12, button)) {
        int32 silent = 0;
        if (CfgRead(kCfgBool, "silentDatalogConvert", &silent) == kMgErrNone && silent) {
            answer = silent;
        } else if (PostedDialogIsRemote(WaiterOf(block))) {
            return PostedDialogStartRemote(8, block, WaiterOf(block));
        } else {
            uChar name[256], message[256];
            ToPStr(Get<LStrHandle>(block, kConvName), name);
            PPrintfp(message, format, name);
            answer = TwoButtonAlert(kAlertPString, int32(uintptr_t(message)), int32(uintptr_t(button)), 0, 1, 0, 0);
        }
    }
    if (StillWaited(block)) Put<int32>(block, kConvAnswer, answer);
    return 0;
}

bool PostedDialogTextsOf(int32 kind, const void* block, PostedDialogTexts* out) {
    if (!block || !out) return false;
    out->message[0] = out->button1[0] = out->button2[0] = 0;
    out->longText = nullptr;
    switch (kind) {
    case 1:
    case 2:
        out->longText = Get<LStrHandle>(block, kMsgText);
        ToPStr(out->longText, out->message);
        ToPStr(Get<LStrHandle>(block, kMsgButton1), out->button1);
        if (kind == 2) ToPStr(Get<LStrHandle>(block, kMsgButton2), out->button2);
        return true;
    case 8: {
        uChar format[256], name[256];
        if (!ConvertString(8, format) || !ConvertString(12, out->button1)) return false;
        ToPStr(Get<LStrHandle>(block, kConvName), name);
        PPrintfp(out->message, format, name);
        return true;
    }
    default:
        return false;
    }
}

void PostedDialogStoreAnswer(int32 kind, void* block, int32 answer) {
    if (!block) return;
    if (kind == 2) {
        if (auto* out = Get<uInt8*>(block, kMsgAnswer)) *out = answer ? 1 : 0;
    } else if (kind == 8) {
        Put<int32>(block, kConvAnswer, answer);
    }
}
