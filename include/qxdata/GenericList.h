// GenericList: a growable array of 4-byte elements (pointers) behind one
// header pointer; ParamList: the same shape holding reference-counted
// objects, which it AddRefs on insertion and Releases on removal.
//
// Both live on the run-time heap (operator new). A null header (allocation
// failure at construction) leaves a list unusable: it answers as empty and
// refuses insertions. Neither locks: each list belongs to one owner.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "qxtypes.h"

// The reference-counted interface of ParamList elements, in the slot order
// of a COM-like object: query, AddRef, Release.
class QXRefCounted {
public:
    virtual int32 QueryInterface(const void* iid, void** out) = 0;
    virtual uInt32 AddRef() = 0;
    virtual uInt32 Release() = 0;

protected:
    ~QXRefCounted() = default;
};

// The lists' debug reports (GenericList.cpp): the developer assertion
// "GenericList <what> <i> but <n> elts" of a bad index, and a plain report.
void GenericListAssert(const char* file, int32 line, const char* what, long i, long n);
void GenericListReport(const char* file, int32 line, const char* text);

// Comparison of GenericList::BinSearch: (key, pointer to element, data).
using GenericListCompareProc = int32 (*)(const void* key, const void* element, void* data);

template <typename T> class GenericList {
    static_assert(sizeof(T) == 4 && std::is_trivially_copyable_v<T>, "GenericList holds 4-byte values");

public:
    GenericList() : mHdr(new (std::nothrow) Header{}) {}

    // A copy holds the other list's elements with capacity = count.
    GenericList(const GenericList& other) : mHdr(new (std::nothrow) Header{}) {
        int32 n = other.NElts();
        if (!mHdr || n == 0) return;
        mHdr->begin = Allocate(n);
        if (!mHdr->begin) {
            delete mHdr;
            mHdr = nullptr;
            return;
        }
        std::memcpy(mHdr->begin, other.mHdr->begin, size_t(n) * sizeof(T));
        mHdr->end = mHdr->limit = mHdr->begin + n;
    }

    GenericList& operator=(const GenericList& other) {
        if (this != &other) {
            GenericList copy(other);
            std::swap(mHdr, copy.mHdr);
        }
        return *this;
    }

    ~GenericList() {
        if (!mHdr) return;
        ::operator delete(mHdr->begin);
        delete mHdr;
    }

    int32 NElts() const { return mHdr ? int32(mHdr->end - mHdr->begin) : 0; }

    // Element i. Out of range is a caller error: a developer assertion, and element 0's
    // slot is returned (a zeroed scratch slot when the list is empty, so the
    // caller's error cannot reach outside the array).
    T& Index(int32 i) {
        int32 n = NElts();
        if (i < 0 || i >= n) {
            GenericListAssert(__FILE__, __LINE__, "indexed", long(i), long(n));
            if (n == 0) {
                thread_local T scratch;
                std::memset(static_cast<void*>(&scratch), 0, sizeof scratch);
                return scratch;
            }
            i = 0;
        }
        return mHdr->begin[i];
    }
    T& operator[](int32 i) { return Index(i); }

    // Inserts at i; -1 appends. 1 for an index outside [-1, count] (reported),
    // 2 when the array cannot grow or the list is unusable.
    int32 Insert(T elt, int32 i) {
        int32 n = NElts();
        if (i < -1 || i > n) {
            GenericListAssert(__FILE__, __LINE__, "indexed", long(i), long(n));
            return 1;
        }
        if (!mHdr) return 2;
        if (i == -1) i = n;
        if (mHdr->end == mHdr->limit) {
            int32 cap = n + (n > 1 ? n : 1);
            T* grown = Allocate(cap);
            if (!grown) return 2;
            if (n) std::memcpy(grown, mHdr->begin, size_t(n) * sizeof(T));
            ::operator delete(mHdr->begin);
            mHdr->begin = grown;
            mHdr->end = grown + n;
            mHdr->limit = grown + cap;
        }
        std::memmove(mHdr->begin + i + 1, mHdr->begin + i, size_t(n - i) * sizeof(T));
        mHdr->begin[i] = elt;
        ++mHdr->end;
        return 0;
    }

    // Index of the first element equal to value, -1 when none.
    int32 Find(T value) const {
        for (int32 i = 0, n = NElts(); i < n; ++i)
            if (std::memcmp(&mHdr->begin[i], &value, sizeof(T)) == 0) return i;
        return -1;
    }

    // Removes the first element equal to value: 1, or 0 when none.
    int32 Delete(T value) {
        int32 i = Find(value);
        if (i < 0) return 0;
        Remove(i);
        return 1;
    }

    // Removes element i: 1, or 0 (reported) when i is out of range.
    int32 DeleteAt(int32 i) {
        int32 n = NElts();
        if (i < 0 || i >= n) {
            GenericListAssert(__FILE__, __LINE__, "delete", long(i), long(n));
            return 0;
        }
        Remove(i);
        return 1;
    }

    // Binary search over a sorted list: the index of a match, else
    // -(insertion index) - 1; -1 for an empty list.
    int32 BinSearch(const void* key, GenericListCompareProc compare, void* data) const {
        int32 low = 0, high = NElts() - 1, mid = 0, c = 0;
        if (high < 0 || !compare) return -1;
        while (low <= high) {
            mid = int32((uInt32(low) + uInt32(high)) >> 1);
            c = compare(key, &mHdr->begin[mid], data);
            if (c == 0) return mid;
            if (c > 0)
                low = mid + 1;
            else
                high = mid - 1;
        }
        return c < 0 ? -(mid + 1) : -(mid + 2);
    }

private:
    struct Header {
        T* begin;
        T* end;
        T* limit;
    };

    static T* Allocate(int32 n) { return static_cast<T*>(::operator new(size_t(n) * sizeof(T), std::nothrow)); }

    void Remove(int32 i) {
        int32 n = NElts();
        std::memmove(mHdr->begin + i, mHdr->begin + i + 1, size_t(n - 1 - i) * sizeof(T));
        --mHdr->end;
    }

    Header* mHdr;
};

