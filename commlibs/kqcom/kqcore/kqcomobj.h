// The object wrapper behind every class of the component core: one reference
// count, one interface lookup over the class's interface map, one creator.
//
// A class T derives from CKQComObjectRootEx<CKQComMultiThreadModelNoCS> and
// from its interfaces, leaves QueryInterface, AddRef and Release to the
// wrapper and describes its interfaces in a static map:
//
//     class CPeek : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>,
//                   public ISequentialStream, public IPeekSequentialStream {
//     public:
//         static const KQComMapRow* GetInterfaceMap() {
//             static constexpr KQComMapRow kMap[] = {
//                 KQComPlainRow<CPeek, ISequentialStream>(&kIIDSequentialStream),
//                 KQComPlainRow<CPeek, IPeekSequentialStream>(&kIIDPeekSequentialStream),
//                 KQComEndRow()};
//             return kMap;
//         }
//     };
//     ... KQComCreator<CPeek> is the class's creator.
//
// The first row stands for the base interface. Counts change by atomic
// increment and decrement only; objects have no lock in this layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "kqcom/kqcom.h"

// ---- Reference counts ----

// The thread model: atomic counts, no lock of the object's own.
struct CKQComMultiThreadModelNoCS {
    static int32 Increment(std::atomic<int32>& n) { return n.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Release order so that an object's last user's writes happen before
    // its destruction; acquire on the thread that destroys it.
    static int32 Decrement(std::atomic<int32>& n) {
        const int32 v = n.fetch_sub(1, std::memory_order_acq_rel) - 1;
        return v;
    }
};

class CKQComObjectRootBase {
public:
    int32 RefCount() const { return mRefCount.load(std::memory_order_relaxed); }
    // Clean-up that may still call the object through its interfaces: run
    // by the wrapper's destructor, while those calls still reach the
    // wrapper (in T's own destructor they would not).
    void FinalRelease() {}

protected:
    std::atomic<int32> mRefCount{0};
};

template <class ThreadModel> class CKQComObjectRootEx : public CKQComObjectRootBase {
protected:
    int32 InternalAddRef() { return ThreadModel::Increment(mRefCount); }
    int32 InternalRelease() { return ThreadModel::Decrement(mRefCount); }
};

// ---- Interface maps ----

// A function row: (object, requested identifier, out pointer, the row's
// datum). S_OK ends the lookup with the out pointer filled.
using KQComMapFunc = KQResult (*)(void* object, const KQGUID& iid, void** out, uintptr_t datum);

enum KQComRowKind : int32 {
    kKQComRowEnd = 0,
    kKQComRowPlain = 1,
    kKQComRowFunc = 2,
};

struct KQComMapRow {
    const KQGUID* iid;               // null: the row matches every request
    IUnknown* (*cast)(void* object); // plain rows: the designated interface of the object
    KQComMapFunc func;               // function rows
    uintptr_t datum;                 // function rows
    KQComRowKind kind;
};

template <class T, class I> IUnknown* KQComCastTo(void* object) {
    return static_cast<I*>(static_cast<T*>(object));
}
template <class T, class I> constexpr KQComMapRow KQComPlainRow(const KQGUID* iid) {
    return KQComMapRow{iid, &KQComCastTo<T, I>, nullptr, 0, kKQComRowPlain};
}
constexpr KQComMapRow KQComFuncRow(const KQGUID* iid, KQComMapFunc func, uintptr_t datum) {
    return KQComMapRow{iid, nullptr, func, datum, kKQComRowFunc};
}
constexpr KQComMapRow KQComEndRow() {
    return KQComMapRow{nullptr, nullptr, nullptr, 0, kKQComRowEnd};
}

// The map walk, shared by every wrapper: see CKQComObject::QueryInterface.
KQResult KQComMapQuery(void* object, const KQComMapRow* map, const KQGUID& iid, void** out);

// ---- The wrapper ----

template <class T> class CKQComObject final : public T {
public:
    CKQComObject() = default;
    // A Release made by T's own clean-up must not end the object twice:
    // the count is 1 while FinalRelease runs, then T's destructor runs.
    ~CKQComObject() {
        this->mRefCount.store(1, std::memory_order_relaxed);
        T::FinalRelease();
    }

    KQResult QueryInterface(const KQGUID& iid, void** out) override {
        return KQComMapQuery(static_cast<T*>(this), T::GetInterfaceMap(), iid, out);
    }
    uInt32 AddRef() override {
        KQ_ASSERT(this->RefCount() != -1);
        return uInt32(this->InternalAddRef());
    }
    uInt32 Release() override {
        const int32 n = this->InternalRelease();
        KQ_ASSERT(n >= 0);
        if (n == 0) delete this;
        return uInt32(n);
    }
};

// The creator of class T: a new object with the interface iid and one
// reference, or the failure with no object left behind. Precondition: *out
// holds null.
template <class T> KQResult KQComCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    KQ_ASSERT(*out == nullptr);
    if (outer) return kE_INVALIDARG; // objects are never aggregated
    CKQComObject<T>* object = nullptr;
    try {
        object = new (std::nothrow) CKQComObject<T>();
    } catch (const std::bad_alloc&) {
        return kE_OUTOFMEMORY;
    } catch (...) {
        return kE_FAIL;
    }
    if (!object) return kE_OUTOFMEMORY;
    const KQResult hr = object->QueryInterface(iid, out);
    if (KQFailed(hr)) delete object;
    return hr;
}
