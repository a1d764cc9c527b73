// CallInstrument: external code calls a VI by path with named parameters.
//
// The VI is reached through a VI reference reserved for calling; its proxy
// caller's parameter table receives the inputs (converted from the caller's
// types), the VI runs on the calling thread (VIEntryRunInApp) and the outputs
// are converted back. Whatever happens, the window style, VI property 504 and
// the reference are put back as they were before the call returns.
//
// Calls: the VI Server (references, properties 504 and 547; viserverseams.h), typed data
// (CopyDataConvert), the entry-point run. No lock of its own.
#include "qxsource/exec/callinstr.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/paths.h"
#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/panelseams.h"
#include "qxsource/exec/viep.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr int32 kPropRunMode = kExecVIPropRunMode;
constexpr int32 kPropConnPane = kExecVIPropConnPane;
constexpr uInt16 kTermIndicator = 0x100;
constexpr uInt32 kDirOut = 0x80000000u;
constexpr uInt32 kDirIn = 0x40000000u;

// Undoes what the call changed, on every path out.
struct Restore {
    int32 refnum = 0;
    VIRec* vi = nullptr;
    bool shownHere = false; // this call set the window flags' show bit
    bool propSet = false;
    int32 oldProp = 0;
    // The terminals' values in the proxy caller's data space: the copies of
    // the inputs and what the VI left in its outputs. That data space frees
    // no handle of its own, so what they hold is freed here after every
    // call, or each call would keep its inputs (a string, an array) for good.
    // Only values that lie in that data space are freed: a terminal linked
    // elsewhere holds what its owner frees.
    const TD* fn = nullptr;
    ParamTable* pt = nullptr;
    int32 nTerms = 0;
    ~Restore() {
        const ExecVIServerSeams& server = gExecVIServerSeams.Now();
        if (fn && pt) {
            // The values follow the table, each in a slot of its own size
            // (at least 8 bytes, on 8-byte bounds).
            const uChar* lo = reinterpret_cast<const uChar*>(pt);
            int64 span = int64(sizeof(ParamTable)) + int64(pt->count) * int64(sizeof(ParamEntry)) + 8;
            const TD* t = nTerms ? TDNthElt(fn, 0) : nullptr;
            for (int32 i = 0; i < nTerms; ++i, t = TDNextElt(t))
                span += (std::max<int64>(DataSize(t), 8) + 7) / 8 * 8;
            const uChar* hi = lo + span;
            t = nTerms ? TDNthElt(fn, 0) : nullptr;
            for (int32 i = 0; i < nTerms; ++i, t = TDNextElt(t)) {
                auto* v = static_cast<uChar*>(pt->entries[i].data);
                if (v && v >= lo && v + DataSize(t) <= hi) DeflateValue(t, v);
            }
        }
        if (propSet) server.setProperty(refnum, kPropRunMode, &oldProp);
        // Only the bit this call set is taken back: other threads change
        // other bits of the window flags meanwhile.
        if (shownHere && vi) QXFlagWordClear(&vi->windowFlags, 1);
        if (refnum) server.release(refnum);
    }
};

// Terminal index of name among the function type's terminals, or -1.
int32 FindTerminal(const TD* fn, ConstPStr name, uInt16* flags) {
    const int32 n = TDGetU16(fn->hdr + 4);
    const TD* t = n ? TDNthElt(fn, 0) : nullptr;
    for (int32 i = 0; i < n; ++i, t = TDNextElt(t)) {
        ConstPStr tn = TDHasName(t) ? TDName(t) : nullptr;
        if (tn && PStrCaseCmp(tn, name) == 0) {
            *flags = TDGetU16(fn->hdr + 8 + 2 * i);
            return i;
        }
    }
    return -1;
}

const TD* TerminalTD(const TD* fn, int32 index) {
    const TD* t = TDNthElt(fn, 0);
    for (int32 i = 0; i < index; ++i)
        t = TDNextElt(t);
    return t;
}

} // namespace

