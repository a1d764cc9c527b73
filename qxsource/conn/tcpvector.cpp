// Request and reply payloads of the TCP VI Server. See tcpvector.h.

#include "qxsource/conn/tcpvector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/tdcompare.h"

namespace {

// A value buffer made for a type the client chose (no type known for the
// member) is never smaller than this, so that a member writing its own
// scalar or handle into it stays inside.
constexpr int32 kMinClientTypedBytes = 16;

// Three codes count as enumerations, 0x15, 0x16 and 0x17. TypesAgree asks for one of them on both
// sides before it accepts the looser compatible comparison.
bool IsEnumCode(int32 code) {
    return code >= 0x15 && code <= 0x17;
}

// The received descriptor against the expected one: equal ignoring names,
// or two compatible enumerations.
bool TypesAgree(const TD* expected, const TD* received) {
    // The strict comparison comes first and settles most types. Only a failed one between two
    // enumerations gets the second, looser try, so no other kind of type passes as merely
    // compatible.
    if (CompareTDIgnoreNames(expected, received) == 0) return true;
    return IsEnumCode(TDCode(expected)) && IsEnumCode(TDCode(received)) && CompareTDCompatible(expected, received) == 0;
}

// Smallest wire size of one entry (access, id, size words).
int32 MinEntryBytes(const TSVectorForm& form) {
    // A plain method entry is 4 * (1 + 0 + 1) = 8 bytes, a plain property entry 12, and a plug-in
    // property entry 4 * (2 + 1 + 1) = 16. The count check in TSReadParamVector divides by this.
    return 4 * ((form.plugIn ? 2 : 1) + (form.property ? 1 : 0) + 1);
}

// The deflate has to come before the block is freed, since the handles a value owns are found
// through the block. Without a descriptor only the block itself can be released.
void FreeValue(const TD* td, void* data) {
    if (!data) return;
    if (td) DeflateValue(td, data);
    DSDisposePtr(static_cast<UPtr>(data));
}

} // namespace

// The bytes are the same as those of TSAnyTypeTD, so a content comparison would call the two
// markers equal. Only the address tells them apart, which is why each keeps its own static object.
const TD* TSNoWireTypeTD() {
    static const TD kNoWireType = {{4, 0, kTDVoid, 0}};
    return &kNoWireType;
}

const TD* TSAnyTypeTD() {
    // A void descriptor (4 bytes, code 0) whose address is the marker.
    static const TD kAnyType = {{4, 0, kTDVoid, 0}};
    return &kAnyType;
}

// Works on a half-read vector too: the tables start zeroed, so entries the reader never reached
// have nothing to free. The fields are cleared at the end, which makes a second call harmless.
void TSParamVector::Dispose() {
    for (int32 i = 0; entries && i < count; i++) {
        QXAttrEntry& e = entries[i];
        // The descriptor may lie in the request payload and is walked here to find the value's
        // handles, so the payload must still exist at this point.
        FreeValue(static_cast<const TD*>(e.td), e.data);
        e.data = nullptr;
        // Flag 0x2 alone is not enough: a plug-in entry takes its flags from the wire before its
        // path is allocated, so after a failed read the flag can be set while id is still zero.
        if ((e.flags & 0x2) && e.id) DSDisposePtr(reinterpret_cast<UPtr>(intptr_t(e.id)));
        e.id = 0;
    }
    if (entries) DSDisposePtr(reinterpret_cast<UPtr>(entries));
    if (tds) DSDisposePtr(reinterpret_cast<UPtr>(tds));
    entries = nullptr;
    tds = nullptr;
    count = 0;
}

