// The error dialog of a VI that stopped with an error (errordialog.h).
//
// Owns nothing. Calls the VI list, the execution states and CallInstrument,
// the dialog folder and the application's error-dialog settings. Main
// thread only.
#include "qxsource/exec/errordialog.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxdata/td.h"
#include "qxsource/base/path.h"
#include "qxsource/exec/callinstr.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/targetexec.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr int32 kWalkMax = 1000000;
constexpr int32 kCallChainLimit = 64;

// The data space among those of the VIs in memory (main data space and
// parallel clones) that holds the element word, or null: the element may
// have gone since the message was posted.
QXDataSpaceHeader* DataSpaceHolding(int32 word) {
    const auto* qe = reinterpret_cast<const QE*>(uintptr_t(uInt32(word)));
    int32 guard = 0;
    QXCloneLock clones; // the clone chains, then the list (lock order)
    QXVIListHold hold;
    for (VIRec* vi = VIListHead(); vi && guard < kWalkMax; vi = vi->nextVI, ++guard) {
        UHandle dsh = vi->mainDS;
        for (int32 n = 0; dsh && n < kWalkMax; ++n) {
            QXDataSpaceHeader* ds = DSHeader(dsh);
            if (!ds) break;
            if (qe == DSElement1(ds) || qe == DSEntryQE(ds)) return ds;
            const QE* table = DSB(ds)->elemTable;
            const int32 count = DSB(ds)->elemCount;
            if (table && count > 0 && qe >= table && qe < table + count) return ds;
            dsh = reinterpret_cast<UHandle>(uintptr_t(ds->nextClone));
        }
    }
    return nullptr;
}

std::string VINameOf(VIRec* vi) {
    const uChar* n = vi && vi->linkerName ? vi->linkerName->text : nullptr;
    return n && n[0] ? std::string(reinterpret_cast<const char*>(n + 1), n[0]) : std::string("(untitled)");
}

PStr PStrFrom(const char* text, uChar out[256]) {
    out[0] = uChar(std::min<size_t>(std::strlen(text), 255));
    std::memcpy(out + 1, text, out[0]);
    return out;
}

// A one-word descriptor of a plain value, and the unbounded string's.
struct SmallTD {
    uChar bytes[8];
    SmallTD(uInt8 code, int32 size) : bytes{} {
        TDPutU16(bytes, uInt16(size));
        bytes[2] = code;
        if (size == 8) TDPutI32(bytes + 4, -1);
    }
    const TD* td() const { return TDAt(bytes); }
};

// The configured error dialog VI: its reply (0 go on, 1 abort, 2 pause) and
// whether it asks for the standard dialog.
int32 CallErrorDialogVI(QXDataSpaceHeader* ds, int32 error, bool* standard) {
    std::string chain;
    int32 depth = 0;
    for (QXDataSpaceHeader* d = ds; d && depth < kCallChainLimit; ++depth) {
        if (depth) chain += ", ";
        chain += VINameOf(DSVI(d));
        QE* owner = DSEntry(d)->owner;
        d = owner ? owner->ds : nullptr;
    }
    const std::string instr = VINameOf(DSVI(ds));
    LStrHandle chainH = nullptr, instrH = nullptr, locH = nullptr;
    auto str = [](const std::string& t, LStrHandle* h) {
        UHandle u = DSNewHandle(int32(4 + t.size()));
        if (!u) return true;
        TDPutI32(*u, int32(t.size()));
        if (!t.empty()) std::memcpy(*u + 4, t.data(), t.size());
        *h = reinterpret_cast<LStrHandle>(u);
        return false;
    };
    int32 reply = 0;
    uInt8 showStandard = 1, showDebugBtn = 0;
    const SmallTD i32(kTDI32, 4), boolean(kTDBoolean, 4), string(kTDString, 8);
    uChar n[9][256];
    MgErr err = str(chain, &chainH) || str(instr, &instrH) || str(std::string(), &locH) ? kMgErrMemFull : kMgErrNone;
    if (!err) {
        CallInstrumentParam params[] = {
            {PStrFrom("error code", n[0]), i32.td(), &error},
            {PStrFrom("callChainDepth", n[1]), i32.td(), &depth},
            {PStrFrom("errorLocationString", n[2]), string.td(), &locH},
            {PStrFrom("instrName", n[3]), string.td(), &instrH},
            {PStrFrom("callChain", n[4]), string.td(), &chainH},
            {PStrFrom("showDebugBtn", n[5]), boolean.td(), &showDebugBtn},
            {PStrFrom("reply", n[6]), i32.td(), &reply},
            {PStrFrom("showStandardDialog", n[7]), boolean.td(), &showStandard},
        };
        err = CallInstrument(AppErrorDialogVI(), 0, 6, 2, params);
    }
    for (LStrHandle h : {chainH, instrH, locH})
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    if (err) {
        DWarn("the error dialog VI could not be called (error %ld)", long(err));
        *standard = true;
        return 0;
    }
    *standard = showStandard != 0;
    return reply;
}

// The standard error dialog from the dialog folder: 1 abort (its stop
// answer), 2 pause, 0 go on; 0 when it cannot be found or called.
int32 CallStandardDialog() {
    Path dialog = nullptr;
    uChar name[256];
    if (FGetDialogVIPath(&dialog, PStrFrom("Error Dialog.vi", name)) != kMgErrNone || !dialog) return 0;
    const SmallTD i32(kTDI32, 4);
    int32 type = 1, answer = 0;
    uChar n[2][256];
    CallInstrumentParam params[] = {
        {PStrFrom("type of dialog (OK msg:1)", n[0]), i32.td(), &type},
        {PStrFrom("stop event propagated", n[1]), i32.td(), &answer},
    };
    const MgErr err = CallInstrument(dialog, 0, 1, 1, params);
    FDestroyPath(&dialog);
    if (err) return 0;
    return answer == 4 ? 1 : answer ? 2 : 0;
}

} // namespace

void VIErrorDialog(int32 element, int32 error, int32, int32, int32) {
    QXDataSpaceHeader* ds = DataSpaceHolding(element);
    if (!ds) {
        DPrintf("internal message 42: element 0x%lx no longer exists", (unsigned long)uInt32(element));
        return;
    }
    QE* qe = reinterpret_cast<QE*>(uintptr_t(uInt32(element)));
    if (qe->state == kQEStarted) return; // it waits for nothing further
    bool standard = true;
    int32 answer = AppErrorDialogVI() ? CallErrorDialogVI(ds, error, &standard) : 0;
    if (!AppNoDialogs() && standard && answer == 0) answer = CallStandardDialog();
    VIRec* vi = DSVI(ds);
    if (answer == 1)
        TargetExecAbort(vi);
    else if (answer == 2)
        SetVIPaused(vi);
    ScheduleQE(qe);
}