// The engine's waveform objects: three classes (single waveform, array of
// waveforms, a single waveform seen as an array of one) over one record of
// state, whose operations are the functions below. An object of ours is
// told from an outside one by its operation table: it is one of the three.

#include "qxsource/publishing/qxwaveformobj.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "qxapi/abstime.h"
#include "qxapi/debug.h"
#include "qxsource/publishing/qxwaveform.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdimage.h"

namespace {

// How an object relates to its data. A view borrows it and leaves it alone when it goes, an owner
// frees it with the last release, and a temporary is a local Obj that must not be deleted at all.
enum : int32 { kView = 2, kTemporary = 3, kOwner = 4 };
constexpr int32 kFormat = 3;
constexpr int32 kSampleStride = 8;

// The state of an object; self is the object that holds it (null for the
// temporaries that exist inside one call).
struct Obj {
    // A plain counter, not an atomic one, so AddRef and Release on one object must not run on two
    // threads at once.
    int32 refs;
    // Borrowed: the descriptor has to outlive the object, since even the last release of an owner
    // reads it to free the data.
    const TD* td;
    // For a single waveform this points at the waveform's bytes. For an array it points at the
    // slot that holds the array handle, so that a resize can store a new handle there.
    void* data;
    int32 ownership;
    // For an array this is the kind of its elements, so the same tests on kind serve both single
    // objects and arrays.
    int32 kind;
    void* self;
};

// Raised by NewObject and lowered by FreeData, for views as well as owners. Temporaries are not
// counted.
std::atomic<int32> gLive{0};

// The values index the array in TableOf, so both must keep the same order.
enum class Table { kSingle, kArray, kOne };

// Only a full memory keeps its meaning; the other errors all become kE_FAIL.
KQResult FromMgErr(MgErr err) {
    return err == kMgErrNone ? kS_OK : err == kMgErrMemFull ? kE_OUTOFMEMORY : kE_FAIL;
}

void InternalError(const char* text) {
    DBError(__FILE__, __LINE__, text);
}

// Wrappers are skipped around the array and again around its element. A descriptor that is not an
// array answers itself, so callers need not know which of the two they hold.
const TD* ElementTD(const TD* td) {
    const TD* t = TDSkipWrapper(td);
    return TDCode(t) == kTDArray ? TDSkipWrapper(TDArrayElt(t)) : t;
}

// Wider than what QXWaveLayoutOf accepts: digital data passes here although it has no waveform
// fields, so a true answer does not mean that FieldsOf will succeed.
bool IsWaveOrDigital(const TD* td) {
    td = TDSkipWrapper(td);
    if (!td || TDCode(td) != kTDMeasure) return false;
    const int16 f = TDGetMDTFlavor(td);
    return (MDTFlavorIsWaveform(f) && f != kMDTOldWaveform) || f == kMDTDigitalWaveform || f == kMDTDigitalData;
}

// ---- Waveform fields ----

struct Fields {
    uChar* w;
    QXWaveLayout l;
};
// Fails on null data and on descriptors that are not waveforms, which includes arrays and bare
// digital data. The operations below rely on this to leave such objects alone.
bool FieldsOf(const Obj* o, Fields* f) {
    f->w = static_cast<uChar*>(o->data);
    return f->w && QXWaveLayoutOf(o->td, &f->l);
}
// Copying bytes lets p have any alignment and avoids reading the field through a pointer of
// another type.
template <class T> T Load(const uChar* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T> void Store(uChar* p, const T& v) {
    std::memcpy(p, &v, sizeof v);
}
// The dimension sizes are int32 values at the front of the array block. A null or empty handle
// counts as size 0 in each dimension.
int32 Dim(UHandle h, int32 i) {
    return (h && *h) ? Load<int32>(reinterpret_cast<uChar*>(*h) + 4 * i) : 0;
}
// Elements begin after the ndims sizes, moved up to the alignment of elt: for a 2-D table of bytes
// that is after 4 * 2 = 8 bytes. The pointer goes stale when the array is resized.
uChar* Elements(UHandle h, int32 ndims, const TD* elt) {
    return (h && *h) ? reinterpret_cast<uChar*>(*h) + TDAlignedOffset(elt, 4 * ndims) : nullptr;
}

const TD* YElementTD(const Obj* o) {
    const MeasureDataType* m = MDTForTD(TDSkipWrapper(o->td));
    return m ? m->yElementTD : nullptr;
}

// Resizes the sample array of one waveform. The operations that set a sample count all end here,
// for real objects and for the temporaries of array walks.
MgErr ResizeY(Obj* o, int32 samples) {
    Fields f;
    const TD* elt = YElementTD(o);
    if (!FieldsOf(o, &f) || !elt || samples < 0) return kMgErrArg;
    UHandle y = Load<UHandle>(f.w + f.l.y);
    const MgErr err = SetArraySzAndInflateNewEltTD(elt, DataSize(elt), 1, &y, samples);
    // The count is written only once the resize has succeeded, so after a failure the array still
    // states its old length.
    if (!err && y && *y) Store<int32>(reinterpret_cast<uChar*>(*y), samples);
    // y is a local copy whose address went to the resize, which may have replaced the handle. It
    // is stored back even after an error so that the waveform does not keep a stale one.
    Store(f.w + f.l.y, y);
    return err;
}

// The digital data of kinds 10 (inside the waveform) and 11 (the object's
// data itself): {transitions, 2-D table}.
uChar* DigitalData(const Obj* o) {
    // For a digital waveform the digital data sits in the place of the Y field; for bare digital
    // data the object's data is that structure itself. Other kinds answer null, which callers take
    // as not served.
    if (o->kind == kWDTKindDigitalData) return static_cast<uChar*>(o->data);
    Fields f;
    return (o->kind == kWDTKindDigitalWaveform && FieldsOf(o, &f)) ? f.w + f.l.y : nullptr;
}
constexpr int32 kTableOffset = 4; // after the transitions handle

// The kinds left out include bare digital data, which has no attributes field to read.
bool ServesAttributes(const Obj* o) {
    return o->kind == kWDTKindDBL || o->kind == kWDTKindI16 || o->kind == kWDTKindDigitalWaveform;
}
// The variant, made when missing and make is set.
KQResult AttributesFor(const Obj* o, bool make, QxVariant** out) {
    *out = nullptr;
    if (!ServesAttributes(o)) return kE_FAIL;
    Fields f;
    if (!FieldsOf(o, &f)) return kE_FAIL;
    QxVariant* v = Load<QxVariant*>(f.w + f.l.attributes);
    if (!v && make) {
        v = NewQxVariant();
        if (!v) return kE_OUTOFMEMORY;
        // Stored in the waveform at once, so the new variant belongs to the waveform's data and
        // later calls find it, even if the caller's own operation then fails.
        Store(f.w + f.l.attributes, v);
    }
    *out = v;
    return kS_OK;
}
// A null string counts as an empty one. It is used for attribute names and for string values.
int32 NameLength(const char* name) {
    return name ? int32(std::strlen(name)) : 0;
}

// ---- Objects ----

void* NewObject(Table table, const TD* td, void* data, int32 ownership);
// Frees the data of an owner; the object is deleted by its class.
void FreeData(Obj* o) {
    // The contents are released first, because the handles to them live in the block that is
    // deleted next. The block must come from new uChar[], as WDTCreateWaveformObject makes it.
    if (o->ownership == kOwner && o->data) {
        DeflateValue(o->td, o->data);
        delete[] static_cast<uChar*>(o->data);
    }
    o->data = nullptr;
    --gLive;
}

// ---- Shared operations ----

KQResult QueryInterfaceOp(Obj* o, const KQGUID& iid, void** out) {
    // The choice rests on the descriptor, not on the class of the object: the first interface
    // needs a waveform or digital type, the second an array of them.
    if (!out) return kE_FAIL;
    const TD* t = TDSkipWrapper(o->td);
    if (iid == kIIDWaveformA && IsWaveOrDigital(t)) {
        *out = o->self;
        return kS_OK;
    }
    if (iid == kIIDWaveformB && TDCode(t) == kTDArray && IsWaveOrDigital(ElementTD(t))) {
        *out = o->self;
        return kS_OK;
    }
    return kE_FAIL;
}
// The count before; true in *last when the object is to be deleted.
uInt32 ReleaseOp(Obj* o, bool* last) {
    // Only the step from 1 to 0 ends an object. The class does the deleting, told through last,
    // because this function knows just the state and not the object around it.
    const int32 before = o->refs--;
    *last = false;
    if (before == 1) {
        if (o->ownership == kView || o->ownership == kOwner) {
            FreeData(o);
            *last = true;
        } else {
            // A temporary is a local variable of the calling operation, so reaching zero is only
            // reported and nothing is freed.
            DBWarn(__FILE__, __LINE__, "Too many releases called.");
        }
    }
    return uInt32(before);
}

// ---- IWDTWaveform ----

KQResult ResizeOp(Obj* o, int32 samples) {
    // Only these two kinds have a sample array that this operation resizes. A digital table goes
    // through ResizeTableOp.
    if (o->kind != kWDTKindDBL && o->kind != kWDTKindI16) return kE_FAIL;
    return FromMgErr(ResizeY(o, samples));
}

KQResult SetErrorOp(Obj* o, int32 code, int32) {
    Fields f;
    if (FieldsOf(o, &f)) {
        // Only a negative code sets the status: -200 stores status 1 and code -200, while 5 stores
        // status 0 and code 5. The source text is left as it was.
        Store<uChar>(f.w + f.l.status, code < 0 ? 1 : 0);
        Store<int32>(f.w + f.l.code, code);
    }
    return kS_OK;
}

KQResult GetInfoOp(Obj* o, uInt32 flags, WDTInfo* info) {
    Fields f;
    if (!info || (o->kind != kWDTKindDBL && o->kind != kWDTKindI16) || !FieldsOf(o, &f)) return kE_FAIL;
    // With this flag info->count is an input, the wanted number of samples. The resize has to come
    // before the handle is loaded, or the data pointer and count below would describe the old
    // array. The flag is then dropped so that the record does not carry it on.
    if (flags & kWDTInfoResize) {
        ResizeY(o, info->count);
        flags &= ~kWDTInfoResize;
    }
    const UHandle y = Load<UHandle>(f.w + f.l.y);
    info->dt = Load<float64>(f.w + f.l.dt);
    const AbsTime t0 = Load<AbsTime>(f.w + f.l.t0);
    info->t0 = AbsTimeToDouble(&t0);
    info->flags = flags;
    // Read back from the array rather than taken from the request, so the record tells the length
    // that is really there.
    info->count = Dim(y, 0);
    info->kind = o->kind;
    // Points straight into the waveform's array: the caller reads and writes samples in place, and
    // the pointer holds only until the next resize.
    info->data = Elements(y, 1, YElementTD(o));
    info->sampleStride = kSampleStride;
    info->errorCode = Load<int32>(f.w + f.l.code);
    // Lets SetInfoOp notice a record that comes back to a different object. It is null for a
    // temporary, which has no self.
    info->owner = static_cast<IWDTWaveform*>(o->self);
    info->format = kFormat;
    info->reserved1 = 0;
    info->reserved2 = 0;
    return kS_OK;
}

void CheckOwner(Obj* o, const void* owner) {
    // A mismatch is only reported; the caller goes on and stores the record. A null owner is
    // accepted, as in the records that GetInfoArrayOp fills.
    if (owner && owner != o->self) InternalError("waveform record filled by another object");
}

// The common end of SetInfoOp and SetDataInfoOp, which differ in how their records hold the time.
// It does nothing when the object has no waveform fields.
void StoreTimes(Obj* o, const AbsTime& t0, float64 dt, int32 code) {
    Fields f;
    if (!FieldsOf(o, &f)) return;
    Store(f.w + f.l.t0, t0);
    Store(f.w + f.l.dt, dt);
    SetErrorOp(o, code, 0);
}

KQResult SetInfoOp(Obj* o, const WDTInfo* info) {
    if (!info) return kE_FAIL;
    CheckOwner(o, info->owner);
    // Only the times and the error code are taken back. Count and data are ignored, since samples
    // were written in place through the pointer from GetInfoOp. For other kinds the answer is
    // still kS_OK and nothing is stored.
    if (o->kind == kWDTKindDBL || o->kind == kWDTKindI16 || o->kind == kWDTKindDigitalWaveform) {
        AbsTime t0{};
        AbsTimeFromDouble(info->t0, &t0);
        StoreTimes(o, t0, info->dt, info->errorCode);
    }
    return kS_OK;
}

KQResult GetInfoFormatOp(Obj*, int32* format) {
    if (format) *format = kFormat;
    return kS_OK;
}

KQResult GetDataInfoOp(Obj* o, int32 access, WDTDataInfo* info) {
    if (!info) return kE_FAIL;
    info->format = kFormat;
    info->access = access;
    info->kind = o->kind;
    info->reserved = 0;
    Fields f;
    const bool fields = FieldsOf(o, &f);
    // An analog waveform is described as a table of one column with a row for each sample. An
    // empty one gets a null data pointer.
    if ((o->kind == kWDTKindDBL || o->kind == kWDTKindI16) && fields) {
        const UHandle y = Load<UHandle>(f.w + f.l.y);
        info->rows = Dim(y, 0);
        info->columns = 1;
        info->data = info->rows ? Elements(y, 1, YElementTD(o)) : nullptr;
    } else if (uChar* digital = DigitalData(o)) {
        const UHandle table = Load<UHandle>(digital + kTableOffset);
        // For digital kinds the two sizes at the front of the table give rows and columns, and the
        // byte elements follow them. If either size is 0 the data pointer is null.
        info->rows = Dim(table, 0);
        info->columns = Dim(table, 1);
        info->data = info->rows && info->columns ? Elements(table, 2, BuiltinTD(kTDU8)) : nullptr;
    } else {
        // The outputs are cleared so that a caller who ignores the failure does not follow an old
        // pointer.
        info->rows = 0;
        info->columns = 0;
        info->data = nullptr;
        return kE_FAIL;
    }
    // Bare digital data has no time fields, and f was not filled for it, so fixed values are
    // given: an interval of 1.0 and a zero start time.
    if (o->kind == kWDTKindDigitalData) {
        info->dt = 1.0;
        info->t0 = AbsTime{};
    } else {
        info->dt = Load<float64>(f.w + f.l.dt);
        info->t0 = Load<AbsTime>(f.w + f.l.t0);
    }
    info->errorCode = 0;
    info->owner = static_cast<IWDTWaveform*>(o->self);
    return kS_OK;
}

KQResult SetDataInfoOp(Obj* o, const WDTDataInfo* info) {
    if (!info) return kE_FAIL;
    CheckOwner(o, info->owner);
    // The record already holds the start time as an AbsTime, so unlike in SetInfoOp no conversion
    // from a double is needed. Bare digital data has nowhere to store times and is passed over.
    if (o->kind == kWDTKindDBL || o->kind == kWDTKindI16 || o->kind == kWDTKindDigitalWaveform)
        StoreTimes(o, info->t0, info->dt, info->errorCode);
    return kS_OK;
}

KQResult ResizeTableOp(Obj* o, int32 rows, int32 columns, int32) {
    uChar* digital = DigitalData(o);
    if (!digital || rows < 0 || columns < 0) return kE_FAIL;
    // Multiplied in 64 bits so that the limit below sees the true product: 65536 rows of 65536
    // columns make 4294967296, which is refused, where 32 bits would have wrapped to 0.
    int64 total = int64(rows) * columns;
    if (total > 0x3FFFFFFF) return kE_OUTOFMEMORY;
    UHandle table = Load<UHandle>(digital + kTableOffset);
    // The resize is told only the total number of cells, so it cannot rearrange them by row. After
    // a change of the column count, old cells are not at their former row and column.
    const MgErr err = NumericArrayResize(kTDU8, 2, &table, int32(total));
    if (!err && table && *table) {
        // Both sizes are written together, and only on success, so that their product matches the
        // block.
        Store<int32>(reinterpret_cast<uChar*>(*table), rows);
        Store<int32>(reinterpret_cast<uChar*>(*table) + 4, columns);
    }
    Store(digital + kTableOffset, table);
    return FromMgErr(err);
}

// ---- Attributes ----

KQResult HasAttributeOp(Obj* o, const char* name) {
    QxVariant* v = nullptr;
    if (KQResult hr = AttributesFor(o, false, &v); KQFailed(hr)) return hr;
    if (!v) return kS_OK;
    return v->HasAttribute(reinterpret_cast<const uChar*>(name), NameLength(name)) ? kS_OK : kE_FAIL;
}

// The typed setters all end here. The variant is made on first use, so a waveform without
// attributes carries none until one is set.
KQResult SetAttr(Obj* o, const char* name, const TD* td, const void* value) {
    QxVariant* v = nullptr;
    if (KQResult hr = AttributesFor(o, true, &v); KQFailed(hr)) return hr;
    return FromMgErr(v->SetAttribute(reinterpret_cast<const uChar*>(name), NameLength(name), td, value, nullptr));
}
// S_OK without a variant (the output untouched); the read's error
// converted otherwise.
KQResult GetAttr(Obj* o, const char* name, const TD* td, void* out) {
    QxVariant* v = nullptr;
    // Reading passes false for make, so a query does not add a variant to the waveform.
    if (KQResult hr = AttributesFor(o, false, &v); KQFailed(hr)) return hr;
    if (!v) return kS_OK;
    return FromMgErr(v->GetAttribute(reinterpret_cast<const uChar*>(name), NameLength(name), td, out));
}

KQResult SetStringAttributeOp(Obj* o, const char* name, const char* text) {
    // The text is put into a temporary engine string, an int32 length followed by the bytes
    // without a closing zero, because the variant takes values in the engine's own layout.
    LStrHandle s = nullptr;
    const int32 n = NameLength(text);
    if (NumericArrayResize(kTDU8, 1, reinterpret_cast<UHandle*>(&s), n)) return kE_OUTOFMEMORY;
    Store<int32>(reinterpret_cast<uChar*>(*s), n);
    // Skipped for length 0, where text may be null.
    if (n) std::memcpy(reinterpret_cast<uChar*>(*s) + 4, text, size_t(n));
    const KQResult hr = SetAttr(o, name, BuiltinTD(kBTDString), &s);
    // The temporary string is this function's own and is freed whether or not the attribute was
    // set.
    DeflateValue(BuiltinTD(kBTDString), &s);
    return hr;
}
KQResult GetStringAttributeOp(Obj* o, const char* name, char* buffer, int32 size) {
    // The buffer becomes an empty string first, so the caller gets a terminated string even when
    // there is no such attribute.
    if (buffer && size > 0) buffer[0] = 0;
    LStrHandle s = nullptr;
    const KQResult hr = GetAttr(o, name, BuiltinTD(kBTDString), &s);
    if (s && *s && buffer && size > 0) {
        // One byte is kept for the closing zero: "hello" read into a buffer of size 4 gives "hel".
        // A size of 1 gives an empty string.
        const int32 n = std::min(Load<int32>(reinterpret_cast<uChar*>(*s)), size - 1);
        std::memcpy(buffer, reinterpret_cast<uChar*>(*s) + 4, size_t(n < 0 ? 0 : n));
        buffer[n < 0 ? 0 : n] = 0;
    }
    DeflateValue(BuiltinTD(kBTDString), &s);
    return hr;
}
KQResult SetI32AttributeOp(Obj* o, const char* name, int32 value) {
    return SetAttr(o, name, BuiltinTD(kTDI32), &value);
}
KQResult GetI32AttributeOp(Obj* o, const char* name, int32* value) {
    if (!value) return kE_FAIL;
    // When the waveform has no variant, GetAttr leaves *value as the caller set it and still
    // answers kS_OK. The double reader behaves the same way.
    return GetAttr(o, name, BuiltinTD(kTDI32), value);
}
KQResult SetDoubleAttributeOp(Obj* o, const char* name, float64 value) {
    return SetAttr(o, name, BuiltinTD(kTDDBL), &value);
}
KQResult GetDoubleAttributeOp(Obj* o, const char* name, float64* value) {
    if (!value) return kE_FAIL;
    return GetAttr(o, name, BuiltinTD(kTDDBL), value);
}
KQResult SetBooleanAttributeOp(Obj* o, const char* name, int32 value) {
    // Any nonzero value is reduced to 1, and it is passed as a single byte, the form in which the
    // Boolean is handed to the variant.
    const uChar b = value ? 1 : 0;
    return SetAttr(o, name, BuiltinTD(kBTDBoolean), &b);
}
KQResult GetBooleanAttributeOp(Obj* o, const char* name, int32* value) {
    if (!value) return kE_FAIL;
    *value = 0;
    // Starts at 0 so that a missing attribute reads as false, unlike the I32 and double readers,
    // which can leave the caller's value in place.
    uChar b = 0;
    const KQResult hr = GetAttr(o, name, BuiltinTD(kBTDBoolean), &b);
    *value = b ? 1 : 0;
    return hr;
}
// The 1-D array descriptors of the numeric type codes 1..14.
template <int32 Code> constexpr auto kNumericArray = qxtd::TDImg(qxtd::TDArrayOf(qxtd::TDScalar(Code)));
const TD* NumericArrayTD(int32 code) {
    static const TD* const kTDs[] = {&kNumericArray<1>.head,  &kNumericArray<2>.head,  &kNumericArray<3>.head,
                                     &kNumericArray<4>.head,  &kNumericArray<5>.head,  &kNumericArray<6>.head,
                                     &kNumericArray<7>.head,  &kNumericArray<8>.head,  &kNumericArray<9>.head,
                                     &kNumericArray<10>.head, &kNumericArray<11>.head, &kNumericArray<12>.head,
                                     &kNumericArray<13>.head, &kNumericArray<14>.head};
    // The codes start at 1 and the table at 0, hence the minus one. The range test comes first, so
    // a code outside the table gives null and the callers fail.
    return code >= kTDI8 && code <= kTDCXT ? kTDs[code - 1] : nullptr;
}

KQResult SetNumericArrayAttributeOp(Obj* o, const char* name, int32 code, const void* values, int32 count) {
    const TD* td = NumericArrayTD(code);
    if (!td || count < 0 || (count > 0 && !values)) return kE_FAIL;
    const TD* elt = TDArrayElt(td);
    // Computed in 64 bits before the limit is applied: 200000000 elements of 8 bytes are
    // 1600000000 bytes, above the limit of 1073741823, and are refused before anything is
    // allocated.
    const int64 bytes = int64(count) * DataSize(elt);
    if (bytes > 0x3FFFFFFF) return kE_OUTOFMEMORY;
    UHandle h = nullptr;
    if (NumericArrayResize(code, 1, &h, count)) return kE_OUTOFMEMORY;
    // The handle is tested because an array of no elements may have no block to write to.
    if (h && *h) {
        Store<int32>(reinterpret_cast<uChar*>(*h), count);
        if (bytes) std::memcpy(Elements(h, 1, elt), values, size_t(bytes));
    }
    const KQResult hr = SetAttr(o, name, td, &h);
    // Frees the temporary array after success and failure alike.
    DeflateValue(td, &h);
    return hr;
}

KQResult GetNumericArrayAttributeOp(Obj* o, const char* name, int32 code, void* buffer, int32 capacity, int32* count) {
    const TD* td = NumericArrayTD(code);
    if (!td) return kE_FAIL;
    QxVariant* v = nullptr;
    if (KQResult hr = AttributesFor(o, false, &v); KQFailed(hr)) return hr;
    // Without a variant both the count and the buffer stay as the caller left them.
    if (!v) return kS_OK;
    UHandle h = nullptr;
    // The error is kept until the end, so the outputs are filled even then: with no array read,
    // the count is 0 and the buffer is all zeros.
    const MgErr err = v->GetAttribute(reinterpret_cast<const uChar*>(name), NameLength(name), td, &h);
    const TD* elt = TDArrayElt(td);
    const int32 n = Dim(h, 0);
    // The full length of the attribute, not the number copied. With 10 stored values and a
    // capacity of 4 the count is 10 and 4 are copied, which tells the caller to come back with a
    // larger buffer.
    if (count) *count = n;
    if (buffer && capacity > 0) {
        const int32 size = DataSize(elt);
        const int32 copied = std::min(n, capacity);
        if (copied > 0) std::memcpy(buffer, Elements(h, 1, elt), size_t(copied) * size_t(size));
        // The unused end of the buffer is zeroed: with 3 stored values and a capacity of 5, the
        // last 2 elements become zero.
        std::memset(static_cast<uChar*>(buffer) + int64(copied) * size, 0, size_t(capacity - copied) * size_t(size));
    }
    DeflateValue(td, &h);
    return FromMgErr(err);
}

// ---- IWDTWaveformArray ----

int32 ArrayCount(const Obj* o) {
    UHandle h = o->data ? Load<UHandle>(static_cast<uChar*>(o->data)) : nullptr;
    return Dim(h, 0);
}
// The index must already be checked against ArrayCount. The result points into the array block and
// is stale after the array is resized.
uChar* ArrayElement(const Obj* o, int32 i) {
    const TD* elt = ElementTD(o->td);
    UHandle h = Load<UHandle>(static_cast<uChar*>(o->data));
    return Elements(h, 1, elt) + int64(i) * DataSize(elt);
}

KQResult GetCountOp(Obj* o, int32* count) {
    if (!count) return kE_FAIL;
    *count = ArrayCount(o);
    return kS_OK;
}
KQResult GetItemOp(Obj* o, int32 index, void** item) {
    if (!item) return kE_FAIL;
    if (index < 0 || index >= ArrayCount(o)) return kE_FAIL;
    // The item is a view with one reference, which the caller has to release. It looks straight
    // into the array block, so it must not be used after Allocate, Clear or the end of the array
    // object.
    void* v = NewObject(Table::kSingle, ElementTD(o->td), ArrayElement(o, index), kView);
    if (!v) return kE_OUTOFMEMORY;
    *item = v;
    return kS_OK;
}
KQResult ArrayReservedOp(Obj*, int32) {
    InternalError("unsupported waveform array operation");
    return kE_FAIL;
}
KQResult AllocateOp(Obj* o, int32 kind, int32 count, int32 samples) {
    // An array cannot change its element type, so the wanted kind has to be its own or the one
    // that stands for any.
    if (kind != kWDTKindAny && kind != o->kind) return kE_FAIL;
    if (count < 0) return kE_FAIL;
    const TD* elt = ElementTD(o->td);
    UHandle h = Load<UHandle>(static_cast<uChar*>(o->data));
    MgErr err = SetArraySzAndInflateNewEltTD(elt, DataSize(elt), 1, &h, count);
    if (!err && h && *h) Store<int32>(reinterpret_cast<uChar*>(*h), count);
    // Stored back even after an error, for the same reason as in ResizeY: the resize may have
    // replaced the handle.
    Store(static_cast<uChar*>(o->data), h);
    // A negative sample count means that the waveforms' own arrays are left alone. The conversions
    // pass -1 and size each waveform later.
    if (!err && count > 0 && samples >= 0) {
        if (o->kind != kWDTKindDBL && o->kind != kWDTKindI16) return kE_FAIL;
        for (int32 i = 0; i < count && !err; ++i) {
            // A local Obj is enough for ResizeY, which needs just the descriptor and the data. It
            // saves creating and releasing an object for each element.
            Obj item{0, elt, ArrayElement(o, i), kTemporary, o->kind, nullptr};
            err = ResizeY(&item, samples);
        }
    }
    return FromMgErr(err);
}
KQResult ClearOp(Obj* o) {
    const TD* elt = ElementTD(o->td);
    UHandle h = Load<UHandle>(static_cast<uChar*>(o->data));
    // The resize frees what the elements hold.
    MgErr err = SetArraySize1DFromTDPtr(elt, &h, 0);
    Store(static_cast<uChar*>(o->data), h);
    return FromMgErr(err);
}
// Applies op to the first count elements and their records, each element seen through a temporary
// state. What op answers is not collected.
template <class Rec, class Op> KQResult WalkInfos(Obj* o, int32 count, Rec* records, Op op) {
    // The order of these tests matters to callers: too large a count fails, a count of zero or
    // less succeeds even without records, and only then are records required.
    if (count > ArrayCount(o)) return kE_FAIL;
    if (count <= 0) return kS_OK;
    if (!records) return kE_FAIL;
    const TD* elt = ElementTD(o->td);
    for (int32 i = 0; i < count; ++i) {
        Obj item{1, elt, ArrayElement(o, i), kTemporary, o->kind, nullptr};
        op(&item, &records[i]);
    }
    return kS_OK;
}
KQResult GetInfoArrayOp(Obj* o, uInt32 flags, int32 count, WDTInfo* infos) {
    return WalkInfos(o, count, infos, [flags](Obj* item, WDTInfo* r) {
        GetInfoOp(item, flags, r);
        // The element's state is gone when the walk ends, so the record must not name an owner. A
        // null owner also passes the check when the records come back through SetInfoArrayOp.
        r->owner = nullptr;
    });
}
KQResult SetInfoArrayOp(Obj* o, int32 count, const WDTInfo* infos) {
    return WalkInfos(o, count, infos, [](Obj* item, const WDTInfo* r) { SetInfoOp(item, r); });
}

// ---- The one-element table ----

KQResult OneGetCountOp(Obj*, int32* count) {
    if (!count) return kE_FAIL;
    *count = 1;
    return kS_OK;
}
KQResult OneGetItemOp(Obj* o, int32 index, void** item) {
    if (!item || index != 0) return kE_FAIL;
    // The data is the waveform itself and not an array handle, so the item shares descriptor and
    // data with this object. The item is a view and must be released before the data goes.
    void* v = NewObject(Table::kSingle, o->td, o->data, kView);
    if (!v) return kE_OUTOFMEMORY;
    *item = v;
    return kS_OK;
}
KQResult OneReservedOp(Obj*, int32) {
    return kE_FAIL;
}
KQResult OneAllocateOp(Obj* o, int32, int32 count, int32 samples) {
    // The number of elements is fixed at one, so only the samples are resized. Unlike in
    // AllocateOp, a negative sample count is an error here, because ResizeY refuses it.
    if (count != 1) return kE_FAIL;
    return FromMgErr(ResizeY(o, samples));
}

// The reference counting shared by the three classes; each needs its own overrides because the
// interfaces differ. AddRef and Release both answer the count before the change: on a new object
// AddRef answers 1, the next Release 2, and the last Release 1. The answer is kept in a local
// because the object is already deleted when it is returned.
#define QX_WDT_COMMON                                                                                                  \
    KQResult QueryInterface(const KQGUID& iid, void** out) override {                                                  \
        return QueryInterfaceOp(&s, iid, out);                                                                         \
    }                                                                                                                  \
    uInt32 AddRef() override {                                                                                         \
        return uInt32(s.refs++);                                                                                       \
    }                                                                                                                  \
    uInt32 Release() override {                                                                                        \
        bool last = false;                                                                                             \
        const uInt32 before = ReleaseOp(&s, &last);                                                                    \
        if (last) delete this;                                                                                         \
        return before;                                                                                                 \
    }

// The class holds no logic: each method passes its state to one of the functions above, so that
// temporaries without an object can use the same code. The private destructor leaves Release as
// the way to end an object.
class SingleObject final : public IWDTWaveform {
public:
    // Starts with one reference, which belongs to the creator. td may be null, as in TableOf; the
    // kind is then kWDTKindNone.
    SingleObject(const TD* td, void* data, int32 ownership) : s{1, td, data, ownership, WDTElementKind(td), this} {}
    QX_WDT_COMMON
    KQResult Resize(int32 n) override { return ResizeOp(&s, n); }
    KQResult GetInfo(uInt32 flags, WDTInfo* info) override { return GetInfoOp(&s, flags, info); }
    KQResult SetInfo(const WDTInfo* info) override { return SetInfoOp(&s, info); }
    KQResult SetError(int32 code, int32 r) override { return SetErrorOp(&s, code, r); }
    KQResult GetInfoFormat(int32* f) override { return GetInfoFormatOp(&s, f); }
    KQResult HasAttribute(const char* n) override { return HasAttributeOp(&s, n); }
    KQResult SetStringAttribute(const char* n, const char* t) override { return SetStringAttributeOp(&s, n, t); }
    KQResult GetStringAttribute(const char* n, char* b, int32 z) override { return GetStringAttributeOp(&s, n, b, z); }
    KQResult SetI32Attribute(const char* n, int32 v) override { return SetI32AttributeOp(&s, n, v); }
    KQResult GetI32Attribute(const char* n, int32* v) override { return GetI32AttributeOp(&s, n, v); }
    KQResult SetDoubleAttribute(const char* n, float64 v) override { return SetDoubleAttributeOp(&s, n, v); }
    KQResult GetDoubleAttribute(const char* n, float64* v) override { return GetDoubleAttributeOp(&s, n, v); }
    KQResult SetBooleanAttribute(const char* n, int32 v) override { return SetBooleanAttributeOp(&s, n, v); }
    KQResult GetBooleanAttribute(const char* n, int32* v) override { return GetBooleanAttributeOp(&s, n, v); }
    KQResult ResizeTable(int32 r, int32 c, int32 f) override { return ResizeTableOp(&s, r, c, f); }
    KQResult GetDataInfo(int32 a, WDTDataInfo* i) override { return GetDataInfoOp(&s, a, i); }
    KQResult SetDataInfo(const WDTDataInfo* i) override { return SetDataInfoOp(&s, i); }
    KQResult SetNumericArrayAttribute(const char* n, int32 t, const void* v, int32 c) override {
        return SetNumericArrayAttributeOp(&s, n, t, v, c);
    }
    KQResult GetNumericArrayAttribute(const char* n, int32 t, void* b, int32 cap, int32* c) override {
        return GetNumericArrayAttributeOp(&s, n, t, b, cap, c);
    }
    Obj s;

private:
    ~SingleObject() = default;
};

// Here td describes the array and data points at the handle slot. Setting an error is refused,
// since the error fields belong to the single waveforms.
class ArrayObject final : public IWDTWaveformArray {
public:
    ArrayObject(const TD* td, void* data, int32 ownership) : s{1, td, data, ownership, WDTElementKind(td), this} {}
    QX_WDT_COMMON
    KQResult GetCount(int32* n) override { return GetCountOp(&s, n); }
    KQResult GetItem(int32 i, IWDTWaveform** out) override { return GetItemOp(&s, i, reinterpret_cast<void**>(out)); }
    KQResult Reserved(int32 u) override { return ArrayReservedOp(&s, u); }
    KQResult Allocate(int32 k, int32 c, int32 n) override { return AllocateOp(&s, k, c, n); }
    KQResult Clear() override { return ClearOp(&s); }
    KQResult SetError(int32, int32) override { return kE_FAIL; }
    KQResult GetInfoArray(uInt32 f, int32 c, WDTInfo* i) override { return GetInfoArrayOp(&s, f, c, i); }
    KQResult SetInfoArray(int32 c, const WDTInfo* i) override { return SetInfoArrayOp(&s, c, i); }
    Obj s;

private:
    ~ArrayObject() = default;
};

// A single waveform as an array of one: the last two operations are not
// served.
class OneObject final : public IWDTWaveformArray {
public:
    // Takes the descriptor and data of a single waveform, although the object is used through the
    // array interface.
    OneObject(const TD* td, void* data, int32 ownership) : s{1, td, data, ownership, WDTElementKind(td), this} {}
    QX_WDT_COMMON
    KQResult GetCount(int32* n) override { return OneGetCountOp(&s, n); }
    KQResult GetItem(int32 i, IWDTWaveform** out) override {
        return OneGetItemOp(&s, i, reinterpret_cast<void**>(out));
    }
    KQResult Reserved(int32 u) override { return OneReservedOp(&s, u); }
    KQResult Allocate(int32 k, int32 c, int32 n) override { return OneAllocateOp(&s, k, c, n); }
    KQResult Clear() override { return kE_FAIL; }
    KQResult SetError(int32 code, int32 r) override { return SetErrorOp(&s, code, r); }
    KQResult GetInfoArray(uInt32, int32, WDTInfo*) override { return kE_FAIL; }
    KQResult SetInfoArray(int32, const WDTInfo*) override { return kE_FAIL; }
    Obj s;

private:
    ~OneObject() = default;
};
#undef QX_WDT_COMMON

// The one place that creates counted objects. Each is converted to its interface before it becomes
// a void pointer, so callers may cast the result back to that interface. When it answers null, the
// data still belongs to the caller, even if ownership is kOwner.
void* NewObject(Table table, const TD* td, void* data, int32 ownership) {
    void* o = nullptr;
    switch (table) {
    case Table::kSingle:
        o = static_cast<IWDTWaveform*>(new (std::nothrow) SingleObject(td, data, ownership));
        break;
    case Table::kArray:
        o = static_cast<IWDTWaveformArray*>(new (std::nothrow) ArrayObject(td, data, ownership));
        break;
    case Table::kOne:
        o = static_cast<IWDTWaveformArray*>(new (std::nothrow) OneObject(td, data, ownership));
        break;
    }
    if (o) ++gLive;
    return o;
}

// The operation table of each class, as its objects' first word.
const void* TableOf(Table table) {
    // Built once, on first use, from a throwaway object of each class, whose first word is the
    // address of its virtual table. The order of the entries must follow enum Table.
    static const void* const tables[3] = {
        [] {
            SingleObject* o = new SingleObject(nullptr, nullptr, kView);
            const void* t = *reinterpret_cast<const void* const*>(static_cast<IWDTWaveform*>(o));
            o->Release();
            // The object was made without NewObject, so it was not counted, but its release
            // lowered the count. This puts the count right again; the other two entries do the
            // same.
            ++gLive;
            return t;
        }(),
        [] {
            ArrayObject* o = new ArrayObject(nullptr, nullptr, kView);
            const void* t = *reinterpret_cast<const void* const*>(static_cast<IWDTWaveformArray*>(o));
            o->Release();
            ++gLive;
            return t;
        }(),
        [] {
            OneObject* o = new OneObject(nullptr, nullptr, kView);
            const void* t = *reinterpret_cast<const void* const*>(static_cast<IWDTWaveformArray*>(o));
            o->Release();
            ++gLive;
            return t;
        }()};
    return tables[int(table)];
}

// The state of one of our objects.
Obj* StateOf(IUnknown* object) {
    // Reads the first word of whatever it is given, so object must not be null and must point at
    // an object with a virtual table. An object of another implementation matches none of the
    // three and gives null.
    const void* t = *reinterpret_cast<const void* const*>(object);
    if (t == TableOf(Table::kSingle)) return &static_cast<SingleObject*>(reinterpret_cast<IWDTWaveform*>(object))->s;
    if (t == TableOf(Table::kArray)) return &static_cast<ArrayObject*>(reinterpret_cast<IWDTWaveformArray*>(object))->s;
    if (t == TableOf(Table::kOne)) return &static_cast<OneObject*>(reinterpret_cast<IWDTWaveformArray*>(object))->s;
    return nullptr;
}

} // namespace

int32 WDTElementKind(const TD* td) {
    if (!td) return kWDTKindNone;
    const TD* e = ElementTD(td);
    // A null or other descriptor gives kWDTKindNone without a report; only a measure type with a
    // flavor not listed below is reported.
    if (TDCode(e) != kTDMeasure) return kWDTKindNone;
    switch (TDGetMDTFlavor(e)) {
    case kMDTI16Waveform:
        return kWDTKindI16;
    case kMDTDBLWaveform:
        return kWDTKindDBL;
    case kMDTSGLWaveform:
        return kWDTKindSGL;
    case kMDTDigitalData:
        return kWDTKindDigitalData;
    case kMDTDigitalWaveform:
        return kWDTKindDigitalWaveform;
    case kMDTEXTWaveform:
        return kWDTKindEXT;
    case kMDTU8Waveform:
        return kWDTKindU8;
    case kMDTU16Waveform:
        return kWDTKindU16;
    case kMDTU32Waveform:
        return kWDTKindU32;
    case kMDTI8Waveform:
        return kWDTKindI8;
    case kMDTI32Waveform:
        return kWDTKindI32;
    default:
        InternalError("waveform object of an unsupported flavor");
        return kWDTKindNone;
    }
}

bool WDTIsOwnObject(const void* object) {
    // The null test comes first because StateOf reads through the pointer.
    return object && StateOf(static_cast<IUnknown*>(const_cast<void*>(object)));
}

KQResult WDTCreateWaveformObject(void** out, int16 flavor, int32 isArray) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    const MeasureDataType* m = MDTForFlavor(flavor);
    // A flavor that is unknown or has no descriptor of the wanted form ends in kE_FAIL.
    const TD* td = m ? (isArray ? m->arrayTD : m->valueTD) : nullptr;
    if (!td) return kE_FAIL;
    const int32 size = DataSize(td);
    // Zeroed, and at least one byte long. For an array this block holds only the handle, and the
    // elements live in the handle's own block.
    auto* data = new (std::nothrow) uChar[size_t(size > 0 ? size : 1)]();
    if (!data) return kE_OUTOFMEMORY;
    if (InflateDefData(td, data) != kMgErrNone) {
        delete[] data;
        return kE_OUTOFMEMORY;
    }
    // From here the object owns the block and frees it on the last release. If no object could be
    // made, the contents and then the block are freed here.
    void* o = NewObject(isArray ? Table::kArray : Table::kSingle, td, data, kOwner);
    if (!o) {
        DeflateValue(td, data);
        delete[] data;
        return kE_OUTOFMEMORY;
    }
    *out = o;
    return kS_OK;
}

