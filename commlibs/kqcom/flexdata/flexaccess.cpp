// Converting reads of flex scalar data (commlibs/kqcom/flexdata/flexaccess.h).
//
// Every range test is made before a float is converted to an integer, so no
// conversion leaves its type's range; not-a-number fails every test.
#include "commlibs/kqcom/flexdata/flexaccess.h"

#include <cstring>

#include "qxdata/flextd.h"

namespace {

template <class T> T Load(const uChar* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The source read as an integer of its own kind, widened: false for codes
// that are no integer kind of 8 to 64 bits.
bool Integer(uInt16 code, const uChar* data, int64* s, uInt64* u, bool* isUnsigned) {
    *isUnsigned = false;
    switch (code) {
    case kFlexI8:
        *s = Load<int8>(data);
        break;
    case kFlexU8:
    case kFlexBoolean:
        *s = Load<uInt8>(data);
        break;
    case kFlexI16:
        *s = Load<int16>(data);
        break;
    case kFlexU16:
    case kFlexBool16:
        *s = Load<uInt16>(data);
        break;
    case kFlexI32:
        *s = Load<int32>(data);
        break;
    case kFlexU32:
        *s = Load<uInt32>(data);
        break;
    case kFlexI64:
        *s = Load<int64>(data);
        break;
    case kFlexU64:
        *u = Load<uInt64>(data);
        *isUnsigned = true;
        return true;
    default:
        return false;
    }
    *u = uInt64(*s);
    return true;
}

bool Float(uInt16 code, const uChar* data, double* d) {
    if (code == kFlexSGL) {
        *d = Load<float>(data);
        return true;
    }
    if (code == kFlexDBL) {
        *d = Load<double>(data);
        return true;
    }
    return false;
}

constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo32 = 4294967296.0;

// A float source narrowed to 32 bits: signed [-2^31, top], unsigned [0, 2^32).
bool SignedFromFloat(uInt16 code, double d, int32* out) {
    const double top = code == kFlexSGL ? kTwo31 : 2147483647.0;
    if (!(d >= -kTwo31 && d <= top) || d >= kTwo31) return false;
    *out = int32(d);
    return true;
}
bool UnsignedFromFloat(double d, uInt32* out) {
    if (!(d >= 0 && d < kTwo32)) return false;
    *out = uInt32(d);
    return true;
}

template <class T> KQResult Fail(T* out, KQResult r) {
    *out = T(0);
    return r;
}

// A signed read of 32 or 64 bits: an integer kind gives its low bits (a
// U32 of 2^31 or more overflows), a float kind its value in the 32-bit
// range.
template <class T> KQResult ReadSigned(uInt16 code, const uChar* data, T* out) {
    int64 s = 0;
    uInt64 u = 0;
    bool isUnsigned = false;
    double d = 0;
    if (Integer(code, data, &s, &u, &isUnsigned)) {
        if (code == kFlexU32 && s >= int64(kTwo31)) return Fail(out, kDISP_E_OVERFLOW);
        *out = T(u);
        return kS_OK;
    }
    int32 narrow = 0;
    if (Float(code, data, &d)) {
        if (!SignedFromFloat(code, d, &narrow)) return Fail(out, kDISP_E_OVERFLOW);
        *out = narrow;
        return kS_OK;
    }
    return Fail(out, kDISP_E_TYPEMISMATCH);
}

// The unsigned reads likewise: a negative I64 overflows, a float kind
// gives its value in the unsigned 32-bit range.
template <class T> KQResult ReadUnsigned(uInt16 code, const uChar* data, T* out) {
    int64 s = 0;
    uInt64 u = 0;
    bool isUnsigned = false;
    double d = 0;
    if (Integer(code, data, &s, &u, &isUnsigned)) {
        if (code == kFlexI64 && s < 0) return Fail(out, kDISP_E_OVERFLOW);
        *out = T(u);
        return kS_OK;
    }
    uInt32 narrow = 0;
    if (Float(code, data, &d)) {
        if (!UnsignedFromFloat(d, &narrow)) return Fail(out, kDISP_E_OVERFLOW);
        *out = narrow;
        return kS_OK;
    }
    return Fail(out, kDISP_E_TYPEMISMATCH);
}

} // namespace

KQResult QXFlexReadBoolean(uInt16 code, const uChar* data, int32* out) {
    switch (code) {
    case kFlexBoolean:
        *out = data[0] != 0;
        return kS_OK;
    case kFlexBool16:
        *out = Load<uInt16>(data) != 0;
        return kS_OK;
    case kFlexI32:
        *out = Load<int32>(data) != 0;
        return kS_OK;
    default:
        return Fail(out, kDISP_E_TYPEMISMATCH);
    }
}

KQResult QXFlexReadLong(uInt16 code, const uChar* data, int32* out) {
    return ReadSigned(code, data, out); // 64-bit kinds: the low 32 bits
}

KQResult QXFlexReadULong(uInt16 code, const uChar* data, uInt32* out) {
    return ReadUnsigned(code, data, out);
}

KQResult QXFlexReadInt64(uInt16 code, const uChar* data, int64* out) {
    return ReadSigned(code, data, out);
}

KQResult QXFlexReadUInt64(uInt16 code, const uChar* data, uInt64* out) {
    return ReadUnsigned(code, data, out);
}

KQResult QXFlexReadDouble(uInt16 code, const uChar* data, double* out) {
    int64 s = 0;
    uInt64 u = 0;
    bool isUnsigned = false;
    if (Integer(code, data, &s, &u, &isUnsigned)) {
        *out = isUnsigned ? double(u) : double(s);
        return kS_OK;
    }
    if (Float(code, data, out)) return kS_OK;
    return Fail(out, kDISP_E_TYPEMISMATCH);
}

KQResult QXFlexReadComplexDouble(uInt16 code, const uChar* data, double* re, double* im) {
    switch (code) {
    case kFlexCSG:
        *re = Load<float>(data);
        *im = Load<float>(data + 4);
        return kS_OK;
    case kFlexCDB:
        *re = Load<double>(data);
        *im = Load<double>(data + 8);
        return kS_OK;
    case kFlexCXT:
        return kS_OK;
    default:
        break;
    }
    double d = 0;
    if (QXFlexReadDouble(code, data, &d) == kS_OK) {
        *re = d;
        *im = 0;
        return kS_OK;
    }
    *re = 0;
    *im = 0;
    return kDISP_E_TYPEMISMATCH;
}

KQResult QXFlexReadComplexSingle(uInt16 code, const uChar* data, float* re, float* im) {
    if (code == kFlexCXT) return kS_OK;
    double r = 0, i = 0;
    const KQResult result = QXFlexReadComplexDouble(code, data, &r, &i);
    *re = float(r);
    *im = float(i);
    return result;
}