// Walks the entries in wire order: access, id or path for properties, size, then descriptor and
// value. Failures inside the loop are recorded in the reader and break out, so one exit restores
// the budget and disposes the vector. The early returns before the loop have either nothing
// allocated or free it themselves.
MgErr TSReadParamVector(TCPPacketInflateHelper* r, const TSVectorForm& form, TSParamVector* v) {
    *v = TSParamVector{};
    v->property = form.property;
    v->plugIn = form.plugIn;
    const int32 n = r->ReadLong();
    if (r->Error()) return r->Error();
    // Bounds the count before any table is allocated from it. With 20 bytes left, a plain method
    // vector (8 bytes an entry) can announce at most 2 entries. Dividing the bytes left avoids the
    // overflow that multiplying a huge n could cause.
    if (n < 0 || n > r->Left() / MinEntryBytes(form)) return kMgErrArg;
    int32 tableCount = n;
    if (n > 0 && form.expected >= 0 && n != form.expected) {
        DPrintf("ServerParamVectorRequest::InflateParamVector: expected %d, got %d entries", int(form.expected),
                int(n));
        // With expected 5 and shortfall 2, counts 3, 4 and 5 are accepted while 2 and 6 are
        // refused. A count of zero skips this check and gives an empty vector.
        if (n > form.expected || n < form.expected - form.shortfall) return kMgErrArg;
        // The table is sized for the full parameter list even when fewer entries came. With 3 of 5
        // sent, entries 3 and 4 stay zeroed, with null type and null data.
        tableCount = form.expected;
    }
    if (tableCount == 0) return kMgErrNone;
    v->entries = reinterpret_cast<QXAttrEntry*>(DSNewPClr(tableCount * int32(sizeof(QXAttrEntry))));
    v->tds = reinterpret_cast<const TD**>(DSNewPClr(tableCount * int32(sizeof(TD*))));
    if (!v->entries || !v->tds) {
        v->Dispose();
        return kMgErrMemFull;
    }
    // Set before the loop so that Dispose covers every entry if reading stops part way.
    v->count = tableCount;
    // The values are held to the request's budget: buffers of the types the
    // client chose, and what any value takes for its type's capacities.
    const int64 outerBudget = r->ValueBudget();
    // A negative form budget leaves the reader's current one in force.
    if (form.valueBudget >= 0) r->SetValueBudget(form.valueBudget);
    for (int32 i = 0; i < n; i++) {
        QXAttrEntry& e = v->entries[i];
        // Access.
        if (form.plugIn) {
            // Only the low three bits are kept: 0x1 get, 0x2 path, 0x4 take the client's own type.
            // In the plain form the access word yields 0x1 or nothing, so 0x4 can only come from a
            // plug-in entry.
            e.flags = uInt32(r->ReadLong()) & 0x7;
            e.propFlags = uInt32(r->ReadLong()); // the entry's property flags
        } else {
            e.flags = r->ReadLong() ? 0x1 : 0;
        }
        // Property id or path.
        const int32* path = nullptr;
        if (form.property) {
            const int32 id = r->ReadLong();
            // An id of -1 announces a path: a count, then that many ids.
            if (id == -1) {
                const int32 m = r->ReadLong();
                if (r->Error()) break;
                // The count must be positive because path[1] is used below as the property id, and
                // it must fit the bytes left before memory is sized from it.
                if (m <= 0 || m > r->Left() / 4) {
                    r->SetError(kMgErrGeneric);
                    break;
                }
                auto* p = reinterpret_cast<int32*>(DSNewPClr((m + 1) * int32(sizeof(int32))));
                if (!p) {
                    r->SetError(kMgErrMemFull);
                    break;
                }
                // The count is stored in front of the ids, so a path of 7 then 9 is kept as {2, 7,
                // 9}. The reply writer and the type lookup rely on this layout.
                p[0] = m;
                for (int32 k = 1; k <= m; k++)
                    p[k] = r->ReadLong();
                e.flags |= 0x2;
                e.id = int32(reinterpret_cast<intptr_t>(p));
                path = p;
            } else {
                // In the plug-in form the client can send 0x2 with an ordinary id. Left set, it
                // would make Dispose and the reply writer treat that number as a pointer.
                e.flags &= ~0x2u;
                e.id = id;
            }
        }
        const int32 s = r->ReadLong();
        if (r->Error()) break;
        if (s < 0 || s > r->Left()) {
            r->SetError(kMgErrGeneric);
            break;
        }
        // The size counts from here, just after the size word, and covers descriptor, value and
        // padding.
        const int32 start = r->Offset();
        const TSTypeSeams& types = gTSTypeSeams.Now();
        // For a path the lookup gets the first id as the property id, along with the whole path. A
        // method parameter is looked up by its position in the vector.
        const TD* expected = form.property ? types.propertyTD(form.classId, path ? path[1] : e.id, path)
                                           : types.methodParamTD(form.classId, form.methodId, i);
        // Checked before the size is looked at, so such a property is refused even when the entry
        // brings no descriptor.
        if (expected == TSNoWireTypeTD()) {
            r->SetError(kMgErrGeneric);
            break;
        }
        const TD* received = nullptr;
        bool clientTyped = false;
        if (s > 0) {
            received = r->ReadTypeDescriptorInPlace(false);
            if (!received) break;
            // The descriptor fitted the payload, but it must also fit this entry, or s - tdSize
            // below would go negative and the next entry's bytes would be read as this one's.
            if (TDSize(received) > s) {
                r->SetError(kMgErrGeneric);
                break;
            }
            // Kept apart from e.td so that the reply can send back the descriptor as the client
            // wrote it, while the value is handled with the expected type.
            v->tds[i] = received;
            if ((e.flags & 0x4) || !expected || expected == TSAnyTypeTD()) {
                expected = received;
                clientTyped = true;
            } else if (!TypesAgree(expected, received)) {
                r->SetError(kMgErrGeneric);
                break;
            }
        }
        // When no descriptor came, this is the table's type or null. A null type leaves the entry
        // without a buffer.
        e.td = const_cast<TD*>(expected);
        // A method input sent without a value is left off: its parameter
        // takes the method's default.
        const bool leftOff = !form.property && !(e.flags & 0x1) && s == 0;
        if (expected && !leftOff) {
            const int32 size = DataSize(expected);
            // A client-chosen 4-byte type gets 16 bytes, a 4-byte type from the table gets 4. The
            // floor of 1 gives a value of no bytes a buffer as well.
            const int32 bytes = std::max<int32>(size, clientTyped ? kMinClientTypedBytes : 1);
            // A type the client chose sizes a buffer the client does not pay
            // for: a block of megabytes costs a few bytes of descriptor.
            if (clientTyped && (size < 0 || !r->ChargeValueBytes(bytes))) {
                r->SetError(kMgErrMemFull);
                break;
            }
            // The buffer is zero-filled, so an entry that sends a descriptor but no value bytes
            // reads as a zero value. Get entries receive their result in it.
            e.data = DSNewPClr(bytes);
            if (!e.data) {
                r->SetError(kMgErrMemFull);
                break;
            }
            // A set entry or a method input carries its value.
            const bool carriesValue = form.property ? !(e.flags & 0x1) : !(e.flags & 0x1);
            if (carriesValue && received) {
                const int32 tdSize = TDSize(received);
                if (s > tdSize) r->UnflattenData(expected, e.data, tdSize, s - tdSize, false);
                if (r->Error()) break;
            }
        }
        // Moves to the announced end whatever was consumed, which steps over padding and over
        // value bytes sent with a get entry. With start 40 and s 12 the next entry begins at 52.
        r->SetOffset(start + s);
    }
    // Reached on success and failure alike, so what the caller reads next is held to its own
    // budget again.
    r->SetValueBudget(outerBudget);
    if (MgErr err = r->Error()) {
        v->Dispose();
        return err;
    }
    return kMgErrNone;
}

