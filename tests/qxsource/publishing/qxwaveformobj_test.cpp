// The engine's waveform objects over real engine waveforms: their
// interfaces, the edge cases of items, allocation, records and attributes,
// and the conversions both ways with objects of our own and with an
// outside object (a class of this test implementing the interfaces, called
// through the same tables).

#include "qxsource/publishing/qxwaveformobj.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxapi/abstime.h"
#include "qxapi/cintfuncs.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "qxsource/publishing/qxwaveform.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/measuredata.h"

namespace {

// Drives waveform objects, single and array, through their interfaces, and moves data between them
// and engine waveforms with the two conversions. Objects come from NewSingle and NewArray, from
// views laid over engine data, or from the library that WaveLib loads; EngineWave holds the engine
// side as bytes and is read back through a view. The usual path gets a record with GetInfo, writes
// samples through its data pointer, stores the other fields with SetInfo and then converts. The
// fixture compares the live object count before and after each test, so a test has to release the
// engine objects and views it made.
const TD* WaveTD(int32 isArray) {
    const MeasureDataType* m = MDTForFlavor(kMDTDBLWaveform);
    return isArray ? m->arrayTD : m->valueTD;
}

// The creator answers through a void pointer, so the cast is right only because the last argument,
// 0, asks for a single waveform; 1 asks for an array. The caller holds the one reference and has
// to release it.
IWDTWaveform* NewSingle(int16 flavor = kMDTDBLWaveform) {
    void* o = nullptr;
    EXPECT_EQ(WDTCreateWaveformObject(&o, flavor, 0), kS_OK);
    return static_cast<IWDTWaveform*>(o);
}
IWDTWaveformArray* NewArray() {
    void* o = nullptr;
    EXPECT_EQ(WDTCreateWaveformObject(&o, kMDTDBLWaveform, 1), kS_OK);
    return static_cast<IWDTWaveformArray*>(o);
}

// The fake outside library: waveform objects made outside the engine.
struct WaveLib {
    using NewFn = IWDTWaveform* (*)(int32 kind, int32 count, float64 t0, float64 dt);
    using NewArrayFn = IWDTWaveformArray* (*)(int32 kind, int32 items, int32 count);
    WaveLib() : handle(dlopen(QX_FAKE_WAVELIB, RTLD_NOW)) {
        // With RTLD_NOW an unresolved symbol makes the load itself fail instead of a later call.
        // The function pointers then stay null, and the tests assert make before they first use
        // it.
        if (!handle) return;
        // dlsym knows no types, so the library's functions must have exactly the signatures of the
        // aliases above.
        make = reinterpret_cast<NewFn>(dlsym(handle, "WaveLibNew"));
        makeArray = reinterpret_cast<NewArrayFn>(dlsym(handle, "WaveLibNewArray"));
    }
    void* handle;
    NewFn make = nullptr;
    NewArrayFn makeArray = nullptr;
};
const WaveLib& Lib() {
    static const WaveLib lib; // stays loaded: its objects may outlive a test
    return lib;
}

// An engine DBL waveform of its own.
class EngineWave {
public:
    // The bytes are zeroed before the default value is built in them, so the handles inside start
    // out null.
    EngineWave() : mBytes(size_t(DataSize(WaveTD(0))), 0) { EXPECT_EQ(InflateDefData(WaveTD(0), data()), kMgErrNone); }
    ~EngineWave() { DeflateValue(WaveTD(0), data()); }
    uChar* data() { return mBytes.data(); }
    // Read and written through a view.
    WDTInfo Info() {
        // The view works on the buffer in place and is released before the return. The data
        // pointer in the record still points at this waveform's own samples, so it is good only
        // while the EngineWave lives and its samples are not resized.
        auto* v = static_cast<IWDTWaveform*>(WDTNewView(WaveTD(0), data(), 0));
        WDTInfo info{};
        EXPECT_EQ(v->GetInfo(0, &info), kS_OK);
        v->Release();
        return info;
    }

private:
    std::vector<uChar> mBytes;
};

class WaveformObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        // The count is taken as a starting point and not expected to be zero, since objects from
        // elsewhere may already be alive.
        mLive = WDTLiveObjects();
    }
    void TearDown() override { EXPECT_EQ(WDTLiveObjects(), mLive); }
    int32 mLive = 0;
};

