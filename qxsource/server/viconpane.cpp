// The connector-pane record of a VI and its checksum, and the VI's link
// information in the form of a VI file's link-information block (the hidden
// properties and methods that answer them are in viprops.cpp and
// vimethods.cpp).
#include "qxsource/server/viprops.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxapi/strings.h"
#include "qxdata/codeiface.h"
#include "qxsource/base/progmenu.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/vimethods.h"
#include "qxsource/server/vipropsint.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appmemory.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"

using namespace viprop;

// ---- Connector pane ----

MgErr GetConPaneData(VIRec* vi, UHandle* out) {
    *out = nullptr;
    if (!vi) return kMgErrArg;
    if (QXFlagsB(vi) & kVIFlag2Excluded) {
        DWarn("PolyVI should not be loaded in AppLibs");
        return kMgErrGeneric;
    }
    const TD* fn = PaneOf(vi);
    // A VI without a pane type counts as zero terminals, so it leaves by the same error as an
    // empty pane. The code reads the count at byte 4 of the type, the pattern at 6 and one flag
    // word per terminal from 8.
    const int32 n = fn ? TDGetU16(fn->hdr + 4) : 0;
    if (n <= 0) {
        DWarn("GetConPaneData: Zero or Negative Param Type Descriptor.");
        return kMgErrGeneric;
    }
    constexpr int32 kTermBytes = 10;
    // Layout: pattern id at 0, orientation at 2, terminal count at 4, then ten bytes per terminal
    // holding flags, type handle and name handle. The record must start cleared, because a failure
    // halfway hands it to DisposeConPaneData, which reads the handles of entries not yet filled.
    // On success the caller owns it and frees it the same way.
    UHandle rec = DSNewHClr(8 + kTermBytes * n);
    if (!rec) return kMgErrMemFull;
    const uInt16 pattern = TDGetU16(fn->hdr + 6);
    // The low two bits are the orientation, bit 2 is dropped and the rest is an offset from 4800:
    // a word of 33 gives id 4804 and orientation 1.
    const int16 id = int16((pattern >> 3) + 4800);
    const int16 orient = int16(pattern & 3);
    std::memcpy(*rec, &id, 2);
    std::memcpy(*rec + 2, &orient, 2);
    std::memcpy(*rec + 4, &n, 4);
    const TD* t = TDNthElt(fn, 0);
    for (int32 i = 0; i < n; ++i, t = TDNextElt(t)) {
        uChar* e = *rec + 8 + kTermBytes * i;
        const int16 flags = int16(TDGetU16(fn->hdr + 8 + 2 * i));
        std::memcpy(e, &flags, 2);
        // The type keeps its names; the stored count is the size in 16-bit words.
        const int32 size = TDSize(t);
        LStrHandle type = reinterpret_cast<LStrHandle>(DSNewHandle(4 + size));
        LStrHandle name = nullptr;
        ConstPStr tn = TDName(t);
        const MgErr err = CopyPStrToDSLStr(tn ? tn : reinterpret_cast<ConstPStr>("\0"), &name);
        // Neither handle is in the record yet, so both are disposed here; the record's disposal
        // covers just the earlier terminals.
        if (!type || err) {
            DSDisposeHandle(reinterpret_cast<UHandle>(type));
            DSDisposeHandle(reinterpret_cast<UHandle>(name));
            DisposeConPaneData(rec);
            return kMgErrMemFull;
        }
        (*type)->cnt = size / 2;
        // The bytes are copied in native form. For a 12-byte type cnt is 6, so a reader has to
        // double it to get the byte length.
        std::memcpy((*type)->str, t->hdr, size_t(size));
        std::memcpy(e + 2, &type, 4);
        std::memcpy(e + 6, &name, 4);
    }
    *out = rec;
    return kMgErrNone;
}

void DisposeConPaneData(UHandle rec) {
    // Below 8 bytes there is no count to read, so the handle goes without a look inside.
    if (!rec || !*rec || DSGetHandleSize(rec) < 8) {
        DSDisposeHandle(rec);
        return;
    }
    int32 n = 0;
    std::memcpy(&n, *rec + 4, 4);
    // The handle's size limits the walk as well as the stored count: 28 bytes hold two entries,
    // even if the count says five.
    const int32 room = (DSGetHandleSize(rec) - 8) / 10;
    for (int32 i = 0; i < n && i < room; ++i) {
        DSDisposeHandle(LoadVar<UHandle>(*rec + 8 + 10 * i + 2));
        DSDisposeHandle(LoadVar<UHandle>(*rec + 8 + 10 * i + 6));
    }
    DSDisposeHandle(rec);
}

