// MD5 digests of long strings, as external code calls them.
//
// MD5 digests (RFC 1321) of byte strings.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {
// Digests the bytes of in (a null handle is the empty string) and stores the
// 16 digest bytes in out as a long string: out is resized to 20 bytes in the
// AZ zone (its error is returned and nothing written).
QX_EXPORT MgErr LStrMD5Digest(LStrHandle in, LStrHandle out);
}
