// Preparation of compiled code resources (the copies in executable memory
// that vi/codeblock.cpp makes and frees): the checks of the CodeEntry header, the CodeEnd trailer and the patch list,
// the binding of call sites to GenCodeCallbackTable, relocation, and sealing.
//
// Calls the code blocks' registry (vi/codeblock.cpp), the platform's
// executable memory (written while writable, then read+execute), the
// callback-table registry for routine addresses and the options record's
// error flags, the debug reports and the alert stub.
//
// Invariants:
//  1. A block is either writable and not runnable, or sealed read+execute
//     and runnable; never writable and executable at once.
//  2. Nothing in a block is written before the whole resource has passed
//     its checks: a bad record leaves every byte as it was (the patch list
//     is walked three times: measure, check, apply; the last cannot fail).
//  3. The apply walk never writes inside the header's first 32 bytes other
//     than its engine words, the trailer's fields or the patch list's bytes
//     except relocation bases, so the list it reads is the list that was
//     checked.
//
// Locking: none of its own. A block's bytes are written only by the thread
// that prepares it, normally the loader on the main thread.
#include "qxdata/codeiface.h"
#include "qxsource/exec/codeprepseams.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "platform/execmem.h"
#include "qxapi/compat.h"
#include "qxapi/sprintf.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/vi/codeblock.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr uInt32 kHeaderSize = sizeof(QXCodeEntryHeader);
constexpr uInt32 kTrailerSize = sizeof(QXCodeEndTrailer);

uInt32 Get32(const uChar* p) {
    uInt32 v;
    std::memcpy(&v, p, 4);
    return v;
}
uInt16 Get16(const uChar* p) {
    uInt16 v;
    std::memcpy(&v, p, 2);
    return v;
}
void Put32(uChar* p, uInt32 v) {
    std::memcpy(p, &v, 4);
}
uInt32 AddressOf(const void* p) {
    return uInt32(reinterpret_cast<uintptr_t>(p));
}

// Set at start-up or by tests; read by whichever thread prepares code.
std::atomic<bool> gAlertsSuppressed{false};

// A patch failure: the message as a short string, logged, shown as a
// compiler-error alert unless alerts are suppressed, and noted in the
// options record's error flags.
void ReportPatchFailure(const char* format, long value) {
    uChar msg[256];
    PPrintf(msg, format, value);
    DPrintf("%p", static_cast<void*>(msg));
    uChar alert[256];
    PPrintf(alert, "Compiler error.  Report this problem to Kelquin Tech Support.\\n\\n%p", msg);
    if (!gAlertsSuppressed.load()) gCodePatchSeams.Now().alert(alert);
    GenCodeSetErrorFlags(GenCodeOptionsRec().errorFlags | kGenCodePatchErrorFlag);
}

// Byte ranges of a block that patched words must stay clear of.
struct Limits {
    uInt32 length = 0;
    uInt32 trailerStart = 0, trailerEnd = 0; // empty when the trailer is not written
    uInt32 listStart = 0, listEnd = 0;       // the patch list, once measured
};

bool Overlaps(uint64_t at, uint64_t end, uInt32 lo, uInt32 hi) {
    return lo < hi && at < hi && lo < end;
}

// Whether the 4-byte word at offset may be written: inside the block, after
// the header, clear of the trailer and of the patch list.
bool WordAllowed(uint64_t offset, const Limits& lim) {
    const uint64_t end = offset + 4;
    return offset >= kHeaderSize && end <= lim.length && !Overlaps(offset, end, lim.trailerStart, lim.trailerEnd) &&
           !Overlaps(offset, end, lim.listStart, lim.listEnd);
}

enum class Walk { kMeasure, kCheck, kApply };