template <typename T> class ParamList {
public:
    ParamList() : mHdr(new (std::nothrow) Header{}) {}
    ParamList(const ParamList&) = delete;
    ParamList& operator=(const ParamList&) = delete;

    // Releases what the list still holds.
    virtual ~ParamList() {
        if (!mHdr) return;
        Clear();
        ::operator delete(mHdr->begin);
        delete mHdr;
    }

    // i <= count inserts at i (i < 1 at the front), else appends; the object
    // is AddRef'd. 2 without an array or when the array cannot grow.
    int32 Insert(T* obj, int32 i) {
        if (!mHdr) return 2;
        try {
            int32 n = NElts();
            if (i < 1) i = 0;
            if (i > n) i = n;
            if (mHdr->end == mHdr->limit) Grow(n + (n > 1 ? n : 1));
            std::memmove(mHdr->begin + i + 1, mHdr->begin + i, size_t(n - i) * sizeof(T*));
            mHdr->begin[i] = obj;
            ++mHdr->end;
            if (obj) obj->AddRef();
        } catch (...) {
            GenericListReport(__FILE__, __LINE__, "Error in Insert into Param List ");
            return 2;
        }
        return 0;
    }

    // Element i; null without an array or when i >= count. A negative index
    // throws std::out_of_range.
    T* At(int32 i) const {
        if (i < 0) throw std::out_of_range("ParamList::At");
        if (!mHdr || i >= NElts()) return nullptr;
        return mHdr->begin[i];
    }

    int32 NElts() const { return mHdr ? int32(mHdr->end - mHdr->begin) : 0; }

    // Removes element i (0 the front) and Releases it: 0. The largest int32
    // removes the first element. 1 for any other index, 2 without an array.
    int32 DeleteAt(int32 i) {
        if (!mHdr) return 2;
        try {
            int32 n = NElts();
            if (i == INT32_MAX) i = 0;
            if (i < 0 || i >= n) return 1;
            T* obj = mHdr->begin[i];
            std::memmove(mHdr->begin + i, mHdr->begin + i + 1, size_t(n - 1 - i) * sizeof(T*));
            --mHdr->end;
            // Released after removal: the object's end may look at the list.
            if (obj) obj->Release();
        } catch (...) {
            GenericListReport(__FILE__, __LINE__, "Error in Delete from Param List ");
            return 1;
        }
        return 0;
    }

    // Releases every non-null element and empties the array.
    void Clear() {
        if (!mHdr) return;
        while (mHdr->end != mHdr->begin) {
            T* obj = *--mHdr->end;
            if (obj) obj->Release();
        }
    }

private:
    struct Header {
        T** begin;
        T** end;
        T** limit;
    };

    void Grow(int32 cap) {
        auto* grown = static_cast<T**>(::operator new(size_t(cap) * sizeof(T*)));
        int32 n = NElts();
        if (n) std::memcpy(grown, mHdr->begin, size_t(n) * sizeof(T*));
        ::operator delete(mHdr->begin);
        mHdr->begin = grown;
        mHdr->end = grown + n;
        mHdr->limit = grown + cap;
    }

    Header* mHdr;
};

// The instances the engine uses, built once in GenericList.cpp.
extern template class GenericList<void*>;
extern template class ParamList<QXRefCounted>;