// The common reflected CRC-32, worked out bit by bit without a table; "123456789" gives 0xCBF43926
// and an empty input gives 0.
uInt32 QXCrc32(const void* bytes, int32 n) {
    uInt32 crc = 0xFFFFFFFFu;
    const auto* p = static_cast<const uChar*>(bytes);
    for (int32 i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Standardizing rewrites the type in place, so it is done on a duplicate and the VI's own pane
// type stays native. On failure the checksum stays 0.
MgErr ConPaneChecksum(VIRec* vi, uInt32* crc) {
    *crc = 0;
    const TD* fn = PaneOf(vi);
    if (!fn) return kMgErrArg;
    TD* copy = TDDup(fn);
    if (!copy) return kMgErrMemFull;
    MgErr err = TDStandardize(copy, 1);
    // The length comes from the untouched original, whose size word is still native.
    if (!err) *crc = QXCrc32(copy->hdr, TDSize(fn));
    DSDisposePtr(reinterpret_cast<UPtr>(copy));
    return err;
}

// ---- Link information ----

namespace {

// Writes just the low 16 bits, which PutBE32 relies on when it passes its whole value for the
// second half.
void PutBE16(std::vector<uChar>* b, uInt32 v) {
    b->push_back(uChar(v >> 8));
    b->push_back(uChar(v));
}
void PutBE32(std::vector<uChar>* b, uInt32 v) {
    PutBE16(b, v >> 16);
    PutBE16(b, v);
}
// A link class: its four ASCII bytes in reading order.
void PutClass(std::vector<uChar>* b, uInt32 cls) {
    uChar c[4];
    std::memcpy(c, &cls, 4);
    b->insert(b->end(), c, c + 4);
}
// A short string, padded to an even size.
void PutLinkName(std::vector<uChar>* b, ConstPStr s) {
    // The length byte counts towards the padding: a 3-character name takes 4 bytes, a 4-character
    // one takes 5 plus a zero.
    b->insert(b->end(), s, s + 1 + s[0]);
    if ((1 + s[0]) & 1) b->push_back(0);
}
// A type descriptor as the block stores it: standard form with D = (size -
// 2) / 2 in its size word; a lone 0 word without one. t is native (16-bit
// size first), limit the bytes readable there.
MgErr PutLinkType(std::vector<uChar>* b, const uChar* t, int32 limit) {
    if (!t) {
        PutBE16(b, 0);
        return kMgErrNone;
    }
    uInt16 size = 0;
    if (limit >= 2) std::memcpy(&size, t, 2);
    // A limit below 2 leaves size at 0 and is refused here too, so the copy below stays within the
    // readable bytes.
    if (size < 4 || (size & 1) || size > limit) return kMgErrCorrupt;
    std::vector<uChar> td(t, t + size);
    if (TDStandardizeMutate(reinterpret_cast<TD*>(td.data()), 1, 0, 0) != kMgErrNone) return kMgErrCorrupt;
    // A 12-byte type stores 5, high byte first, over its first two bytes.
    const uInt32 d = (uInt32(size) - 2) / 2;
    td[0] = uChar(d >> 8);
    td[1] = uChar(d);
    b->insert(b->end(), td.begin(), td.end());
    return kMgErrNone;
}
MgErr PutHeapType(std::vector<uChar>* b, int32 obj) {
    // Object 0 means no type and ends up as the lone zero word.
    ObjHeapHandle heap = obj ? NameHeap() : nullptr;
    if (!heap) return PutLinkType(b, nullptr, 0);
    return PutLinkType(b, reinterpret_cast<const uChar*>(*heap) + obj, GetObjSize(heap, obj));
}

} // namespace

// Without a VI, a running linker or a public, the result is an empty block and no error. Otherwise
// word 1 opens the public, word 2 opens each reference and word 3 ends the list.
MgErr VILinkInfoBlock(VIRec* vi, std::vector<uChar>* out) {
    out->clear();
    LinkInfo* pub = vi && LinkerIsInitialized() ? VIPublicOf(vi) : nullptr;
    if (!pub) return kMgErrNone;
    std::vector<uChar>& b = *out;
    PutBE16(&b, 1);
    PutClass(&b, pub->cls);
    PutLinkName(&b, pub->name->text);
    MgErr err = PutHeapType(&b, pub->typeDesc);
    const int32 n = LinkRefCount(pub->refs);
    PutBE32(&b, uInt32(n));
    for (int32 i = 0; i < n && !err; ++i) {
        const LinkRef* r = LinkRefAt(pub->refs, i);
        PutBE16(&b, 2);
        PutClass(&b, r->cls);
        PutLinkName(&b, r->name->text);
        const int32 offsets = LinkRefOffsetCount(r);
        PutBE32(&b, uInt32(offsets));
        for (int32 k = 0; k < offsets; ++k)
            PutBE32(&b, uInt32(LinkRefOffsetAt(r, k)));
        err = PutHeapType(&b, r->typeDesc);
        // The first call measures and the second writes. The position is kept as an index because
        // resize may move the vector's storage.
        const int32 flat = FFlattenPath(r->path, nullptr);
        const size_t at = b.size();
        b.resize(at + size_t(flat));
        FFlattenPath(r->path, b.data() + at);
        // Everything before the path has even length, so the parity of the whole block is that of
        // the path.
        if (b.size() & 1) b.push_back(0);
        if (pub->cls != kLinkSubroutine) b.insert(b.end(), 12, 0);
    }
    PutBE16(&b, 3);
    PutBE16(&b, 0); // no further public
    // After an error the count already written may not match the references, so the partial block
    // is dropped.
    if (err) out->clear();
    return err;
}