TEST_F(WaveformObjectTest, ObjectsAnswerTheirInterfaceWithoutACountAndAreKnownAsOurs) {
    IWDTWaveform* w = NewSingle();
    IWDTWaveformArray* a = NewArray();
    // A marker value, to show that a refused query leaves the pointer as it was.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(w->QueryInterface(kIIDUnknown, &out), kE_FAIL);
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
    // A granted query adds no reference, unlike the usual COM rule, so there is nothing to release
    // for it. The 1 that AddRef answers below confirms it.
    EXPECT_EQ(w->QueryInterface(kIIDWaveformA, &out), kS_OK);
    EXPECT_EQ(out, w);
    EXPECT_EQ(w->QueryInterface(kIIDWaveformB, &out), kE_FAIL);
    EXPECT_EQ(a->QueryInterface(kIIDWaveformB, &out), kS_OK);
    EXPECT_EQ(a->QueryInterface(kIIDWaveformA, &out), kE_FAIL);
    // Counts are answered as they were before the change.
    EXPECT_EQ(w->AddRef(), 1u);
    // AddRef answered 1 and made it 2; this answers 2 and leaves the one reference that the last
    // Release of the test gives up.
    EXPECT_EQ(w->Release(), 2u);
    EXPECT_TRUE(WDTIsOwnObject(w));
    EXPECT_TRUE(WDTIsOwnObject(a));
    ASSERT_NE(Lib().make, nullptr) << dlerror();
    IWDTWaveform* outside = Lib().make(kWDTKindDBL, 1, 0, 1);
    EXPECT_FALSE(WDTIsOwnObject(outside));
    outside->Release();
    int32 format = 0;
    EXPECT_EQ(w->GetInfoFormat(&format), kS_OK);
    EXPECT_EQ(format, 3);
    // An object's first word is the pointer to its interface table, so table 1 must be the very
    // one a single waveform uses and table 2 the one an array uses. Number 3 exists as well, and 4
    // is past the end and gives null.
    EXPECT_EQ(WDTGetInterfaceTable(1), *reinterpret_cast<const void* const*>(w));
    EXPECT_EQ(WDTGetInterfaceTable(2), *reinterpret_cast<const void* const*>(a));
    EXPECT_NE(WDTGetInterfaceTable(3), nullptr);
    EXPECT_EQ(WDTGetInterfaceTable(4), nullptr);
    // For an array type the kind is that of the waveforms in it.
    EXPECT_EQ(WDTElementKind(WaveTD(1)), kWDTKindDBL);
    EXPECT_EQ(WDTElementKind(MDTForFlavor(kMDTI16Waveform)->valueTD), kWDTKindI16);
    w->Release();
    a->Release();
}

