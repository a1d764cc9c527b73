// Preference exchange: owns the flattened list of exchanged settings, its
// writer (the host's reply) and its reader (the host's update).
//
// The reader works in two steps so that a bad list changes nothing: every
// count and size is checked against the bytes given while the values are
// read into a staging list; only a list read whole is stored into the
// blocks. Calls the flattening routines, the memory and path managers and
// the debug reports. Main thread; no lock.
#include "qxsource/base/prefcomm.h"

#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"

// Encodes a settings list for the host and decodes the host's list back into the blocks. Going
// out, FlatPrefListSize gives the room needed and FlattenPrefList fills it; both rest on
// PayloadSize, so they agree as long as no setting changes in between. Coming in, PrefStageValues
// cuts the image into sized fields and StageField decodes those that carry a value into this list.
// PrefCommitValues or PrefDiscardValues then consumes the list, which until that point owns its
// decoded handles. An id without an entry from PrefItemInfoFor is treated as an int32.
struct PrefStagedList {
    struct Value {
        uChar* target; // the field in a block
        int32 type;
        int32 i32;
        void* handle; // CPStr handle or path, owned until stored
    };
    std::vector<Value> values;
};

namespace {

bool IsAbsentHandle(const void* h) {
    return h == nullptr || h == reinterpret_cast<const void*>(-1);
}

// Copies the pointer out bytewise, as the field is a plain byte address with no promised
// alignment, and folds both absent forms, null and -1, into null so that callers test for one.
void* FieldHandle(const uChar* field) {
    void* h;
    std::memcpy(&h, field, sizeof h);
    return IsAbsentHandle(h) ? nullptr : h;
}

// The type picks the release routine because CPStr handles and paths come from different managers.
// Only a local copy of the path is passed on, so a caller must not use its own pointer afterwards.
void FreeStagedHandle(int32 type, void* h) {
    if (!h) return;
    if (type == kPrefTypeCPStr)
        AZDisposeHandle(static_cast<UHandle>(h));
    else if (type == kPrefTypePath) {
        Path p = static_cast<Path>(h);
        FDestroyPath(&p);
    }
}

// Bytes of one value field's payload (without its count); 0 for no value.
int32 PayloadSize(const uChar* value, int32 type, bool text) {
    switch (type) {
    case kPrefTypeInt32:
        return 4;
    case kPrefTypeCPStr: {
        auto h = static_cast<CPStrHandle>(FieldHandle(value));
        if (!h) return 0;
        const int32 n = FlatCPStrHandleSize(h, text);
        // A CPStr that fails its size check counts as no value, so one bad setting goes out with n
        // = 0 instead of spoiling the list.
        return n < 0 ? 0 : n;
    }
    case kPrefTypePath: {
        Path p = static_cast<Path>(FieldHandle(value));
        if (!p) return 0;
        const int32 n = FlatSize(&p, StdTDPath());
        return n < 0 ? 0 : n;
    }
    default:
        return 0;
    }
}

// Reads one value field (n bytes at p, n > 0) into a staged value.
MgErr StageField(const uChar* p, int32 n, int32 type, bool text, uChar* target, PrefStagedList* staged) {
    PrefStagedList::Value v{target, type, 0, nullptr};
    MgErr err = kMgErrNone;
    switch (type) {
    case kPrefTypeInt32:
        if (n != 4) return kMgErrCorrupt;
        v.i32 = FlatGetInt32(p);
        break;
    case kPrefTypeCPStr: {
        CPStrHandle h = nullptr;
        const int32 used = UnFlattenCPStrHandle(p, n, &h, text, &err);
        // The decoder must use up the field exactly: with n = 12 a CPStr needs b = 4, while b = 3
        // uses 11 bytes and is refused. A handle may already have been made by then, hence the
        // release.
        if (err != kMgErrNone || used != n) {
            FreeStagedHandle(type, h);
            return err != kMgErrNone ? err : kMgErrCorrupt;
        }
        v.handle = h;
        break;
    }
    case kPrefTypePath: {
        Path path = nullptr;
        const int32 used = UnflattenFromBuffer(p, 0, StdTDPath(), &path, n, 0, &err);
        if (err != kMgErrNone || used != n) {
            FreeStagedHandle(type, path);
            return err != kMgErrNone ? err : kMgErrCorrupt;
        }
        if (!path) return kMgErrNone; // a null path: no value
        v.handle = path;
        break;
    }
    default:
        return kMgErrCorrupt;
    }
    try {
        staged->values.push_back(v);
    } catch (const std::bad_alloc&) {
        // The handle is not in the list yet, so PrefDiscardValues would miss it.
        FreeStagedHandle(type, v.handle);
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

} // namespace

const TypeDesc* TypeToTDP(int32 type) {
    if (type == kPrefTypeCPStr) return StdTDCPStrHandle();
    if (type == kPrefTypePath) return StdTDPath();
    if (type >= 1 && type <= 30) return StdTDNumeric(type);
    DWarn("Invalid type in TypeToTDP()");
    return nullptr;
}

int32 IndexToType(int32 itemId) {
    const PrefItemInfo* info = PrefItemInfoFor(itemId);
    if (!info) {
        DWarn("IndexToType: Unsupported tokenIndex.");
        return 0;
    }
    return info->type;
}

// Scans up to the entry with id 0, which ends the list and so can never be looked up.
// PrefStageValues also comes here with ids from the host, where a miss is logged but is no error.
PrefExchangeItem* IndexToDesc(int32 itemId, PrefExchangeItem* list) {
    if (list && itemId != 0)
        for (PrefExchangeItem* it = list; it->itemId != 0; ++it)
            if (it->itemId == itemId) return it;
    DWarn("IndexToDesc: Unsupported tokenIndex.");
    return nullptr;
}

// ---- Writing ----

int32 FlatCPStrHandleSize(CPStrHandle h, bool text) {
    const int32 n = FlatSize(&h, text ? StdTDCPStrText() : StdTDCPStrHandle());
    if (n < 0) DWarn("FlatCPStrHandleSize: invalid CPStrHandle");
    return n;
}

uChar* FlattenCPStrHandle(uChar* buf, CPStrHandle h, bool text) {
    uChar* end = buf ? FlattenData(&h, text ? StdTDCPStrText() : StdTDCPStrHandle(), buf) : nullptr;
    if (!end) DWarn("FlattenCPStrHandle: invalid data pointer or CPStrHandle");
    return end;
}

// A null value still takes the 4 bytes of a zero count, as written for a missing default. An int32
// takes 4 + 4 = 8.
int32 PrefValueFieldSize(const uChar* value, int32 type, bool text) {
    return 4 + (value ? PayloadSize(value, type, text) : 0);
}

uChar* WritePrefValue(uChar* buf, const uChar* value, int32 type, bool text) {
    if (!buf || !value) {
        DWarn("WritePrefValue: invalid pointer");
        return nullptr;
    }
    const int32 n = PayloadSize(value, type, text);
    FlatPutInt32(buf, n);
    buf += 4;
    // Stops before the flatteners: an absent CPStr handle would make FlattenCPStrHandle warn and
    // return null, and a null end means failure.
    if (n == 0) return buf;
    switch (type) {
    case kPrefTypeInt32:
        return FlattenData(value, StdTDInt32(), buf);
    case kPrefTypeCPStr:
        return FlattenCPStrHandle(buf, static_cast<CPStrHandle>(FieldHandle(value)), text);
    case kPrefTypePath: {
        Path p = static_cast<Path>(FieldHandle(value));
        return FlattenData(&p, StdTDPath(), buf);
    }
    default:
        return nullptr;
    }
}

namespace {

// An int32 value of -1 keeps its item out of the list. A null handle does not read as -1, so its
// item is still listed, with n = 0.
bool Exchanged(const PrefExchangeItem* it) {
    return it->value && PrefGetInt32(it->value, 0) != -1;
}

// The passwords are read from the host, never sent back.
bool Secret(const PrefItemInfo* info) {
    return info && info->text;
}

} // namespace

// Must take the same branches as FlattenPrefList, which is given no buffer length. With defaults,
// an int32 item that has one takes 4 + 8 + 8 = 20 bytes and a password 4 + 4 + 4 = 12, so a list
// of these two is 4 + 20 + 12 = 36 bytes.
int32 FlatPrefListSize(const PrefExchangeItem* list, bool withDefaults) {
    int32 total = 4;
    for (const PrefExchangeItem* it = list; it && it->itemId != 0; ++it) {
        if (!Exchanged(it)) continue;
        const PrefItemInfo* info = PrefItemInfoFor(it->itemId);
        const int32 type = info ? info->type : kPrefTypeInt32;
        total += 4;
        total += Secret(info) ? 4 : PrefValueFieldSize(it->value, type);
        total += withDefaults && !Secret(info) ? PrefValueFieldSize(it->dflt, type) : 4;
    }
    return total;
}

uChar* FlattenPrefList(const PrefExchangeItem* list, bool withDefaults, uChar* buf) {
    if (!buf) return nullptr;
    // The count stands before the items, so a first pass finds it with the same Exchanged test as
    // the second; a different test would make a reader lose step.
    int32 count = 0;
    for (const PrefExchangeItem* it = list; it && it->itemId != 0; ++it)
        count += Exchanged(it) ? 1 : 0;
    FlatPutInt32(buf, count);
    buf += 4;
    for (const PrefExchangeItem* it = list; it && it->itemId != 0; ++it) {
        if (!Exchanged(it)) continue;
        const PrefItemInfo* info = PrefItemInfoFor(it->itemId);
        const int32 type = info ? info->type : kPrefTypeInt32;
        FlatPutInt32(buf, it->itemId);
        buf += 4;
        // A password keeps its id but gets two zero counts. PrefStageValues leaves a field alone
        // when its size is 0, so sending this reply back does not wipe the password.
        if (Secret(info)) {
            FlatPutInt32(buf, 0);
            buf += 4;
        } else {
            buf = WritePrefValue(buf, it->value, type);
        }
        if (withDefaults && !Secret(info) && it->dflt) {
            buf = WritePrefValue(buf, it->dflt, type);
        } else {
            FlatPutInt32(buf, 0);
            buf += 4;
        }
        if (!buf) return nullptr;
    }
    return buf;
}

int32 FlatPrefValuesSize() {
    return FlatPrefListSize(PrefStandardList(), true);
}

uChar* FlattenPrefValues(uChar* buf) {
    return FlattenPrefList(PrefStandardList(), true, buf);
}

// ---- Reading ----

int32 UnFlattenCPStrHandle(const uChar* buf, int32 avail, CPStrHandle* h, bool text, MgErr* err) {
    MgErr local = kMgErrNone;
    if (!err) err = &local;
    if (!h || !buf) {
        DWarn("UnFlattenCPStrHandle: invalid data pointer");
        *err = kMgErrArg;
        return 0;
    }
    const int32 used = UnflattenFromBuffer(buf, 0, text ? StdTDCPStrText() : StdTDCPStrHandle(), h, avail, 0, err);
    if (*err == kMgErrMemFull) DWarn("UnFlattenCPStrHandle: could not allocate enough memory");
    return *err == kMgErrNone ? used : 0;
}

// On success *out is the caller's to commit or discard; on failure it stays null and *bytesRead
// stays 0. Bytes after the last item are no error, they are just not counted in *bytesRead.
MgErr PrefStageValues(const uChar* data, int32 length, PrefExchangeItem* list, int32* bytesRead, PrefStagedList** out) {
    if (bytesRead) *bytesRead = 0;
    *out = nullptr;
    if (!data) {
        DWarn("InterpPrefValues: invalid pointer");
        return kMgErrArg;
    }
    if (length < 4) return kMgErrCorrupt;
    auto* staged = new (std::nothrow) PrefStagedList;
    if (!staged) return kMgErrMemFull;
    int32 pos = 0;
    auto fail = [&](MgErr e) {
        PrefDiscardValues(staged);
        return e;
    };
    const int32 count = FlatGetInt32(data);
    pos = 4;
    // Each item takes at least its id and two field counts.
    if (count < 0 || count > (length - 4) / 12) return fail(kMgErrCorrupt);
    for (int32 i = 0; i < count; ++i) {
        // Needed again for each item, since earlier payloads may have used the bytes the count
        // check allowed for.
        if (length - pos < 12) return fail(kMgErrCorrupt);
        const int32 id = FlatGetInt32(data + pos);
        pos += 4;
        int32 start[2], size[2];
        for (int f = 0; f < 2; ++f) {
            if (length - pos < 4) return fail(kMgErrCorrupt);
            size[f] = FlatGetInt32(data + pos);
            pos += 4;
            // Compared with what is left rather than by adding the size to pos, which could
            // overflow.
            if (size[f] < 0 || size[f] > length - pos) return fail(kMgErrCorrupt);
            start[f] = pos;
            pos += size[f];
        }
        PrefExchangeItem* item = IndexToDesc(id, list);
        if (!item) continue; // skipped by its sized fields
        const PrefItemInfo* info = PrefItemInfoFor(id);
        const int32 type = info ? info->type : kPrefTypeInt32;
        const bool text = info && info->text;
        uChar* targets[2] = {item->value, item->dflt};
        for (int f = 0; f < 2; ++f) {
            if (size[f] == 0 || !targets[f]) continue; // no value: the field stays
            if (MgErr e = StageField(data + start[f], size[f], type, text, targets[f], staged)) return fail(e);
        }
    }
    if (bytesRead) *bytesRead = pos;
    *out = staged;
    return kMgErrNone;
}

void PrefCommitValues(PrefStagedList* staged) {
    if (!staged) return;
    // Goes in list order, so when an id comes twice the later value wins and the handle stored by
    // the first is released here like any old one.
    for (PrefStagedList::Value& v : staged->values) {
        if (v.type == kPrefTypeInt32) {
            PrefSetInt32(v.target, 0, v.i32);
            continue;
        }
        FreeStagedHandle(v.type, FieldHandle(v.target));
        PrefSetHandle(v.target, 0, v.handle);
        v.handle = nullptr;
    }
    delete staged;
}

// Frees the handles no block has taken; int32 entries hold null and are passed over. The pointer
// is dead afterwards, as after a commit.
void PrefDiscardValues(PrefStagedList* staged) {
    if (!staged) return;
    for (PrefStagedList::Value& v : staged->values)
        FreeStagedHandle(v.type, v.handle);
    delete staged;
}

MgErr InterpPrefValues(const uChar* data, int32 length, PrefExchangeItem* list, int32* bytesRead) {
    PrefStagedList* staged = nullptr;
    const MgErr err = PrefStageValues(data, length, list, bytesRead, &staged);
    if (err == kMgErrNone) PrefCommitValues(staged);
    return err;
}
