// Pascal strings (a length byte, then the bytes) made from text for tests:
// in a buffer of their own where a PStr or ConstPStr is taken, or as bytes
// of exactly their length.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qxtypes.h"

namespace qxtest {

// Holds up to 255 bytes of the text (a longer one is cut there, so the
// buffer never overflows). The buffer is mutable so that one conversion
// serves callers that take a PStr and callers that take a ConstPStr.
struct PStrBuf {
    explicit PStrBuf(const std::string& s) {
        const size_t n = std::min<size_t>(s.size(), 255);
        b[0] = uChar(n);
        std::memcpy(b + 1, s.data(), n);
    }
    operator PStr() const { return b; }
    mutable uChar b[256];
};

// The length byte is the text's length modulo 256, as a Pascal string of an
// over-long text would carry it.
inline std::vector<uChar> PascalBytes(const std::string& s) {
    std::vector<uChar> v(s.size() + 1);
    v[0] = uChar(s.size());
    std::memcpy(v.data() + 1, s.data(), s.size());
    return v;
}

} // namespace qxtest
