// The class callback registry of the VI Server, the connector-pane check of
// callback VIs, and the mutex entries of the compatibility routine table.
//
// Owns the registry: an outer list of class entries {class key, inner list},
// each inner list of named entries {name copy, VI reference}; names compare
// case-sensitively. No lock (the VI Server's method handler is its only
// caller). Calls the object class table (class descent) and, to release a
// removed entry's VI reference, the VI Server's release procedure.
#include "qxsource/server/classcallback.h"

#include "qxsource/server/classcallbackseams.h"

#include <cstring>
#include <new>

#include "mgsource/text/support.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/GenericList.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/omclasstable.h"
#include "qxsource/typeddata/omid.h"

namespace {

struct NamedEntry {
    LStrHandle name;
    ClassCallbackVIRef value;
};

struct ClassEntry {
    int32 key;
    GenericList<void*> names;
};

GenericList<void*>* gRegistry = nullptr;
void ReleaseWhileMembersStarted(ClassCallbackVIRef viRef) {
    if (AppMembersStarted()) AppOperatorRefRelease(viRef);
}
constexpr ClassCallbackSeams kClassCallbackReal = {&ReleaseWhileMembersStarted};

ClassEntry* FindClass(int32 key, int32* index = nullptr) {
    if (!gRegistry) return nullptr;
    for (int32 i = 0, n = gRegistry->NElts(); i < n; ++i) {
        auto* c = static_cast<ClassEntry*>((*gRegistry)[i]);
        if (c->key == key) {
            if (index) *index = i;
            return c;
        }
    }
    return nullptr;
}

int32 FindName(ClassEntry* c, const LStr* name) {
    for (int32 i = 0, n = c->names.NElts(); i < n; ++i) {
        auto* e = static_cast<NamedEntry*>(c->names[i]);
        if (LStrCmp(e->name ? *e->name : nullptr, name) == 0) return i;
    }
    return -1;
}

void FreeEntry(NamedEntry* e, bool release) {
    if (release) gClassCallbackSeams.Now().release(e->value);
    if (e->name) DSDisposeHandle(reinterpret_cast<UHandle>(e->name));
    delete e;
}

// Removes entry i of class c (and c itself when emptied); its value.
ClassCallbackVIRef RemoveAt(ClassEntry* c, int32 i) {
    auto* e = static_cast<NamedEntry*>(c->names[i]);
    ClassCallbackVIRef v = e->value;
    c->names.DeleteAt(i);
    FreeEntry(e, true);
    if (c->names.NElts() == 0) {
        gRegistry->Delete(c);
        delete c;
    }
    return v;
}

} // namespace

constinit QXSeam<ClassCallbackSeams> gClassCallbackSeams{&kClassCallbackReal};

