// The seven class managers OMInit registers: built-in object classes (kind
// 8), the refnum-kind managers of VISA (14), Vidra (11), event registration
// (23) and IVI (15), and the simple managers of Tessline (13) and User Event
// (25). Also holds the object class table seam (qxsource/server/omclasstable.h).
//
// The built-in manager names its classes from string list 20000 of the
// application resource file ("QXObj%d" without it) and makes classes on
// demand: a "cached class %ld" per typed VI reference, a typed class per
// data type of the classes whose references carry one (named with item 1 of
// list 19100 appended).
//
// Every operation here runs under the registry lock (the registry's entry
// points take it; the managers' operations are only reached through them).
// The built-in manager's module state is reset by OMUninit.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxdata/omgeneric.h"
#include "qxsource/server/omclasstable.h"
#include "qxsource/server/ominternal.h"
#include "qxsource/typeddata/omid.h"

namespace {

constexpr int32 kObjClassNameList = 20000;
constexpr int32 kTypedClassSuffixList = 19100;

const OMObjClassTable* gTable = nullptr;
// (object class, entry index) of every readable entry, sorted by class: the
// table is installed once at start-up and looked up by every comparison of
// object references.
std::vector<std::pair<int16, int32>> gIndex;

// ---- Built-in object classes ------------------------------------------------------

struct BuiltinState {
    bool built = false;
    bool building = false;
    void** cached = nullptr; // one kind-8 identifier per table entry
    int32 cachedCount = 0;
    int32 cachedClassNumber = 0;
};
BuiltinState gBuiltin;

void FreeCached() {
    for (int32 i = 0; i < gBuiltin.cachedCount; ++i)
        OMIdDispose(gBuiltin.cached[i]);
    delete[] gBuiltin.cached;
    gBuiltin.cached = nullptr;
    gBuiltin.cachedCount = 0;
}

const void* CachedId(int16 objectClass) {
    int32 i = OMObjClassIndex(objectClass);
    return i >= 0 && i < gBuiltin.cachedCount ? gBuiltin.cached[i] : nullptr;
}

// Item index of list id of the application resource file; empty when absent.
void ReadListItem(int32 list, int32 index, PStr out) {
    out[0] = 0;
    MCCookie file = OMAppResFile();
    if (file && RGetIndString(file, out, list, index) != kMgErrNone) out[0] = 0;
}

void SetPStr(PStr out, const char* text) {
    size_t n = std::strlen(text);
    if (n > 255) n = 255;
    out[0] = uChar(n);
    std::memcpy(out + 1, text, n);
}

class OMQXObjClass : public OMClass {
public:
    OMQXObjClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData)
        : OMClass(id, kindData, name, shortName) {}
    void Tie(int32 entry) {
        mEntry = entry;
        mUntied = false;
    }
    int32 Entry() const { return mEntry; }

private:
    int32 mEntry = -1;
    bool mUntied = true; // set when made, cleared when tied to a table entry
};

// Whether two identifiers are written byte for byte alike. For a class found
// by its index (so a known class) such identifiers compare equal, which the
// full comparison would answer after walking both data types.
bool SameIdBytes(const void* a, const void* b) {
    const int32 n = OMIdAnySize(a);
    return n > 0 && n == OMIdAnySize(b) && std::memcmp(a, b, size_t(n)) == 0;
}

class OMQXObjClassMgr : public OMClassMgr {
public:
    bool AcceptsKind(int32 kind) override { return kind == kRefQXObject; }

    // A complete build defines entry d's class as the d-th of the list; the
    // list is scanned when that class does not answer (on-demand classes).
    OMClass* FindClass(const void* id) override {
        if (gBuiltin.built && OMIdKind(id) == kRefQXObject) {
            int32 i = OMObjClassIndex(OMIdObjClass(id));
            OMClass* cls = i >= 0 && i < Classes().NElts() ? Classes().At(i) : nullptr;
            if (cls && (SameIdBytes(cls->Id(), id) || cls->AnswersTo(id))) return cls;
        }
        return OMClassMgr::FindClass(id);
    }
    bool Query(OMClass*) override { return true; }

    MgErr Init() override {
        if (gBuiltin.built || gBuiltin.building) return kMgErrNone;
        gBuiltin.building = true;
        MgErr err = Build();
        gBuiltin.building = false;
        // Only a complete build counts: after a failure the next Init tries
        // again.
        if (!err) gBuiltin.built = true;
        return err;
    }

