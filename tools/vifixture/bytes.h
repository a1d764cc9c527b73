// Byte helpers of the VI fixture builder: a big-endian appender and a
// bounds-checked cursor over stored bytes. A read past the end, or any other
// inconsistency the validating readers find, throws FormatError with the
// absolute offset of the field at fault, so that tests and vidump can say
// exactly where a file is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/resfixture/resfixture.h"

namespace vifixture {

using resfixture::Bytes;
using resfixture::Fcc;
using resfixture::FccText;
using resfixture::FourCC;

struct FormatError : std::runtime_error {
    size_t offset;
    FormatError(size_t at, const std::string& what) : std::runtime_error(what), offset(at) {}
};

class Out {
public:
    Bytes bytes;
    size_t size() const { return bytes.size(); }
    void U8(uint8_t v) { bytes.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    void Fourcc(FourCC c) {
        for (int i = 0; i < 4; ++i)
            U8(static_cast<uint8_t>(c >> (8 * i)));
    }
    void Raw(std::span<const uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    void Text(const std::string& s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
    void Zeros(size_t n) { bytes.resize(bytes.size() + n); }
    // Short string: length byte and bytes (at most 255; longer is refused).
    void PStr(const std::string& s);
    // Short string followed by a zero byte when its total size is odd.
    void PStrEven(const std::string& s) {
        PStr(s);
        if ((s.size() + 1) % 2) U8(0);
    }
    // Long string: int32 count and bytes.
    void LStr(const std::string& s) {
        U32(static_cast<uint32_t>(s.size()));
        Text(s);
    }
    void PadTo(size_t multiple) {
        while (bytes.size() % multiple)
            U8(0);
    }
    void PutU32At(size_t at, uint32_t v) { resfixture::PutBE32(bytes, at, v); }
    void PutU16At(size_t at, uint16_t v) { resfixture::PutBE16(bytes, at, v); }
};

class In {
public:
    // base: absolute offset of data[0] in the file, for error reports.
    In(std::span<const uint8_t> data, size_t base = 0) : mData(data), mBase(base) {}
    In(Bytes&&, size_t = 0) = delete; // a cursor never outlives its bytes
    size_t pos() const { return mPos; }
    size_t abs() const { return mBase + mPos; }
    size_t left() const { return mData.size() - mPos; }
    bool atEnd() const { return mPos == mData.size(); }
    std::span<const uint8_t> data() const { return mData; }
    void Seek(size_t p) {
        if (p > mData.size()) Fail("seek beyond the end");
        mPos = p;
    }
    void Need(size_t n) const {
        if (n > left()) Fail("needs " + std::to_string(n) + " bytes, " + std::to_string(left()) + " left");
    }
    uint8_t U8() {
        Need(1);
        return mData[mPos++];
    }
    uint16_t U16() {
        const uint16_t hi = U8();
        return static_cast<uint16_t>(hi << 8 | U8());
    }
    uint32_t U32() {
        const uint32_t hi = U16();
        return hi << 16 | U16();
    }
    uint64_t U64() {
        const uint64_t hi = U32();
        return hi << 32 | U32();
    }
    FourCC Fourcc() {
        Need(4);
        FourCC c = 0;
        for (int i = 0; i < 4; ++i)
            c |= static_cast<FourCC>(mData[mPos + i]) << (8 * i);
        mPos += 4;
        return c;
    }
    std::span<const uint8_t> Raw(size_t n) {
        Need(n);
        auto s = mData.subspan(mPos, n);
        mPos += n;
        return s;
    }
    std::string Text(size_t n) {
        auto s = Raw(n);
        return std::string(s.begin(), s.end());
    }
    std::string PStr() { return Text(U8()); }
    std::string PStrEven() {
        std::string s = PStr();
        if ((s.size() + 1) % 2) U8();
        return s;
    }
    std::string LStr() {
        const size_t at = abs();
        const uint32_t n = U32();
        if (n > 0x7FFFFFFF) throw FormatError(at, "negative string count");
        return Text(n);
    }
    [[noreturn]] void Fail(const std::string& what) const { throw FormatError(abs(), what); }

private:
    std::span<const uint8_t> mData;
    size_t mBase;
    size_t mPos = 0;
};

inline void Out::PStr(const std::string& s) {
    if (s.size() > 255) throw std::invalid_argument("vifixture: short string over 255 bytes: " + s.substr(0, 32));
    U8(static_cast<uint8_t>(s.size()));
    Text(s);
}

std::string Hex32(uint32_t v);

// A resource of the container with its data and optional name.
inline resfixture::Resource MakeResource(FourCC type, int32_t id, Bytes data,
                                         std::optional<std::string> name = std::nullopt) {
    resfixture::Resource r;
    r.type = type;
    r.id = id;
    r.name = std::move(name);
    r.data = std::move(data);
    return r;
}

} // namespace vifixture