// Runs once to measure and once to write, so it must put the same words in both passes. The size
// word that follows each entry's id is not put explicitly; it belongs to the BeginEntry and
// EndEntry pair.
void TSPutParamVectorReply(TCPServerParamPacket* p, const TSParamVector& v, int32 erri, MgErr ierr) {
    // The number of entries has to be announced in the sizing pass before the first BeginEntry.
    if (p->Sizing() && p->SetNumEntries(v.count) != kMgErrNone) {
        p->PutBytes(nullptr, -1); // marks the packet failed
        return;
    }
    p->PutLong(v.count);
    if (v.property) {
        p->PutLong(erri);
        p->PutLong(ierr);
    }
    for (int32 i = 0; i < v.count; i++) {
        const QXAttrEntry& e = v.entries[i];
        p->PutLong(v.plugIn ? int32(e.flags) : (e.flags & 0x1) ? 1 : 0);
        // A plug-in property reply carries the entry's second word as its
        // request did (flags, then property flags); a plug-in method reply
        // only the flags.
        if (v.plugIn && v.property) p->PutLong(int32(e.propFlags));
        if (v.property) {
            if (e.flags & 0x2) {
                const int32* path = reinterpret_cast<const int32*>(intptr_t(e.id));
                p->PutLong(-1);
                p->PutLong(path[0]);
                for (int32 k = 1; k <= path[0]; k++)
                    p->PutLong(path[k]);
            } else {
                p->PutLong(e.id);
            }
        }
        p->BeginEntry(i);
        // Prefers the client's own descriptor, names included, and falls back to the expected type
        // for an entry that came without one.
        const TD* td = v.tds[i] ? v.tds[i] : static_cast<const TD*>(e.td);
        if (e.data && td) {
            p->PutTD(td);
            // Only a get entry returns its value. A set entry's reply holds the descriptor alone.
            if (e.flags & 0x1) p->PutData(e.data, static_cast<const TD*>(e.td));
            p->Align2();
        }
        p->EndEntry(i);
    }
}