    MgErr MakeClass(const void* id) override {
        MgErr err = Init();
        if (err) return err;
        if (FindClass(id)) return kMgErrNone;
        int16 objectClass = OMIdObjClass(id);
        int32 index = OMObjClassIndex(objectClass);
        const void* plainId = CachedId(objectClass);
        if (index < 0 || !plainId) return kMgErrNone;
        if (objectClass == 2) {
            char text[40];
            std::snprintf(text, sizeof text, "cached class %ld", long(gBuiltin.cachedClassNumber++));
            uChar name[256];
            SetPStr(name, text);
            err = DefineClass(id, name, name, 0);
            return err ? err : OMAddParent(id, plainId, 0);
        }
        if (!OMObjClassAt(index)->hasTypePart || TDCode(TDAt(static_cast<const uChar*>(id) + 4)) == 0)
            return kMgErrNone;
        OMClass* plain = FindClass(plainId);
        if (!plain) return kMgErrNone;
        uChar suffix[256], name[256], shortName[256];
        ReadListItem(kTypedClassSuffixList, 1, suffix);
        PStrCpy(name, plain->Name());
        PStrCat(name, suffix);
        PStrCpy(shortName, plain->ShortName());
        PStrCat(shortName, suffix);
        err = DefineClass(id, name, shortName, 0);
        return err ? err : OMAddParent(id, plainId, 0);
    }

protected:
    OMClass* NewClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData) override {
        auto* cls = new (std::nothrow) OMQXObjClass(id, name, shortName, kindData);
        int32 entry = OMObjClassIndex(OMIdObjClass(id));
        if (cls && entry >= 0) cls->Tie(entry);
        return cls;
    }

private:
    MgErr Build() {
        FreeCached();
        int32 n = OMObjClassCount();
        if (n == 0) return kMgErrNone;
        gBuiltin.cached = new (std::nothrow) void*[size_t(n)]();
        if (!gBuiltin.cached) return kMgErrMemFull;
        gBuiltin.cachedCount = n;
        // Every class first, then the parent links, so that a parent listed
        // after its child is already there.
        for (int32 d = 0; d < n; ++d) {
            const OMObjClassEntry* e = OMObjClassAt(d);
            if (!e || !e->refnumTD) return kMgErrArg;
            void* id = OMIdDupAny(TDGetOMId(e->refnumTD));
            if (!id) return kMgErrMemFull;
            gBuiltin.cached[d] = id;
            uChar name[256], shortName[256];
            ReadListItem(kObjClassNameList, 2 * d + 1, name);
            ReadListItem(kObjClassNameList, 2 * d + 2, shortName);
            char fallback[24];
            std::snprintf(fallback, sizeof fallback, "QXObj%ld", long(d));
            if (!name[0]) SetPStr(name, fallback);
            if (!shortName[0]) SetPStr(shortName, fallback);
            MgErr err = DefineClass(id, name, shortName, 0);
            if (err) return err;
        }
        for (int32 d = 0; d < n; ++d) {
            int32 parent = OMObjClassAt(d)->parentIndex;
            if (parent < 0) continue;
            if (parent >= n) return kMgErrArg;
            MgErr err = OMAddParent(gBuiltin.cached[d], gBuiltin.cached[parent], 0);
            if (err) return err;
        }
        return kMgErrNone;
    }
};

// ---- Refnum-kind managers -------------------------------------------------------------

// A refnum-kind class: an extra record {handle, two texts} (kept for the
// session code) and, for VISA and IVI classes, a flag (0 VISA, 1 IVI).
class OMRCClass : public OMClass {
public:
    OMRCClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData, int32 flag)
        : OMClass(id, kindData, name, shortName), mFlag(flag) {}
    int32 Flag() const { return mFlag; }

private:
    UHandle mExtraHandle = nullptr;
    uChar mExtraText1[1] = {0};
    uChar mExtraText2[1] = {0};
    int32 mFlag;
};

class OMRCClassMgr : public OMClassMgr {
public:
    OMRCClassMgr(int32 kind, int32 flag, bool query) : mKind(kind), mFlag(flag), mQuery(query) {}
    bool AcceptsKind(int32 kind) override { return kind == mKind; }
    bool Query(OMClass*) override { return mQuery; }

protected:
    OMClass* NewClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData) override {
        return new (std::nothrow) OMRCClass(id, name, shortName, kindData, mFlag);
    }