MgErr ClassCallbackSet(int32 classKey, const LStr* name, ClassCallbackVIRef viRef, ClassCallbackVIRef* oldValue) {
    if (oldValue) *oldValue = 0;
    if (!gRegistry) {
        gRegistry = new (std::nothrow) GenericList<void*>;
        if (!gRegistry) return kMgErrMemFull;
    }
    ClassEntry* c = FindClass(classKey);
    if (!c) {
        c = new (std::nothrow) ClassEntry{classKey, {}};
        if (!c) return kMgErrMemFull;
        if (gRegistry->Insert(c, -1)) {
            delete c;
            return kMgErrMemFull;
        }
    }
    int32 i = FindName(c, name);
    if (i >= 0) {
        auto* e = static_cast<NamedEntry*>(c->names[i]);
        if (oldValue) *oldValue = e->value;
        e->value = viRef;
        return kMgErrNone;
    }
    auto* e = new (std::nothrow) NamedEntry{nullptr, viRef};
    if (!e) return kMgErrMemFull;
    int32 len = name ? name->cnt : 0;
    if ((len && LStrFromPtr(&e->name, len, name->str)) || c->names.Insert(e, -1)) {
        FreeEntry(e, false);
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

bool ClassCallbackFind(int32 classKey, const LStr* name, ClassCallbackVIRef* value) {
    ClassEntry* c = FindClass(classKey);
    int32 i = c ? FindName(c, name) : -1;
    if (i < 0) return false;
    if (value) *value = static_cast<NamedEntry*>(c->names[i])->value;
    return true;
}

bool ClassCallbackRemove(int32 classKey, const LStr* name, ClassCallbackVIRef* value) {
    ClassEntry* c = FindClass(classKey);
    int32 i = c ? FindName(c, name) : -1;
    if (i < 0) return false;
    ClassCallbackVIRef v = RemoveAt(c, i);
    if (value) *value = v;
    return true;
}

int32 ClassCallbackRemoveName(const LStr* name) {
    if (!gRegistry) return 0;
    int32 removed = 0;
    for (int32 k = gRegistry->NElts() - 1; k >= 0; --k) {
        auto* c = static_cast<ClassEntry*>((*gRegistry)[k]);
        int32 i = FindName(c, name);
        if (i < 0) continue;
        RemoveAt(c, i);
        ++removed;
    }
    return removed;
}

void ClassCallbackDisposeAll() {
    if (!gRegistry) return;
    for (int32 k = gRegistry->NElts() - 1; k >= 0; --k) {
        auto* c = static_cast<ClassEntry*>((*gRegistry)[k]);
        for (int32 i = c->names.NElts() - 1; i >= 0; --i)
            FreeEntry(static_cast<NamedEntry*>(c->names[i]), true);
        delete c;
    }
    delete gRegistry;
    gRegistry = nullptr;
}

// ---- Connector-pane check ------------------------------------------------------------

namespace {

constexpr uInt16 kTermOutput = 0x100;

bool NameIs(const TD* td, const char* text) {
    ConstPStr name = TDHasName(td) ? TDName(td) : nullptr;
    size_t n = std::strlen(text);
    return name && name[0] == n && std::memcmp(name + 1, text, n) == 0;
}

// Whether objectClass is classKey or descends from it in the class table.
bool ClassDescends(int32 objectClass, int32 classKey) {
    if (objectClass == classKey) return true;
    int32 i = OMObjClassIndex(int16(objectClass));
    for (int32 steps = OMObjClassCount(); i >= 0 && steps > 0; --steps) {
        const OMObjClassEntry* e = OMObjClassAt(i);
        if (!e) return false;
        if (e->objectClass == classKey) return true;
        i = e->parentIndex;
    }
    return false;
}

} // namespace

bool CallbackVIPaneOK(int32 classKey, const TD* pane) {
    if (!pane) return false;
    pane = TDSkipWrapper(pane);
    if (TDCode(pane) != functionCode) return false;
    const uChar* p = TDBytes(pane);
    int32 n = TDGetU16(p + 4);
    enum { kObjRef, kCtxIn, kCtxOut, kTraverse, kCount };
    static const char* const kNames[kCount] = {"objref", "context in", "context out", "traverse flags"};
    bool seen[kCount] = {};
    for (int32 i = 0; i < n; ++i) {
        const TD* t = TDNthElt(pane, i);
        bool output = (TDGetU16(p + 8 + 2 * i) & kTermOutput) != 0;
        const TD* ts = TDSkipWrapper(t);
        int32 code = TDCode(ts);
        for (int32 k = 0; k < kCount; ++k) {
            if (!NameIs(t, kNames[k])) continue;
            bool ok;
            switch (k) {
            case kObjRef:
                ok = !output && code == kTDRefnum && TDRefnumKind(ts) == kRefQXObject &&
                     ClassDescends(OMIdObjClass(TDGetOMId(ts)), classKey);
                break;
            case kCtxIn:
                ok = !output && code == kTDVariant;
                break;
            case kCtxOut:
                ok = output && code == kTDVariant;
                break;
            default:
                ok = output && code >= 1 && code <= 30;
                break;
            }
            if (!ok) return false;
            seen[k] = true;
        }
    }
    return seen[kObjRef] && seen[kCtxIn] && seen[kCtxOut] && seen[kTraverse];
}

// ---- Mutex entries ---------------------------------------------------------------------

extern "C" {

// The thread manager's own acquire and release are these operations: an
// atomic increment that waits on the mutex's event when the result is not 0,
// an atomic decrement that signals it when the result is not negative (and
// refuses to release a free mutex, which would leave it unusable).
QX_CALLBACK void CompatMutexAcquire(ThMutex m) noexcept {
    ThMutexAcquire(m);
}

QX_CALLBACK void CompatMutexRelease(ThMutex m) noexcept {
    ThMutexRelease(m);
}

} // extern "C"