// ---- Open-VI request ----------------------------------------------------------------

void TSOpenVIRequest::Dispose() {
    if (path) DSDisposeHandle(reinterpret_cast<UHandle>(path));
    if (typeTD) DSDisposePtr(reinterpret_cast<UPtr>(typeTD));
    path = nullptr;
    typeTD = nullptr;
}

// Reads the parts in their fixed order: options, path or name, type descriptor, password. The path
// and descriptor are owned by out on success and must be released with Dispose; after an error
// they are already freed.
MgErr TSReadOpenVIRequest(TCPPacketInflateHelper* r, TSOpenVIRequest* out) {
    *out = TSOpenVIRequest{};
    out->options = uInt32(r->ReadLong()) & 0x1F;
    const int32 p = r->ReadLong();
    if (r->Error()) return r->Error();
    // Nothing is allocated yet here, so returning without Dispose leaks nothing. A size of zero
    // means that a name follows instead of a path.
    if (p < 0) return kMgErrGeneric;
    if (p > 0)
        out->path = r->ReadPath(p);
    else
        r->ReadPStr(out->name);
    r->Align2();
    // Looks at the word without consuming it, because a nonzero word is the start of the
    // descriptor itself. A zero word means no descriptor and is then read past in the other
    // branch.
    if (r->ReadWord(false) != 0) {
        out->typeTD = r->ReadTypeDescriptor(true, true);
    } else {
        r->ReadWord();
    }
    if (!r->Error()) {
        // The password is optional: a request that ends here is logged, leaves the password empty
        // and still succeeds.
        if (r->Left() >= 4) {
            LStrHandle pw = r->ReadLStrHandle();
            if (pw) {
                // A password longer than a short string cannot match any.
                const int32 n = std::min<int32>((*pw)->cnt, 255);
                // The limit of 255 fits both the length byte and the array, which is 1 + 255 = 256
                // bytes.
                out->password[0] = uChar(n);
                std::memcpy(out->password + 1, (*pw)->str, size_t(n));
                DSDisposeHandle(reinterpret_cast<UHandle>(pw));
            }
        } else {
            DPrintf("GetVIRefRequest::InflateFromFlat: msgLen < offset+4 ???: msgLen=%ld, offset=%ld", long(r->Size()),
                    long(r->Offset()));
        }
    }
    if (MgErr err = r->Error()) {
        out->Dispose();
        return err;
    }
    return kMgErrNone;
}

// ---- Calls ----------------------------------------------------------------------------

int32 TSTerminalCount(const TD* fn) {
    // A null descriptor or one whose code is not 0xF0 has no terminals, so the loops over
    // terminals simply do nothing for it.
    return fn && TDCode(fn) == 0xF0 ? TDGetU16(fn->hdr + 4) : 0;
}

const TD* TSTerminalTD(const TD* fn, int32 i) {
    return TDNthElt(fn, i);
}