MgErr CallInstrument(Path viPath, Bool32 showPanel, int32 nInputs, int32 nOutputs, const CallInstrumentParam* params) {
    if (!viPath || nInputs < 0 || nOutputs < 0 || ((nInputs || nOutputs) && !params)) return kMgErrArg;
    uChar name[256] = {0};
    MgErr err = FNamePtr(viPath, name);
    if (err) return err;
    Restore undo;
    const ExecVIServerSeams& server = gExecVIServerSeams.Now();
    // Reserved for calling at open: the proxy caller's table is needed.
    if (FindVIOnList(name))
        err = server.openForCallByName(name, &undo.refnum);
    else
        err = server.openForCallByPath(viPath, &undo.refnum);
    if (err) return err;
    VIRec* vi = FindVIOnList(name);
    if (!vi) return kMgErrArg;
    undo.vi = vi;
    // The VI's front panel is loaded first (gExecPanelSeams).
    if ((err = gExecPanelSeams.Now().loadPanel(vi)) != kMgErrNone) return err;
    if (showPanel) undo.shownHere = !(QXFlagWordSet(&vi->windowFlags, 1) & 1);
    int32 mode = 0;
    if (server.getProperty(undo.refnum, kPropRunMode, &mode) == kMgErrNone && mode != 2) {
        int32 two = 2;
        if (server.setProperty(undo.refnum, kPropRunMode, &two) == kMgErrNone) {
            undo.oldProp = mode;
            undo.propSet = true;
        }
    }
    // The connector-pane type: the VI Server answers a pointer to the type
    // descriptor itself (a 32-bit word), else the VI's own pane is read.
    int32 paneWord = 0;
    const TD* fn = nullptr;
    if (server.getProperty(undo.refnum, kPropConnPane, &paneWord) == kMgErrNone && paneWord)
        fn = reinterpret_cast<const TD*>(uintptr_t(uInt32(paneWord)));
    else if (vi->connPane && *vi->connPane)
        fn = TDAt(*vi->connPane);
    if (!fn || TDCode(fn) != functionCode) return kMgErrArg;
    void* ptv = nullptr;
    UHandle pxDS = nullptr;
    err = server.getParamTable(undo.refnum, &ptv, &pxDS, true);
    if (err) return err;
    auto* pt = static_cast<ParamTable*>(ptv);
    if (!pt || !pxDS) return kMgErrArg;
    const int32 nTerms = TDGetU16(fn->hdr + 4);
    if (pt->count < nTerms) return kMgErrArg;
    undo.fn = fn;
    undo.pt = pt;
    undo.nTerms = nTerms;
    for (int32 i = 0; i < pt->count; ++i)
        pt->entries[i].word = kDirOut;
    for (int32 k = 0; k < nInputs + nOutputs; ++k) {
        const CallInstrumentParam& p = params[k];
        uInt16 flags = 0;
        const int32 idx = p.name ? FindTerminal(fn, p.name, &flags) : -1;
        if (idx < 0) {
            DPrintf("Call Instrument: Param %p not found", p.name);
            return kMgErrArg;
        }
        if (k < nInputs) {
            if (flags & kTermIndicator) {
                DPrintf("Call Instrument: Param %p is an indicator", p.name);
                return kMgErrArg;
            }
            if (p.value && p.td) {
                err = CopyDataConvert(p.td, TerminalTD(fn, idx), p.value, pt->entries[idx].data, 0);
                if (err) return err;
            }
        }
        pt->entries[idx].word = 0;
    }
    // Given terminals take their direction from the connector pane.
    for (int32 i = 0; i < nTerms; ++i) {
        if (pt->entries[i].word) continue;
        pt->entries[i].word = (TDGetU16(fn->hdr + 8 + 2 * i) & kTermIndicator) ? kDirOut : kDirIn;
    }
    err = VIEntryRunInApp(DSHeader(pxDS), nullptr, false);
    if (err) return err;
    for (int32 k = nInputs; k < nInputs + nOutputs; ++k) {
        const CallInstrumentParam& p = params[k];
        uInt16 flags = 0;
        const int32 idx = FindTerminal(fn, p.name, &flags);
        if (p.value && p.td) {
            err = CopyDataConvert(TerminalTD(fn, idx), p.td, pt->entries[idx].data, p.value, 0);
            if (err) return err;
        }
    }
    DPrintf("Call Instrument Finished");
    return kMgErrNone;
}