private:
    int32 mKind;
    int32 mFlag;
    bool mQuery;
};

class OMEventRegClassMgr : public OMRCClassMgr {
public:
    OMEventRegClassMgr() : OMRCClassMgr(kRefEventReg, 0, true) {}
    MgErr Init() override {
        if (Classes().NElts()) return kMgErrNone;
        // The engine's event-registration refnum type: a block of size 4
        // (its size word and an event count of 0).
        static constexpr uInt16 kId[3] = {kRefEventReg, 4, 0};
        static constexpr uChar kName[] = "\x0d"
                                         "EventRegister";
        static constexpr uChar kShort[] = "\x08"
                                          "EventReg";
        return DefineClass(kId, kName, kShort, 0);
    }
};

// ---- Simple managers ---------------------------------------------------------------------

// One class serves every identifier of the kind.
class OMSimpleClassMgr : public OMClassMgr {
public:
    OMSimpleClassMgr(int32 kind, const char* name) : mKind(int16(kind)) { SetPStr(mName, name); }
    bool AcceptsKind(int32 kind) override { return kind == mKind; }
    OMClass* FindClass(const void* id) override {
        return OMIdKind(id) == mKind && Classes().NElts() ? Classes().At(0) : nullptr;
    }
    ConstPStr ClassName() const { return mName; }
    virtual int32 Extra1() { return 0; }
    virtual int32 Extra2() { return 0; }
    virtual int32 Extra3() { return 0; }

private:
    int16 mKind;
    uChar mName[256];
};

} // namespace

// ---- Object class table ------------------------------------------------------------------

void OMSetObjClassTable(const OMObjClassTable* table) {
    gTable = table;
    gIndex.clear();
    try {
        for (int32 i = 0, n = OMObjClassCount(); i < n; ++i)
            if (const OMObjClassEntry* e = gTable->entry(i)) gIndex.emplace_back(e->objectClass, i);
        std::stable_sort(gIndex.begin(), gIndex.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    } catch (const std::bad_alloc&) {
        gIndex.clear(); // look-ups scan the table instead
    }
}

int32 OMObjClassCount() {
    return gTable && gTable->entry && gTable->count > 0 ? gTable->count : 0;
}

const OMObjClassEntry* OMObjClassAt(int32 index) {
    if (index < 0 || index >= OMObjClassCount()) return nullptr;
    return gTable->entry(index);
}

int32 OMObjClassIndex(int16 objectClass) {
    auto it = std::lower_bound(gIndex.begin(), gIndex.end(), objectClass,
                               [](const std::pair<int16, int32>& e, int16 c) { return e.first < c; });
    if (it != gIndex.end() && it->first == objectClass) return it->second;
    // Not in the index (an entry unreadable when the table was installed, or
    // an unknown class): scan the table.
    for (int32 i = 0, n = OMObjClassCount(); i < n; ++i) {
        const OMObjClassEntry* e = gTable->entry(i);
        if (e && e->objectClass == objectClass) return i;
    }
    return -1;
}

namespace om {

bool ObjClassKnown(int16 objectClass) {
    return OMObjClassCount() == 0 || OMObjClassIndex(objectClass) >= 0;
}

bool ObjClassHasTypePartOf(int16 objectClass) {
    if (OMObjClassCount() == 0) return objectClass != 1;
    const OMObjClassEntry* e = OMObjClassAt(OMObjClassIndex(objectClass));
    return e && e->hasTypePart;
}

std::array<OMClassMgr*, 7> MakeFixedManagers() {
    return {new (std::nothrow) OMQXObjClassMgr,
            new (std::nothrow) OMRCClassMgr(kRefVISA, 0, false),
            new (std::nothrow) OMRCClassMgr(kRefVidra, 0, false),
            new (std::nothrow) OMEventRegClassMgr,
            new (std::nothrow) OMRCClassMgr(kRefIVI, 1, false),
            new (std::nothrow) OMSimpleClassMgr(kRefTessline, "Tessline"),
            new (std::nothrow) OMSimpleClassMgr(kRefUserEvent, "User Event")};
}

void ResetBuiltinState() {
    FreeCached();
    gBuiltin = BuiltinState{};
}

} // namespace om