uInt16 TSTerminalFlags(const TD* fn, int32 i) {
    // The flags are 16-bit words starting at byte 8 of the descriptor, so terminal 3 has its word
    // at 8 + 6 = 14. The index is not checked here; callers keep it below TSTerminalCount.
    return TDGetU16(fn->hdr + 8 + 2 * i);
}

// On an error the terminals before the failing one keep their results, the failing one has wanted
// 0, and the later elements of wanted are not written. Callers must therefore look at the result
// before using the array.
MgErr TSReadCallInputs(TCPPacketInflateHelper* r, const TD* fn, void* const* slots, int32* wanted) {
    const int32 n = TSTerminalCount(fn);
    for (int32 i = 0; i < n; i++) {
        wanted[i] = 0;
        const int32 s = r->ReadLong();
        if (r->Error()) break;
        // An output's word is a request flag rather than a length, so it is not held to the bytes
        // left. An output word of 1 at the very end of the payload is valid.
        if (s < 0 || (s > r->Left() && !(TSTerminalFlags(fn, i) & kTSTermOutput))) {
            r->SetError(kMgErrGeneric);
            break;
        }
        // An unwired input or an unwanted output: wanted stays 0 and the slot is not touched.
        if (s == 0) continue;
        if (TSTerminalFlags(fn, i) & kTSTermOutput) {
            if (s != 1) DPrintf("CallVIRefRequest::InflateFromFlat: dataSize (%ld) != 1", long(s));
            wanted[i] = 1;
            // An output's word is the size word itself: nothing follows.
            continue;
        }
        const int32 start = r->Offset();
        const TD* received = r->ReadTypeDescriptorInPlace(false);
        if (!received) break;
        const TD* term = TSTerminalTD(fn, i);
        // Stricter than TypesAgree: a merely compatible enumeration is refused here.
        if (TDSize(received) > s || CompareTDIgnoreNames(term, received) != 0) {
            r->SetError(kMgErrGeneric);
            break;
        }
        const int32 tdSize = TDSize(received);
        if (s > tdSize) r->UnflattenData(term, slots[i], tdSize, s - tdSize, false);
        if (r->Error()) break;
        // Set only after the value was read whole, so 1 means the slot really holds the caller's
        // input.
        wanted[i] = 1;
        r->SetOffset(start + s);
    }
    return r->Error();
}

void TSPutCallOutputs(TCPServerParamPacket* p, const TD* fn, void* const* slots, const int32* wanted) {
    const int32 n = TSTerminalCount(fn);
    if (p->Sizing() && p->SetNumEntries(n) != kMgErrNone) {
        p->PutBytes(nullptr, -1);
        return;
    }
    for (int32 i = 0; i < n; i++) {
        const uInt16 flags = TSTerminalFlags(fn, i);
        p->BeginEntry(i);
        if ((flags & kTSTermOutput) && wanted[i]) {
            // A sharing output names its source in the low five bits: flags 0x502 are output,
            // shares and terminal 2, so slots[2] is sent. The descriptor still comes from the
            // output's own terminal.
            const int32 src = (flags & kTSTermShares) ? (flags & 0x1F) : i;
            const TD* td = TSTerminalTD(fn, i);
            // Five bits can name a terminal up to 31, beyond what a smaller pane has, so the index
            // is checked before the slot is read. A failed check leaves the entry empty.
            if (src < n && slots[src]) {
                p->PutTD(td);
                p->PutData(slots[src], td);
                p->Align2();
            }
        }
        p->EndEntry(i);
    }
}

// ---- The client's side: request vectors and their replies ----

namespace {

// These bits have the same values as the literals 0x1, 0x2 and 0x4 in the reading and reply code
// above; the two sides must change together.
constexpr uInt32 kEntryGet = 0x1;
constexpr uInt32 kEntryPath = 0x2;
constexpr uInt32 kEntryOwnType = 0x4;

} // namespace

bool TSPlugInCode(int32 code) {
    return code == kTSObjAttrVectorSendForPlugInObject || code == kTSObjDoMethodSendForPlugInObject;
}

