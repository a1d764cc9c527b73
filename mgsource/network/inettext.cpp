// Address text (inettext.h): pure functions, no state.

#include "mgsource/network/inettext.h"

#include <cstdio>
#include <cstring>

uInt32 QXInetAddr(const char* text) {
    if (!text) return 0;
    uInt32 parts[4] = {};
    int32 count = 0;
    const char* p = text;
    for (;;) {
        uInt32 v = 0;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            p += 2;
            for (;; ++p) {
                char c = *p;
                if (c >= '0' && c <= '9')
                    v = v * 16 + uInt32(c - '0');
                else if (c >= 'a' && c <= 'f')
                    v = v * 16 + uInt32(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F')
                    v = v * 16 + uInt32(c - 'A' + 10);
                else
                    break;
            }
        } else if (p[0] == '0') {
            for (++p; *p >= '0' && *p <= '7'; ++p)
                v = v * 8 + uInt32(*p - '0');
        } else {
            for (; *p >= '0' && *p <= '9'; ++p)
                v = v * 10 + uInt32(*p - '0');
        }
        // Arithmetic wraps modulo 2^32, which keeps exactly the low bits
        // every part is reduced to.
        if (count < 4) parts[count] = v;
        ++count;
        while (*p && *p != '.')
            ++p; // characters after the number up to the next "."
        if (*p != '.') break;
        ++p;
    }
    uInt32 host; // the address as a number, a in the top byte
    switch (count) {
    case 1:
        host = parts[0];
        break;
    case 2:
        host = (parts[0] & 0xFF) << 24 | (parts[1] & 0xFFFFFF);
        break;
    case 3:
        host = (parts[0] & 0xFF) << 24 | (parts[1] & 0xFF) << 16 | (parts[2] & 0xFFFF);
        break;
    default:
        host = (parts[0] & 0xFF) << 24 | (parts[1] & 0xFF) << 16 | (parts[2] & 0xFF) << 8 | (parts[3] & 0xFF);
        break;
    }
    return __builtin_bswap32(host); // network order: a first in memory
}

void QXInetNtoa(uInt32 address, char buf[16]) {
    uInt8 b[4];
    std::memcpy(b, &address, 4);
    std::snprintf(buf, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}
