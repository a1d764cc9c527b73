// Where a listener or connection of the NC layer is bound, read back from
// its socket (the socket layer's getsockname), not recomputed from what was
// asked for: a listener asked for the wildcard or port 0 is bound where the
// host side put it.
#pragma once

#include "qxapi/connect.h"
#include "qxtypes.h"

// The local IP address and port of the connection or listener `conn` into
// *out (family 0, address and port in host order). 1 for a cookie that is
// no open IP connection or a null out; the socket layer's error, mapped,
// when it cannot say.
MgErr NCLocalAddr(uInt32 conn, NCAddr* out);