// The caller keeps the data and must keep it alive longer than the view. For an array, data is the
// address of the handle. The answer has one reference, or is null when memory ran out.
void* WDTNewView(const TD* td, void* data, int32 isArray) {
    return NewObject(isArray ? Table::kArray : Table::kSingle, td, data, kView);
}

const void* WDTGetInterfaceTable(int32 selector) {
    switch (selector) {
    case 1:
        return TableOf(Table::kSingle);
    case 2:
        return TableOf(Table::kArray);
    case 3:
        return TableOf(Table::kOne);
    default:
        InternalError("unknown waveform interface table");
        return nullptr;
    }
}

int32 WDTLiveObjects() {
    return gLive.load();
}

// ---- Conversions ----

namespace {

// The flavor of the waveform or, for an array, of its elements; 0 when the type is not a measure
// type.
int16 FlavorOf(const Obj* o) {
    const TD* e = ElementTD(o->td);
    return TDCode(e) == kTDMeasure ? TDGetMDTFlavor(e) : int16(0);
}

// An outside waveform into one engine DBL waveform seen through view.
MgErr OutsideToEngine(IWDTWaveform* from, IWDTWaveform* view) {
    WDTInfo info{};
    from->GetInfo(kWDTAccessRead, &info);
    // The view is resized before its record is fetched, because a pointer obtained earlier would
    // refer to the old array. A negative count is taken as 0.
    if (KQResult hr = view->Resize(info.count < 0 ? 0 : info.count); KQFailed(hr))
        return hr == kE_OUTOFMEMORY ? kMgErrMemFull : kMgErrArg;
    WDTDataInfo record{};
    view->GetDataInfo(kWDTAccessWrite, &record);
    AbsTimeFromDouble(info.t0, &record.t0);
    record.dt = info.dt;
    view->SetError(info.errorCode, 0);
    // Samples are copied only when the outside waveform holds doubles, as the bytes are taken over
    // without conversion. For other kinds only the length is carried over.
    if (info.kind == kWDTKindDBL && info.data && record.data && info.count > 0)
        std::memcpy(record.data, info.data, size_t(info.count) * sizeof(float64));
    view->SetDataInfo(&record);
    return kMgErrNone;
}

// One engine DBL waveform seen through view into an outside waveform.
MgErr EngineToOutside(IWDTWaveform* view, IWDTWaveform* to) {
    WDTDataInfo record{};
    view->GetDataInfo(kWDTAccessRead, &record);
    // The outside waveform is sized first, so that the record fetched next describes its new
    // array.
    if (KQResult hr = to->Resize(record.rows); KQFailed(hr)) return hr == kE_OUTOFMEMORY ? kMgErrMemFull : kMgErrArg;
    WDTInfo info{};
    to->GetInfo(kWDTAccessWrite, &info);
    info.t0 = AbsTimeToDouble(&record.t0);
    info.dt = record.dt;
    to->SetError(record.errorCode, 0);
    if (info.kind == kWDTKindDBL && info.data && record.data && record.rows > 0) {
        // The outside object may report fewer samples than were asked for; copying the smaller
        // number stays inside both arrays.
        const int32 n = std::min(record.rows, info.count);
        std::memcpy(info.data, record.data, size_t(n) * sizeof(float64));
    }
    // Hands the start time and interval over; the samples were already written through info.data.
    to->SetInfo(&info);
    return kMgErrNone;
}

// Runs step on the pairs of items with equal index, the outside item first. After the first error
// no more steps run, but the loop goes on. Each item obtained is released, and a pair with a
// missing item is skipped without an error.
template <class Step> MgErr ArrayWalk(IWDTWaveformArray* outside, IWDTWaveformArray* view, int32 n, Step step) {
    MgErr result = kMgErrNone;
    for (int32 i = 0; i < n; ++i) {
        IWDTWaveform* a = nullptr;
        IWDTWaveform* b = nullptr;
        outside->GetItem(i, &a);
        view->GetItem(i, &b);
        if (a && b && !result) result = step(a, b);
        if (a) a->Release();
        if (b) b->Release();
    }
    return result;
}

const TD* DBLWaveTD(int32 isArray) {
    const MeasureDataType* m = MDTForFlavor(kMDTDBLWaveform);
    return isArray ? m->arrayTD : m->valueTD;
}

} // namespace

