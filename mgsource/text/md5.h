// MD5 digests (RFC 1321) of byte strings.
#pragma once

#include "qxapi/md5.h"
#include "qxexport.h"
#include "qxtypes.h"

// Digest state: four state words, the message length in bits and the bytes
// of a block not yet processed.
struct MD5Context {
    uInt32 state[4];
    uInt64 bitCount;
    uChar buffer[64];
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const void* data, size_t len);
// Pads, appends the length and writes the 16-byte digest; ctx is spent.
void MD5Final(MD5Context* ctx, uChar digest[16]);
// One-shot digest of a byte range.
void MD5Digest(const void* data, size_t len, uChar digest[16]);
