// Helpers of the format and scan tests: argument blocks built from typed
// values, long strings, and descriptors of the kinds the format engine
// renders (built-in numerics, strings, Booleans, paths, an enum, a unit
// numeric in volts).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/formatstr.h"
#include "qxsource/typeddata/tdimage.h"
#include "qxsource/typeddata/units.h"
#include "tests/qxsource/typeddata/value_util.h"

namespace fmtutil {

inline const TD* Num(int32 code) {
    return BuiltinTD(code);
}

inline constexpr auto kEnumImg = qxtd::TDImg(qxtd::TDEnumOf(kTDEnumU16, "A", "AB", "Cee"));
inline const TD* EnumTD() {
    return &kEnumImg.head;
}

// A unit numeric (double, type 0x1A) in volts, built from the unit parser's
// record of "V".
inline std::vector<uChar> VoltTD() {
    InitUnitTable();
    UnitRecord r{};
    const char* text = "V";
    EXPECT_EQ(ParseUnitString(&text, &r, 0, nullptr), 0);
    std::vector<uChar> td(6 + 4 * size_t(r.count));
    const uInt16 size = uInt16(td.size());
    std::memcpy(td.data(), &size, 2);
    td[2] = 0x1A;
    td[3] = 0;
    std::memcpy(td.data() + 4, &r.count, 2);
    std::memcpy(td.data() + 6, r.entries, 4 * size_t(r.count));
    return td;
}

// An argument block: the index cell, then the pairs.
class Args {
public:
    Args& Add(const TD* td, void* data) {
        mPairs.push_back(ArgPair{td, data});
        Rebuild();
        return *this;
    }
    int32* Block() { return mBlock.data(); }
    int32 Count() const { return int32(mPairs.size()); }
    int32 Index() const { return mBlock[0]; }
    ArgPair* Pairs() { return reinterpret_cast<ArgPair*>(mBlock.data() + 1); }

private:
    void Rebuild() {
        mBlock.assign(1 + 2 * mPairs.size(), 0);
        std::memcpy(mBlock.data() + 1, mPairs.data(), mPairs.size() * sizeof(ArgPair));
    }
    std::vector<ArgPair> mPairs;
    std::vector<int32> mBlock;
};

inline LStrHandle L(const std::string& s) {
    return reinterpret_cast<LStrHandle>(valutil::NewStr(s));
}
inline std::string S(LStrHandle h) {
    if (!h || !*h) return "";
    return std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt));
}
inline void Free(LStrHandle& h) {
    if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    h = nullptr;
}

// FormatIntoString with a format text; the result code into *code.
inline std::string Format(const std::string& fmt, Args& a, int32* code = nullptr) {
    LStrHandle f = L(fmt), out = nullptr;
    const int32 r = FormatIntoString(nullptr, &f, nullptr, &out, a.Count(), a.Block());
    if (code) *code = r;
    std::string s = S(out);
    Free(f);
    Free(out);
    return s;
}

} // namespace fmtutil