TEST_F(WaveformObjectTest, ArraysAllocateAndHandOutItemsInRange) {
    IWDTWaveformArray* a = NewArray();
    int32 n = -1;
    ASSERT_EQ(a->GetCount(&n), kS_OK);
    EXPECT_EQ(n, 0);
    IWDTWaveform* item = nullptr;
    EXPECT_EQ(a->GetItem(0, &item), kE_FAIL);
    EXPECT_EQ(a->Allocate(kWDTKindI16, 3, 10), kE_FAIL); // not the array's kind
    // The refused Allocate must not have changed the length.
    EXPECT_EQ(a->GetCount(&n), kS_OK);
    EXPECT_EQ(n, 0);
    // kWDTKindAny fits whatever kind the array has; this makes 3 items of 10 samples, with valid
    // indexes 0 to 2.
    ASSERT_EQ(a->Allocate(kWDTKindAny, 3, 10), kS_OK);
    EXPECT_EQ(a->GetCount(&n), kS_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(a->GetItem(3, &item), kE_FAIL);
    ASSERT_EQ(a->GetItem(2, &item), kS_OK);
    WDTInfo info{};
    EXPECT_EQ(item->GetInfo(0, &info), kS_OK);
    EXPECT_EQ(info.count, 10);
    // GetItem hands out a reference that the caller has to release.
    item->Release();
    // Only the length changes with samples -1.
    ASSERT_EQ(a->Allocate(kWDTKindDBL, 4, -1), kS_OK);
    std::vector<WDTInfo> infos(4);
    // Five records from index 0 are one more than the array has. The request fails as a whole and
    // is not cut to four, and infos has no room for a fifth.
    EXPECT_EQ(a->GetInfoArray(0, 5, infos.data()), kE_FAIL);
    ASSERT_EQ(a->GetInfoArray(0, 4, infos.data()), kS_OK);
    // The three old items keep their 10 samples and the added one starts with none.
    const int32 counts[] = {10, 10, 10, 0};
    for (int32 i = 0; i < 4; ++i) {
        EXPECT_EQ(infos[size_t(i)].count, counts[i]) << i;
        EXPECT_EQ(infos[size_t(i)].owner, nullptr) << i;
        // The records are copies, so the intervals 0.5, 1.5, 2.5 and 3.5 reach the waveforms only
        // with SetInfoArray; item 3 then reads 3.5.
        infos[size_t(i)].dt = 0.5 + i;
    }
    ASSERT_EQ(a->SetInfoArray(4, infos.data()), kS_OK);
    ASSERT_EQ(a->GetItem(3, &item), kS_OK);
    EXPECT_EQ(item->GetInfo(0, &info), kS_OK);
    EXPECT_EQ(info.dt, 3.5);
    item->Release();
    EXPECT_EQ(a->Reserved(0), kE_FAIL);
    EXPECT_EQ(a->SetError(1, 0), kE_FAIL);
    EXPECT_EQ(a->Clear(), kS_OK);
    EXPECT_EQ(a->GetCount(&n), kS_OK);
    EXPECT_EQ(n, 0);
    a->Release();
}

TEST_F(WaveformObjectTest, RecordsReadAndWriteTheWaveformInPlace) {
    IWDTWaveform* w = NewSingle();
    WDTInfo info{};
    info.count = 5;
    // With these flags the count passed in, 5, becomes the waveform's length. The record comes
    // back with only the low bit left in its flags.
    ASSERT_EQ(w->GetInfo(0x1001, &info), kS_OK);
    EXPECT_EQ(info.flags, 0x0001u);
    EXPECT_EQ(info.count, 5);
    EXPECT_EQ(info.kind, kWDTKindDBL);
    // The stride is in bytes, one float64 for each sample.
    EXPECT_EQ(info.sampleStride, 8);
    EXPECT_EQ(info.owner, w);
    ASSERT_NE(info.data, nullptr);
    static_cast<float64*>(info.data)[4] = 42.0; // samples are written in place
    info.t0 = 1000.25;
    info.dt = 0.125;
    info.errorCode = -7;
    // Stores the time, interval and error code from the record. The sample needs no storing, as it
    // was written straight into the waveform.
    EXPECT_EQ(w->SetInfo(&info), kS_OK);
    WDTDataInfo data{};
    ASSERT_EQ(w->GetDataInfo(kWDTAccessRead, &data), kS_OK);
    EXPECT_EQ(data.rows, 5);
    EXPECT_EQ(data.columns, 1);
    EXPECT_EQ(data.dt, 0.125);
    // This record carries the time as an engine time stamp, so it is converted before the
    // comparison. 1000.25 and 0.125 are exact in binary, which allows a test for plain equality.
    EXPECT_EQ(AbsTimeToDouble(&data.t0), 1000.25);
    // The -7 stored above does not show up here; only GetInfo answers it, as checked below.
    EXPECT_EQ(data.errorCode, 0);
    EXPECT_EQ(static_cast<float64*>(data.data)[4], 42.0);
    WDTInfo again{};
    ASSERT_EQ(w->GetInfo(0, &again), kS_OK);
    EXPECT_EQ(again.errorCode, -7);
    EXPECT_EQ(w->Resize(0), kS_OK);
    ASSERT_EQ(w->GetDataInfo(kWDTAccessRead, &data), kS_OK);
    EXPECT_EQ(data.rows, 0);
    // An empty waveform has no sample pointer at all, so callers have to look at rows before they
    // use data.
    EXPECT_EQ(data.data, nullptr);
    w->Release();

    // Digital data: its table, with interval 1 and time zero.
    IWDTWaveform* d = NewSingle(kMDTDigitalData);
    ASSERT_NE(d, nullptr);
    // Digital data gives no sample record; its contents are reached through GetDataInfo instead,
    // as 3 rows of 4 columns after the resize.
    EXPECT_EQ(d->GetInfo(0, &info), kE_FAIL);
    EXPECT_EQ(d->ResizeTable(3, 4, 0), kS_OK);
    ASSERT_EQ(d->GetDataInfo(kWDTAccessRead, &data), kS_OK);
    EXPECT_EQ(data.kind, kWDTKindDigitalData);
    EXPECT_EQ(data.rows, 3);
    EXPECT_EQ(data.columns, 4);
    EXPECT_NE(data.data, nullptr);
    EXPECT_EQ(data.dt, 1.0);
    EXPECT_EQ(AbsTimeToDouble(&data.t0), 0.0);
    EXPECT_EQ(d->HasAttribute("x"), kE_FAIL); // no attributes on this kind
    d->Release();
}

TEST_F(WaveformObjectTest, AttributesTravelWithTheirTypes) {
    IWDTWaveform* w = NewSingle();
    // The starting values differ from what a cleared read gives, so the two outcomes can be told
    // apart: i stays 5, while b goes from 7 to 0 and text from zzz to empty.
    int32 i = 5;
    float64 x = 2.5;
    int32 b = 7;
    char text[8] = "zzz";
    // No attribute yet: everything answers S_OK and reads leave or clear.
    EXPECT_EQ(w->HasAttribute("gain"), kS_OK);
    EXPECT_EQ(w->GetI32Attribute("gain", &i), kS_OK);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(w->GetBooleanAttribute("on", &b), kS_OK);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(w->GetStringAttribute("unit", text, sizeof text), kS_OK);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(w->SetI32Attribute("gain", 12), kS_OK);
    EXPECT_EQ(w->HasAttribute("gain"), kS_OK);
    EXPECT_EQ(w->HasAttribute("offset"), kE_FAIL);
    EXPECT_EQ(w->GetI32Attribute("gain", &i), kS_OK);
    EXPECT_EQ(i, 12);
    EXPECT_EQ(w->GetDoubleAttribute("gain", &x), kS_OK); // converted on read
    EXPECT_EQ(x, 12.0);
    ASSERT_EQ(w->SetDoubleAttribute("offset", -0.5), kS_OK);
    EXPECT_EQ(w->GetDoubleAttribute("offset", &x), kS_OK);
    EXPECT_EQ(x, -0.5);
    // A nonzero value is kept as true, so the 9 reads back as 1.
    ASSERT_EQ(w->SetBooleanAttribute("on", 9), kS_OK);
    EXPECT_EQ(w->GetBooleanAttribute("on", &b), kS_OK);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(w->SetStringAttribute("unit", "millivolts"), kS_OK);
    EXPECT_EQ(w->GetStringAttribute("unit", text, sizeof text), kS_OK);
    // The buffer has 8 bytes, which leaves room for 7 characters and the closing zero.
    EXPECT_STREQ(text, "millivo"); // cut to the buffer
    // Numeric arrays: the full length is answered, the buffer filled as
    // far as it goes and the rest of it cleared.
    const int32 values[] = {4, 5, 6};
    ASSERT_EQ(w->SetNumericArrayAttribute("taps", kTDI32, values, 3), kS_OK);
    struct Case {
        int32 capacity;
        std::vector<int32> expected;
    } cases[] = {{5, {4, 5, 6, 0, 0}}, {2, {4, 5}}, {0, {}}};
    for (const Case& c : cases) {
        // Filled with -1 so that cleared places show. Capacity 5 gives 4, 5, 6, 0, 0 and capacity
        // 2 gives 4, 5, yet the count is 3 each time, so a caller can ask for the length with
        // capacity 0.
        std::vector<int32> buffer(size_t(c.capacity), -1);
        int32 count = -1;
        EXPECT_EQ(w->GetNumericArrayAttribute("taps", kTDI32, buffer.data(), c.capacity, &count), kS_OK);
        EXPECT_EQ(count, 3) << c.capacity;
        EXPECT_EQ(buffer, c.expected) << c.capacity;
    }
    float64 asDouble[3] = {};
    int32 count = 0;
    // The values were stored as I32 and are converted for a reader that asks for DBL.
    EXPECT_EQ(w->GetNumericArrayAttribute("taps", kTDDBL, asDouble, 3, &count), kS_OK);
    EXPECT_EQ(asDouble[2], 6.0);
    EXPECT_EQ(w->SetNumericArrayAttribute("taps", 99, values, 3), kE_FAIL);
    w->Release();
    // A waveform without attributes writes nothing.
    IWDTWaveform* fresh = NewSingle();
    int32 untouched[2] = {7, 7};
    // The call below succeeds without touching the count or the buffer, so a caller has to preset
    // the count to notice that nothing was read.
    count = -1;
    EXPECT_EQ(fresh->GetNumericArrayAttribute("taps", kTDI32, untouched, 2, &count), kS_OK);
    EXPECT_EQ(untouched[0], 7);
    EXPECT_EQ(count, -1);
    fresh->Release();
}

TEST_F(WaveformObjectTest, ConversionsWithOurOwnObjectsCopyTheData) {
    IWDTWaveform* w = NewSingle();
    WDTInfo info{};
    info.count = 3;
    ASSERT_EQ(w->GetInfo(kWDTInfoResize, &info), kS_OK);
    static_cast<float64*>(info.data)[2] = 9.5;
    info.dt = 0.25;
    w->SetInfo(&info);
    EngineWave engine;
    ASSERT_EQ(BldDllConvertKQCOMToQXData(w, WaveTD(0), engine.data(), 0), kMgErrNone);
    const WDTInfo got = engine.Info();
    EXPECT_EQ(got.count, 3);
    EXPECT_EQ(got.dt, 0.25);
    // The pointer leads to the engine waveform's samples, so 9.5 here shows that the sample was
    // copied along with the record fields.
    EXPECT_EQ(static_cast<float64*>(got.data)[2], 9.5);
    // Back into a new object.
    IWDTWaveform* back = NewSingle();
    ASSERT_EQ(BldDllConvertQXDataToKQCOM(engine.data(), WaveTD(0), back, 0), kMgErrNone);
    ASSERT_EQ(back->GetInfo(0, &info), kS_OK);
    EXPECT_EQ(info.count, 3);
    // An unsupported shape changes nothing and answers 0.
    EXPECT_EQ(BldDllConvertQXDataToKQCOM(engine.data(), WaveTD(0), w, 2), kMgErrNone);
    EXPECT_EQ(BldDllConvertKQCOMToQXData(w, WaveTD(0), engine.data(), 2), kMgErrNone);
    // Arrays.
    IWDTWaveformArray* a = NewArray();
    ASSERT_EQ(a->Allocate(kWDTKindDBL, 2, 4), kS_OK);
    // The conversion starts from a null handle and makes the array; the test then owns it and
    // frees it with DeflateValue.
    UHandle h = nullptr;
    ASSERT_EQ(BldDllConvertKQCOMToQXData(a, WaveTD(1), &h, 1), kMgErrNone);
    // The value of the array type is the handle itself, so the view is given the handle's address
    // and h has to outlive it.
    auto* view = static_cast<IWDTWaveformArray*>(WDTNewView(WaveTD(1), &h, 1));
    int32 n = 0;
    view->GetCount(&n);
    EXPECT_EQ(n, 2);
    // The view goes before the array it looks at is deflated.
    view->Release();
    DeflateValue(WaveTD(1), &h);
    a->Release();
    w->Release();
    back->Release();
}

TEST_F(WaveformObjectTest, ConversionsWithAnOutsideObjectGoThroughItsInterface) {
    ASSERT_NE(Lib().make, nullptr) << dlerror();
    // One DBL waveform, both ways.
    IWDTWaveform* from = Lib().make(kWDTKindDBL, 3, 3600.5, 0.001);
    EngineWave engine;
    ASSERT_EQ(BldDllConvertKQCOMToQXData(from, WaveTD(0), engine.data(), 0), kMgErrNone);
    WDTInfo got = engine.Info();
    EXPECT_EQ(got.count, 3);
    EXPECT_EQ(got.dt, 0.001);
    EXPECT_EQ(got.t0, 3600.5);
    EXPECT_EQ(static_cast<float64*>(got.data)[2], 3.0);
    // Starts with no samples, time 0 and interval 1, so the 3, 3600.5 and 0.001 read back can only
    // have come from the conversion.
    IWDTWaveform* to = Lib().make(kWDTKindDBL, 0, 0, 1);
    ASSERT_EQ(BldDllConvertQXDataToKQCOM(engine.data(), WaveTD(0), to, 0), kMgErrNone);
    WDTInfo back{};
    ASSERT_EQ(to->GetInfo(0, &back), kS_OK);
    EXPECT_EQ(back.count, 3);
    EXPECT_EQ(back.dt, 0.001);
    EXPECT_EQ(back.t0, 3600.5);
    // The library's sample 2 read 3.0 above and its sample 1 reads 1.5 here, after passing through
    // the engine waveform.
    EXPECT_EQ(static_cast<float64*>(back.data)[1], 1.5);
    // The library's objects answer the count after the change, unlike the engine's own, so 0 means
    // that this was the last reference.
    EXPECT_EQ(to->Release(), 0u); // the conversion took no reference of its own
    EXPECT_EQ(from->Release(), 0u);
    // An array whose items hold I16 samples: the engine waveforms get the
    // times and the sample counts, with default samples.
    IWDTWaveformArray* items = Lib().makeArray(kWDTKindI16, 2, 4);
    UHandle h = nullptr;
    ASSERT_EQ(BldDllConvertKQCOMToQXData(items, WaveTD(1), &h, 1), kMgErrNone);
    auto* view = static_cast<IWDTWaveformArray*>(WDTNewView(WaveTD(1), &h, 1));
    std::vector<WDTInfo> infos(2);
    ASSERT_EQ(view->GetInfoArray(0, 2, infos.data()), kS_OK);
    // Item 0 has 4 samples, interval 0.5 and time 0; item 1 has 5 samples, interval 1.5 and time
    // 10.
    for (int32 i = 0; i < 2; ++i) {
        EXPECT_EQ(infos[size_t(i)].count, 4 + i) << i;
        EXPECT_EQ(infos[size_t(i)].dt, 0.5 + i) << i;
        EXPECT_EQ(infos[size_t(i)].t0, 10.0 * i) << i;
        // Index 3 exists in both items, as the shorter has 4 samples.
        EXPECT_EQ(static_cast<float64*>(infos[size_t(i)].data)[3], 0.0) << i;
    }
    items->Release();
    // And back into an outside array of DBL items that starts empty.
    IWDTWaveformArray* out = Lib().makeArray(kWDTKindDBL, 0, 0);
    // The target has no items yet, so the conversion has to give it two before it can fill them.
    ASSERT_EQ(BldDllConvertQXDataToKQCOM(&h, WaveTD(1), out, 1), kMgErrNone);
    int32 n = 0;
    ASSERT_EQ(out->GetCount(&n), kS_OK);
    ASSERT_EQ(n, 2);
    IWDTWaveform* second = nullptr;
    ASSERT_EQ(out->GetItem(1, &second), kS_OK);
    ASSERT_EQ(second->GetInfo(0, &back), kS_OK);
    EXPECT_EQ(back.count, 5);
    EXPECT_EQ(back.t0, 10.0);
    // The 1 left over is the reference the array itself holds on its item.
    EXPECT_EQ(second->Release(), 1u);
    out->Release();
    view->Release();
    DeflateValue(WaveTD(1), &h);
}

TEST_F(WaveformObjectTest, TheEngineMakesWaveformClassesAndExternalCodeFindsTheConversions) {
    for (int32 id : {kQXClassWaveformA, kQXClassWaveformB}) {
        auto* o = static_cast<IUnknown*>(QXHostClassCreate(id));
        ASSERT_NE(o, nullptr) << id;
        void* out = nullptr;
        EXPECT_EQ(o->QueryInterface(id == kQXClassWaveformA ? kIIDWaveformA : kIIDWaveformB, &out), kS_OK);
        o->Release();
    }
    // Entries 50 and 51 of the function table reach the conversions: a
    // waveform goes into the engine and back out through them.
    using ToObjectFn = MgErr (*)(void* data, const void* td, IUnknown* object, int32 isArray);
    using ToDataFn = MgErr (*)(IUnknown * object, const void* td, void* data, int32 isArray);
    // The table holds untyped pointers, so the casts must match the conversions exactly. The
    // argument order differs between them: entry 50 takes the engine data first and the object
    // third, entry 51 the object first and the data third.
    void* const* t = GetCIntVIServerFuncs();
    auto toObject = reinterpret_cast<ToObjectFn>(t[50]);
    auto toData = reinterpret_cast<ToDataFn>(t[51]);
    IWDTWaveform* w = NewSingle();
    WDTInfo info{};
    info.count = 2;
    ASSERT_EQ(w->GetInfo(kWDTInfoResize, &info), kS_OK);
    static_cast<float64*>(info.data)[1] = 4.5;
    w->SetInfo(&info);
    EngineWave engine;
    ASSERT_EQ(toData(w, WaveTD(0), engine.data(), 0), kMgErrNone);
    const WDTInfo got = engine.Info();
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(static_cast<float64*>(got.data)[1], 4.5);
    IWDTWaveform* back = NewSingle();
    // The sample 4.5 has now gone from w into the engine waveform through entry 51 and comes out
    // into a second object through entry 50.
    ASSERT_EQ(toObject(engine.data(), WaveTD(0), back, 0), kMgErrNone);
    ASSERT_EQ(back->GetInfo(0, &info), kS_OK);
    EXPECT_EQ(info.count, 2);
    EXPECT_EQ(static_cast<float64*>(info.data)[1], 4.5);
    w->Release();
    back->Release();
}

} // namespace