// The table is consulted only when a property entry has the any-type marker, so a vector without
// such entries needs nothing behind it in memory.
MgErr TSEntryTypes(bool property, int32 count, const QXAttrEntry* vec, TSTypeList* out) {
    if (count < 0 || (count > 0 && !vec)) return kMgErrArg;
    try {
        out->assign(size_t(count), nullptr);
    } catch (...) {
        return kMgErrMemFull;
    }
    // The table starts directly after the last entry, so count must be the vector's true length.
    const auto* table = reinterpret_cast<const uChar*>(vec + count);
    for (int32 i = 0; i < count; i++) {
        const TD* td = static_cast<const TD*>(vec[i].td);
        if (property && td && td == TSAnyTypeTD()) {
            uInt32 marker = 0;
            std::memcpy(&marker, table, 4);
            if (marker != kTSTypeTableMarker) return kMgErrGeneric;
            const void* p = nullptr;
            // Copied bytewise because the pointers follow a 4-byte marker and need not be aligned.
            // With 4-byte pointers, index 2 is at 4 + 8 = 12.
            std::memcpy(&p, table + 4 + size_t(i) * sizeof(void*), sizeof p);
            td = static_cast<const TD*>(p);
        }
        (*out)[size_t(i)] = td;
    }
    return kMgErrNone;
}

void TSPutParamVectorRequest(TCPServerParamPacket* p, const TSVectorSpec& v, bool header) {
    // A negative method id is what marks a property vector; there is no separate flag in the spec.
    const bool property = v.methodId < 0;
    const bool plugIn = TSPlugInCode(v.code);
    if (p->Sizing() && p->SetNumEntries(v.count) != kMgErrNone) {
        p->PutBytes(nullptr, -1);
        return;
    }
    if (header) TSPutHeader(p, 0, v.code, v.uniqueID);
    // The application is addressed without a reference or class word, a VI with its reference
    // only, and other classes with reference and class id.
    if (v.classId != kQXClassApplication) p->PutLong(v.ref);
    if (v.classId != kQXClassApplication && v.classId != kQXClassVI) p->PutLong(v.classId);
    if (!property) {
        p->PutLong(v.methodId);
        if (plugIn) p->PutLong(v.plugInWord);
    }
    p->PutLong(v.count);
    for (int32 i = 0; i < v.count; i++) {
        const QXAttrEntry& e = v.vec[i];
        const bool get = e.flags & kEntryGet;
        if (plugIn || (e.flags & kEntryOwnType)) {
            p->PutLong(int32(e.flags & 0x7));
            p->PutLong(int32(e.propFlags));
        } else {
            p->PutLong(get ? 1 : 0);
        }
        if (property) {
            if (e.flags & kEntryPath) {
                const int32* path = reinterpret_cast<const int32*>(intptr_t(e.id));
                p->PutLong(-1);
                p->PutLong(path ? path[0] : 0);
                for (int32 k = 1; path && k <= path[0]; k++)
                    p->PutLong(path[k]);
            } else {
                p->PutLong(e.id);
            }
        }
        p->BeginEntry(i);
        const TD* td = v.types ? v.types[i] : nullptr;
        // Logged in the sizing pass only, so that the second pass does not repeat it. The entry
        // still goes out, with neither type nor value.
        if (!td && p->Sizing())
            DPrintf("CliSendParamVector: no parmTdp for sel=%ld, methSel=%ld, i=%ld", long(property ? e.id : -1),
                    long(v.methodId), long(i));
        if (e.data && td) {
            p->PutTD(td);
            // A get sends just the type it wants back; a set or method input adds the value.
            if (!get) p->PutData(e.data, td);
            p->Align2();
        }
        p->EndEntry(i);
    }
    // This word comes after the last entry, which is where TSReadParamVector leaves its reader, so
    // it is left for the caller to read.
    if (property) p->PutLong(int32(v.flags));
}