// One walk over the patch list at lim.listStart. kMeasure checks the
// records' own extent and answers the list's end; kCheck reports every bad
// record and answers how many there were; kApply writes (only after both).
// -1 when the list runs past the block (kMeasure only).
int32 WalkPatchList(uChar* code, const Limits& lim, Walk mode, uInt32* endOut) {
    const uInt32 length = lim.length;
    const uInt32 address = AddressOf(code);
    uInt32 at = lim.listStart;
    int32 failures = 0;
    // Every record moves on by at least 8 bytes, so the walk ends within
    // length / 8 steps.
    for (;;) {
        if (length - at < uInt32(kQXCodePatchRecordSize)) break;
        const uInt32 first = Get32(code + at);
        const uInt32 second = Get32(code + at + 4);
        if (first == 0) {
            if (endOut) *endOut = at + kQXCodePatchRecordSize;
            return failures;
        }
        if (second != kQXCodeRelocMark) {
            const auto index = int32(second);
            if (mode == Walk::kCheck) {
                bool bad = false;
                if (!WordAllowed(first, lim)) {
                    ReportPatchFailure("qxrt patch out of range: ofst=0x%lx", long(first));
                    bad = true;
                }
                if (index < 0 || index >= kGenCodeSlotCount) {
                    ReportPatchFailure("qxrt index out of range: idx=%ld", long(index));
                    bad = true;
                }
                failures += bad ? 1 : 0;
            } else if (mode == Walk::kApply) {
                const uInt32 routine = AddressOf(reinterpret_cast<const void*>(GenCodeRoutineAt(index)));
                // A move of an immediate into a register takes the address
                // itself; a call or jump takes the displacement from the
                // instruction's end.
                const bool move = (code[first - 1] & 0xF8) == 0xB8;
                Put32(code + first, move ? routine : routine - (address + first + 4));
            }
            at += kQXCodePatchRecordSize;
            continue;
        }
        // A relocation block.
        const uInt32 words = at + kQXCodePatchRecordSize;
        if (length - words < 2) break;
        const uInt16 groups = Get16(code + words);
        uInt32 p = words + 2;
        const uInt32 delta = address - (first == kQXCodeRelocNeverBase ? 0 : first);
        bool fits = true;
        for (uInt32 g = 0; g < groups; ++g) {
            if (length - p < 2) {
                fits = false;
                break;
            }
            const uInt16 count = Get16(code + p);
            p += 2;
            if ((length - p) / 2 < count) {
                fits = false;
                break;
            }
            for (uInt32 k = 0; k < count; ++k) {
                const uint64_t word = uint64_t(g) * kQXCodeRelocPageSize + Get16(code + p + 2 * k);
                if (mode == Walk::kCheck && !WordAllowed(word, lim)) {
                    ReportPatchFailure("qxrt relocation out of range: ofst=0x%lx", long(word));
                    ++failures;
                } else if (mode == Walk::kApply) {
                    Put32(code + word, Get32(code + word) + delta);
                }
            }
            p += 2 * count;
        }
        if (!fits) break;
        const uInt32 padded = ((p - words) + 7) & ~uInt32(7);
        if (length - words < padded) break;
        // The block now sits at this address: a later pass relocates from here.
        if (mode == Walk::kApply) Put32(code + at, address);
        at = words + padded;
    }
    if (mode == Walk::kMeasure) ReportPatchFailure("qxrt patch list runs past the code: ofst=0x%lx", long(at));
    return -1;
}

// Measures and checks the list; true when it may be applied.
bool CheckPatchList(uChar* code, Limits& lim) {
    uInt32 end = 0;
    if (WalkPatchList(code, lim, Walk::kMeasure, &end) < 0) return false;
    lim.listEnd = end;
    if (Overlaps(lim.listStart, lim.listEnd, lim.trailerStart, lim.trailerEnd)) {
        ReportPatchFailure("qxrt patch list overlaps CodeEnd: ofst=0x%lx", long(lim.listStart));
        return false;
    }
    return WalkPatchList(code, lim, Walk::kCheck, nullptr) == 0;
}

MgErr RefuseCode(VIRec* vi) {
    if (vi) QXFlagWordSet(&vi->viFlags, kQXVIFlagsCompileBad);
    return kMgErrCorrupt;
}

} // namespace