extern "C" {

MgErr BldDllConvertKQCOMToQXData(IUnknown* object, const void* td, void* data, int32 isArray) {
    if (isArray != 0 && isArray != 1) {
        InternalError("No support for this waveform object");
        return kMgErrNone;
    }
    if (!object || !data) return kMgErrArg;
    // One of our own objects is copied directly from its state, without interface calls. An
    // outside object is read through its interface, with a temporary view laid over data to
    // receive the values.
    if (WDTIsOwnObject(object)) {
        const Obj* o = StateOf(object);
        // Both sides are given the object's flavor, so data must be a waveform of that same
        // flavor.
        if (isArray == 0) return CopyConvertMeasureData(o->data, data, FlavorOf(o), FlavorOf(o), 0);
        return CopyData(static_cast<const TD*>(td), o->data, data);
    }
    if (isArray == 0) {
        // On the outside path data is handled as a DBL waveform and td is not consulted.
        auto* view = static_cast<IWDTWaveform*>(WDTNewView(DBLWaveTD(0), data, 0));
        if (!view) return kMgErrMemFull;
        const MgErr err = OutsideToEngine(reinterpret_cast<IWDTWaveform*>(object), view);
        // Deletes the view only; the data it looked at stays with the caller.
        view->Release();
        return err;
    }
    auto* view = static_cast<IWDTWaveformArray*>(WDTNewView(DBLWaveTD(1), data, 1));
    if (!view) return kMgErrMemFull;
    auto* outside = reinterpret_cast<IWDTWaveformArray*>(object);
    int32 n = 0;
    outside->GetCount(&n);
    // The view needs its elements before the walk can fetch them. The -1 leaves the samples to
    // OutsideToEngine, which sizes each waveform to match its source.
    view->Allocate(kWDTKindDBL, n, -1);
    const MgErr err =
        ArrayWalk(outside, view, n, [](IWDTWaveform* a, IWDTWaveform* b) { return OutsideToEngine(a, b); });
    view->Release();
    return err;
}

MgErr BldDllConvertQXDataToKQCOM(void* data, const void* td, IUnknown* object, int32 isArray) {
    if (isArray != 0 && isArray != 1) {
        InternalError("No support for this waveform object");
        return kMgErrNone;
    }
    if (!object || !data) return kMgErrArg;
    if (WDTIsOwnObject(object)) {
        Obj* o = StateOf(object);
        // The mirror of the other direction: the object's own data is now the target, and again
        // both sides have the object's flavor.
        if (isArray == 0) return CopyConvertMeasureData(data, o->data, FlavorOf(o), FlavorOf(o), 0);
        return CopyData(static_cast<const TD*>(td), data, o->data);
    }
    if (isArray == 0) {
        auto* view = static_cast<IWDTWaveform*>(WDTNewView(DBLWaveTD(0), data, 0));
        if (!view) return kMgErrMemFull;
        const MgErr err = EngineToOutside(view, reinterpret_cast<IWDTWaveform*>(object));
        view->Release();
        return err;
    }
    auto* view = static_cast<IWDTWaveformArray*>(WDTNewView(DBLWaveTD(1), data, 1));
    if (!view) return kMgErrMemFull;
    auto* outside = reinterpret_cast<IWDTWaveformArray*>(object);
    int32 n = 0;
    view->GetCount(&n);
    // The outside array is asked for as many waveforms as the engine array has; EngineToOutside
    // then sets the length of each one.
    outside->Allocate(kWDTKindDBL, n, -1);
    // The walk hands over the outside item first, while EngineToOutside wants the engine view
    // first, so the lambda swaps the two.
    const MgErr err =
        ArrayWalk(outside, view, n, [](IWDTWaveform* a, IWDTWaveform* b) { return EngineToOutside(b, a); });
    view->Release();
    return err;
}

} // extern "C"