MgErr TCPPacketFlattenParams(int32 ref, int32 classId, int32 methodId, int32 plugInWord, int32 count,
                             const QXAttrEntry* vec, uInt32 flags, int32 code, UPtr* buffer, int32* size) {
    // Cleared before the first check, so a failed call leaves the caller with a null buffer and
    // size 0 and nothing to free.
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    if (!buffer || !size) return kMgErrArg;
    TSTypeList types;
    if (MgErr err = TSEntryTypes(methodId < 0, count, vec, &types)) return err;
    TSVectorSpec v;
    v.ref = ref;
    v.classId = classId;
    v.methodId = methodId;
    v.plugInWord = plugInWord;
    v.count = count;
    v.vec = vec;
    // Points into the local list, which has to stay unchanged until the packet is built.
    v.types = types.data();
    v.flags = flags;
    v.code = code;
    TCPServerParamPacket p;
    if (MgErr err = TSBuildPacket(&p, [&](TCPServerPacket&) { TSPutParamVectorRequest(&p, v, false); })) return err;
    *size = p.GetSize();
    *buffer = p.ReleasePacket();
    // A null buffer counts as success only when the packet is empty.
    return *buffer || *size == 0 ? kMgErrNone : kMgErrGeneric;
}

// Checks the reply step by step against the request and writes values straight into the caller's
// buffers. Values of earlier entries are already stored when a later one fails, so an error does
// not mean the vector is unchanged.
MgErr TSReadReplyVector(TCPPacketInflateHelper* r, bool property, bool plugIn, int32 count, QXAttrEntry* vec,
                        const TD* (*expected)(const void* ctx, int32 i), const void* ctx, MgErr mismatch, int32* erri,
                        MgErr* ierr) {
    const int32 n = r->ReadLong();
    if (r->Error()) return r->Error();
    if (n != count) return kMgErrArg;
    if (property) {
        const int32 i = r->ReadLong();
        const MgErr e = r->ReadLong();
        // Handed over before the entries are checked, so the server's failing index and error
        // remain available even if the function then returns mismatch. The server's error is not
        // part of the return value.
        if (erri) *erri = i;
        if (ierr) *ierr = e;
    }
    for (int32 i = 0; i < count && !r->Error(); i++) {
        QXAttrEntry& e = vec[i];
        const bool get = e.flags & kEntryGet;
        const int32 access = r->ReadLong();
        if (plugIn && property) r->ReadLong(); // the entry's property flags word
        if (r->Error()) break;
        // A plug-in reply echoes the whole flags word, so only the get bit is compared: 0x5
        // answers a get. A plain reply has just 0 or 1, and any nonzero word counts as get.
        if (((plugIn ? (access & int32(kEntryGet)) : access) != 0) != get) return mismatch;
        if (property) {
            const int32 id = r->ReadLong();
            if (e.flags & kEntryPath) {
                const int32* path = reinterpret_cast<const int32*>(intptr_t(e.id));
                const int32 m = r->ReadLong();
                // The path must come back as a path of the same length before its ids are compared
                // one by one.
                if (id != -1 || !path || m != path[0]) return mismatch;
                for (int32 k = 1; k <= m && !r->Error(); k++)
                    if (r->ReadLong() != path[k]) return mismatch;
            } else if (id != e.id) {
                return mismatch;
            }
        }
        const int32 s = r->ReadLong();
        if (r->Error()) break;
        if (s < 0 || s > r->Left()) return mismatch;
        const int32 start = r->Offset();
        // A get entry given a value buffer carries its type and value back:
        // one without them would leave the caller's value unwritten.
        const bool wantsValue = get && e.data;
        if (wantsValue && s == 0) return mismatch;
        if (s > 0) {
            const TD* received = r->ReadTypeDescriptorInPlace(false);
            if (!received) break;
            const TD* want = expected(ctx, i);
            const int32 tdSize = TDSize(received);
            // A null expected type is a mismatch as well, because a reply may not bring a type
            // where the request had none.
            if (!want || tdSize > s || CompareTDIgnoreNames(want, received) != 0) return mismatch;
            // Value bytes are unpacked only for a get with a buffer. For other entries the type is
            // still checked, and the bytes after it are skipped by the final SetOffset.
            if (wantsValue && s > tdSize) {
                r->UnflattenData(want, e.data, tdSize, s - tdSize, false);
            } else if (wantsValue && FlatSize(want, e.data) != 0) {
                return mismatch; // a type and no value (only a value of no bytes may be absent)
            }
        }
        if (r->Error()) break;
        r->SetOffset(start + s);
    }
    return r->Error();
}
