// Lookups over the object-class table and the object-reference class table
// (the tables themselves are in objclasstable.cpp).
//
// Member records are searched in the class and then its parents. Both tables
// are constant, so every lookup is lock-free and callable from any thread;
// the object-reference class table's size is a compile-time constant.
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxsource/conn/objclass.h"

namespace {

// A parent chain longer than the table is a corrupt table; bound every walk.
constexpr int32 kMaxDepth = kQXObjClassCount;

// The class whose refnum type has the type index t (its class id), -1 for
// none. The types are in class order, so the entry at index t answers at
// once; the scan is there for a table where they are not.
int32 IndexOfTypeIndex(int32 t) {
    const QXObjClassEntry* table = ObjClassTable();
    if (t >= 0 && t < kQXObjClassCount && table[t].typeIndex == t) return t;
    for (int32 i = 0; i < kQXObjClassCount; ++i)
        if (table[i].typeIndex == t) return i;
    return -1;
}

template <class Rec> const Rec* MemberIn(int32 count, int32 first, const Rec* recs, int32 id) {
    if (count <= 0 || !recs || id < first || id - first >= count) return nullptr;
    return &recs[id - first];
}

const QXPropRecord* PropInChain(int32 index, int32 propId) {
    for (int32 d = 0; index >= 0 && index < kQXObjClassCount && d < kMaxDepth; ++d) {
        const QXObjClassEntry& e = ObjClassTable()[index];
        if (const QXPropRecord* r = MemberIn(e.propCount, e.firstProp, e.props, propId))
            return r->visibility == -1 ? nullptr : r;
        index = e.parent;
    }
    return nullptr;
}

// The class index of a property's value type: the refnum type of a class
// whose type index the record names; -1 for any other value type.
int32 ValueClassOf(const QXPropRecord* r) {
    if (!r || r->typeIndex <= kQXClassGeneric) return -1;
    return IndexOfTypeIndex(r->typeIndex);
}

} // namespace

const QXObjClassEntry* ObjClassAt(int32 index) {
    if (index < 0 || index >= kQXObjClassCount) return nullptr;
    return &ObjClassTable()[index];
}

int32 ObjClassIdAt(int32 index) {
    // The refnum type of each class carries its class id; on this target the
    // object-class types are in class order, so the id is the type index.
    const QXObjClassEntry* e = ObjClassAt(index);
    return e ? e->typeIndex : -1;
}

int32 FindClassIndex(int32 classId) {
    return IndexOfTypeIndex(classId);
}

int32 ClassIndexByName(const char* name, int32 length) {
    if (!name || length < 0) return -1;
    for (int32 i = 0; i < kQXObjClassCount; ++i) {
        const char* n = ObjClassTable()[i].name;
        if (std::strlen(n) == size_t(length) && std::memcmp(n, name, size_t(length)) == 0) return i;
    }
    return -1;
}

int32 ClassIdByName(const char* name, int32 length) {
    const int32 i = ClassIndexByName(name, length);
    return i < 0 ? -1 : ObjClassIdAt(i);
}

bool ClassIsA(int32 classId, int32 ancestorId) {
    int32 index = FindClassIndex(classId);
    const int32 want = FindClassIndex(ancestorId);
    if (want < 0) return false;
    for (int32 d = 0; index >= 0 && d < kMaxDepth; ++d) {
        if (index == want) return true;
        index = ObjClassTable()[index].parent;
    }
    return false;
}

const QXPropRecord* GetClassPropertyRecord(int32 classId, int32 propId, const int32* path) {
    int32 index = FindClassIndex(classId);
    if (index < 0) return nullptr;
    if (!path) return PropInChain(index, propId);
    const int32 count = path[0];
    if (count <= 0) return PropInChain(index, propId);
    const QXPropRecord* r = nullptr;
    for (int32 step = 0; step < count; ++step) {
        r = PropInChain(index, path[1 + step]);
        if (!r) {
            DWarnInternal("Property not found for the class");
            return nullptr;
        }
        if (step + 1 < count) {
            index = ValueClassOf(r);
            if (index < 0) {
                DWarnInternal("Property not found for the class");
                return nullptr;
            }
        }
    }
    return r;
}

const QXMethodRecord* GetClassMethodRecord(int32 classId, int32 methodId) {
    int32 index = FindClassIndex(classId);
    for (int32 d = 0; index >= 0 && d < kMaxDepth; ++d) {
        const QXObjClassEntry& e = ObjClassTable()[index];
        if (const QXMethodRecord* r = MemberIn(e.methodCount, e.firstMethod, e.methods, methodId))
            return r->visibility == -1 ? nullptr : r;
        index = e.parent;
    }
    return nullptr;
}

const QXEventRecord* GetClassEventRecord(int32 classId, int32 eventId) {
    int32 index = FindClassIndex(classId);
    for (int32 d = 0; index >= 0 && d < kMaxDepth; ++d) {
        const QXObjClassEntry& e = ObjClassTable()[index];
        if (const QXEventRecord* r = MemberIn(e.eventCount, e.firstEvent, e.events, eventId)) return r;
        index = e.parent;
    }
    return nullptr;
}

bool PropertyHasFlag(int32 classId, int32 propId, const int32* path, uInt32 mask) {
    const QXPropRecord* r = GetClassPropertyRecord(classId, propId, path);
    return r && (r->flags & mask);
}

bool MethodHasFlag(int32 classId, int32 methodId, uInt32 mask) {
    const QXMethodRecord* r = GetClassMethodRecord(classId, methodId);
    return r && (r->flags & mask);
}

const char* MethodHelpTopic(int32 methodId) {
    if (const QXMethodRecord* r = GetClassMethodRecord(kQXClassApplication, methodId)) return r->helpTopic;
    if (const QXMethodRecord* r = GetClassMethodRecord(kQXClassVI, methodId)) return r->helpTopic;
    return "unknown method selector";
}

const QXObjRefClassEntry* ObjRefClassFind(int32 classId) {
    const QXObjRefClassEntry* t = ObjRefClassTable();
    int32 lo = 0;
    int32 hi = ObjRefClassCount() - 1;
    while (lo <= hi) {
        const int32 mid = lo + (hi - lo) / 2;
        if (t[mid].classId == classId) return &t[mid];
        if (t[mid].classId < classId)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

bool ObjClassHasTypePart(int32 classId) {
    const QXObjRefClassEntry* e = ObjRefClassFind(classId);
    return e && (e->flags & 1);
}

int32 ScriptingClassMissing(void* /*container*/, void* /*object*/, int32 /*kind*/, bool report) {
    if (!report) return 0;
    DWarnInternal("You have added something new to Quorvex & have not added a scripting class for it!");
    return kQXClassGObject;
}