MgErr PrepareCodeResource(UHandle code, const QXCodeLoaderRecord* loaderRecord) {
    CodeBlockRec* r = CodeBlockRecordOf(code);
    if (!r) return kMgErrArg;
    uChar* block = r->code;
    VIRec* vi = loaderRecord ? loaderRecord->vi : nullptr;
    if (r->runnable) { // prepared before: open it for writing again
        if (!pl::ExecUnseal(block)) return kMgErrGeneric;
        r->runnable = false;
    }
    Limits lim;
    lim.length = uInt32(r->size);
    QXCodeEntryHeader h;
    std::memcpy(&h, block, kHeaderSize);

    const bool newHeader = h.verifier == kQXCodeVerifier;
    bool trailerKnown = false;
    if (newHeader) {
        if (h.codeEnd < kHeaderSize || uint64_t(h.codeEnd) + kTrailerSize > lim.length) {
            ReportPatchFailure("qxrt CodeEnd out of range: ofst=0x%lx", long(h.codeEnd));
            return RefuseCode(vi);
        }
        QXCodeEndTrailer t;
        std::memcpy(&t, block + h.codeEnd, kTrailerSize);
        if (t.verifier == kQXCodeEndVerifier) {
            trailerKnown = true;
            lim.trailerStart = h.codeEnd;
            lim.trailerEnd = h.codeEnd + kTrailerSize;
            if (t.backOffset != h.codeEnd) DPrintf("CodeEnd does not look right!");
        } else {
            DPrintf("CodeEnd has wrong verifier");
        }
    } else {
        DPrintf("CodeEntry has wrong verifirer");
    }
    // InitCodePtrs is entered once the block runs: it must lie in the code.
    const uInt32 codeLimit = trailerKnown ? h.codeEnd : lim.length;
    if (h.initCodePtrs < kHeaderSize || h.initCodePtrs >= codeLimit) {
        ReportPatchFailure("qxrt InitCodePtrs out of range: ofst=0x%lx", long(h.initCodePtrs));
        return RefuseCode(vi);
    }

    const bool compileBad = vi && (vi->viFlags & kVIFlagBrokenCode);
    if (h.patchList != 0 && !compileBad) {
        if (h.patchList < kHeaderSize || h.patchList >= lim.length) {
            ReportPatchFailure("qxrt patch list out of range: ofst=0x%lx", long(h.patchList));
            return RefuseCode(vi);
        }
        lim.listStart = h.patchList;
        if (!CheckPatchList(block, lim)) return RefuseCode(vi);
    }

    // Everything checked: bind.
    GenCodeRoutineAt(0); // the table is filled and its sentinel set before its address is handed out
    const uInt32 viWord = AddressOf(vi);
    Put32(block + offsetof(QXCodeEntryHeader, self), AddressOf(block));
    if (newHeader) Put32(block + offsetof(QXCodeEntryHeader, vi), viWord);
    if (trailerKnown) {
        uChar* t = block + h.codeEnd;
        Put32(t + offsetof(QXCodeEndTrailer, vi), viWord);
        Put32(t + offsetof(QXCodeEndTrailer, callbackTable), AddressOf(GenCodeCallbackTable));
        Put32(t + offsetof(QXCodeEndTrailer, companion), loaderRecord ? loaderRecord->companion : 0);
    }
    // Code of a VI already marked compile-bad is never patched nor run.
    if (compileBad) return kMgErrNone;
    if (h.patchList != 0) WalkPatchList(block, lim, Walk::kApply, nullptr);
    if (!pl::ExecSeal(block)) {
        DWarn("code block could not be made executable");
        return kMgErrGeneric;
    }
    r->runnable = true;
    return kMgErrNone;
}

MgErr LoadCodeResource(const uChar* bytes, int32 size, const QXCodeLoaderRecord* loaderRecord, UHandle* codeOut) {
    UHandle code = nullptr;
    MgErr err = NewCodeBlock(bytes, size, &code);
    if (!err) err = PrepareCodeResource(code, loaderRecord);
    if (err) {
        DisposeCodeBlock(code);
        code = nullptr;
    }
    if (codeOut) *codeOut = code;
    return err;
}

bool PatchCodeCallbacks(const uChar* patchList, uChar* code, int32 length) {
    if (!code || length < int32(kHeaderSize)) return true;
    // Offset of the list in the block (wraps to a huge value when it lies before it).
    const uInt32 listOffset = AddressOf(patchList) - AddressOf(code);
    if (!patchList || listOffset < kHeaderSize || listOffset >= uInt32(length)) {
        ReportPatchFailure("qxrt patch list out of range: ofst=0x%lx", long(listOffset));
        return true;
    }
    Limits lim;
    lim.length = uInt32(length);
    lim.listStart = listOffset;
    if (!CheckPatchList(code, lim)) return true;
    WalkPatchList(code, lim, Walk::kApply, nullptr);
    return false;
}

void SetCodePatchAlertsSuppressed(bool suppressed) {
    gAlertsSuppressed.store(suppressed);
}

namespace {

void AlertPatchError(ConstPStr text) {
    WAlert(text, 1);
}

} // namespace

const CodePatchSeams kCodePatchSeamsLeast = {&AlertPatchError};
constinit QXSeam<CodePatchSeams> gCodePatchSeams{&kCodePatchSeamsLeast};
