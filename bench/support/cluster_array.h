// The value the typed-data benchmarks write and read: an array of 10,000
// clusters {I32 i, DBL i * 1.25, string of 5 to 11 letters}, with its native
// descriptor. Header-only.
#pragma once

#include <cstring>

#include "mgsource/memory/memory.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/dataops.h"

namespace qxbench {

constexpr int32 kClusters = 10000;
constexpr int32 kClusterElt = 16; // I32 at 0, DBL at 4, string handle at 12 (packed)

// Native descriptor [{I32, DBL, String}].
inline const uChar kClusterArray[] = {36, 0, 0x40, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 26,   0, 0x50, 0,    3,    0,
                                      4,  0, 0x03, 0, 4, 0, 0x0A, 0,    8,    0,    0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF};
static_assert(sizeof kClusterArray == 32);

// The array handle (starts the memory manager first).
inline UHandle MakeClusterArray() {
    MemInit();
    UHandle h = DSNewHClr(4 + kClusters * kClusterElt);
    std::memcpy(*h, &kClusters, 4);
    for (int32 i = 0; i < kClusters; ++i) {
        uChar* e = *h + 4 + kClusterElt * i;
        const double d = i * 1.25;
        std::memcpy(e, &i, 4);
        std::memcpy(e + 4, &d, 8);
        const int32 len = 5 + i % 7;
        UHandle s = DSNewHClr(4 + len);
        std::memcpy(*s, &len, 4);
        std::memset(*s + 4, 'a' + i % 26, size_t(len));
        QxStoreHandle(e + 12, s);
    }
    return h;
}

// Frees the array and its strings.
inline void FreeClusterArray(UHandle& h) {
    DeflateData(TDAt(kClusterArray), &h, reinterpret_cast<uChar*>(&h) + 4);
}

} // namespace qxbench
