// A fake outside library of waveform objects for the waveform conversion
// tests: its objects implement the waveform interfaces themselves (with the
// interfaces' calling convention) and hold their samples in memory of their
// own, as component code made elsewhere does.

#include <vector>

#include "kqcom/wdtwaveform.h"

namespace {

// Builds reference-counted waveforms with predictable samples, singly or in an array, and hands
// them out as raw interface pointers through the two exported functions at the end. An object
// starts with one reference, owned by its creator, and deletes itself when Release brings the
// count to zero. An array holds one reference on each item and GetItem adds another for the
// caller, so an item can outlive its array. The counts are plain integers, so sharing an object
// between threads needs outside locking.
class Wave final : public IWDTWaveform {
public:
    Wave(int32 kind, int32 count, float64 t0, float64 dt) : mKind(kind), mT0(t0), mDt(dt) {
        // A negative count leaves both vectors empty, and the loop then runs zero times. Otherwise
        // sample 3, for instance, is 4.5 as a double and 4 as an int16.
        Resize(count);
        for (int32 i = 0; i < count; ++i) {
            mDbl[size_t(i)] = i * 1.5;
            mI16[size_t(i)] = int16(i + 1);
        }
    }
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++mRefs); }
    uInt32 Release() override {
        // The new count is kept in a local because the member is gone once the object has deleted
        // itself.
        const int32 n = --mRefs;
        if (n == 0) delete this;
        return uInt32(n);
    }
    // Both vectors change length together, so the count GetInfo takes from mDbl holds for either
    // kind. Growing keeps the old samples and appends zeros, but may move the storage and leave
    // data pointers from an earlier GetInfo dangling.
    KQResult Resize(int32 n) override {
        if (n < 0) return kE_FAIL;
        mDbl.resize(size_t(n));
        mI16.resize(size_t(n));
        return kS_OK;
    }
    KQResult GetInfo(uInt32 flags, WDTInfo* info) override {
        *info = WDTInfo{};
        info->dt = mDt;
        info->t0 = mT0;
        info->flags = flags;
        info->count = int32(mDbl.size());
        info->kind = mKind;
        info->data = mKind == kWDTKindDBL ? static_cast<void*>(mDbl.data()) : static_cast<void*>(mI16.data());
        info->sampleStride = 8;
        info->errorCode = mError;
        info->owner = this;
        info->format = 3;
        return kS_OK;
    }
    KQResult SetInfo(const WDTInfo* info) override {
        // Kind, count and data in info are ignored: the length changes through Resize alone.
        mT0 = info->t0;
        mDt = info->dt;
        mError = info->errorCode;
        return kS_OK;
    }
    KQResult SetError(int32 code, int32) override {
        mError = code;
        return kS_OK;
    }
    KQResult GetInfoFormat(int32* f) override {
        *f = 3;
        return kS_OK;
    }
    KQResult HasAttribute(const char*) override { return kE_FAIL; }
    KQResult SetStringAttribute(const char*, const char*) override { return kE_FAIL; }
    KQResult GetStringAttribute(const char*, char*, int32) override { return kE_FAIL; }
    KQResult SetI32Attribute(const char*, int32) override { return kE_FAIL; }
    KQResult GetI32Attribute(const char*, int32*) override { return kE_FAIL; }
    KQResult SetDoubleAttribute(const char*, float64) override { return kE_FAIL; }
    KQResult GetDoubleAttribute(const char*, float64*) override { return kE_FAIL; }
    KQResult SetBooleanAttribute(const char*, int32) override { return kE_FAIL; }
    KQResult GetBooleanAttribute(const char*, int32*) override { return kE_FAIL; }
    KQResult ResizeTable(int32, int32, int32) override { return kE_FAIL; }
    KQResult GetDataInfo(int32, WDTDataInfo*) override { return kE_FAIL; }
    KQResult SetDataInfo(const WDTDataInfo*) override { return kE_FAIL; }
    KQResult SetNumericArrayAttribute(const char*, int32, const void*, int32) override { return kE_FAIL; }
    KQResult GetNumericArrayAttribute(const char*, int32, void*, int32, int32*) override { return kE_FAIL; }

private:
    // Private, so outside code can neither delete an object nor put one on the stack; its life
    // ends through Release.
    ~Wave() = default;
    int32 mKind;
    int32 mRefs = 1;
    float64 mT0, mDt;
    int32 mError = 0;
    std::vector<float64> mDbl;
    std::vector<int16> mI16;
};

class WaveArray final : public IWDTWaveformArray {
public:
    WaveArray(int32 kind, int32 items, int32 count) : mKind(kind), mCount(count) { Allocate(kind, items, -1); }
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return uInt32(++mRefs); }
    uInt32 Release() override {
        const int32 n = --mRefs;
        if (n == 0) {
            // This gives up just the array's own reference; an item a caller still holds from
            // GetItem stays alive.
            for (Wave* w : mItems)
                w->Release();
            delete this;
        }
        return uInt32(n);
    }
    KQResult GetCount(int32* n) override {
        *n = int32(mItems.size());
        return kS_OK;
    }
    KQResult GetItem(int32 i, IWDTWaveform** out) override {
        if (i < 0 || i >= int32(mItems.size())) return kE_FAIL;
        // The added reference belongs to the caller, who must Release it.
        mItems[size_t(i)]->AddRef();
        *out = mItems[size_t(i)];
        return kS_OK;
    }
    KQResult Reserved(int32) override { return kE_FAIL; }
    KQResult Allocate(int32, int32 items, int32) override {
        // Grows only: a smaller request changes nothing, and existing items keep their index and
        // pointer. The kind argument is ignored in favour of mKind. With mCount 4, item 2 gets 6
        // samples, t0 20.0 and dt 2.5.
        while (int32(mItems.size()) < items) {
            const int32 i = int32(mItems.size());
            mItems.push_back(new Wave(mKind, mCount + i, 10.0 * i, 0.5 + i));
        }
        return kS_OK;
    }
    KQResult Clear() override { return kE_FAIL; }
    KQResult SetError(int32, int32) override { return kE_FAIL; }
    KQResult GetInfoArray(uInt32, int32, WDTInfo*) override { return kE_FAIL; }
    KQResult SetInfoArray(int32, const WDTInfo*) override { return kE_FAIL; }

private:
    ~WaveArray() = default;
    int32 mKind;
    int32 mCount;
    int32 mRefs = 1;
    std::vector<Wave*> mItems;
};

} // namespace

// A waveform of kind (DBL or I16) with count samples (i * 1.5, or i + 1).
QX_EXTERN_C IWDTWaveform* WaveLibNew(int32 kind, int32 count, float64 t0, float64 dt) {
    return new Wave(kind, count, t0, dt);
}

// An array of items waveforms; item i has count + i samples, t0 10 i and
// dt 0.5 + i.
QX_EXTERN_C IWDTWaveformArray* WaveLibNewArray(int32 kind, int32 items, int32 count) {
    return new WaveArray(kind, items, count);
}
