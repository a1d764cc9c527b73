// A fake generic refnum library: the callbacks a generic class description
// names, found by name through the external-code loader. Each answers a
// value of its own so that a test can tell which one it reached.
#include "qxapi.h"

#define FX QX_EXTERN_C

FX int32 GenOpenSession() {
    return 101;
}

FX int32 GenCloseSession() {
    return 102;
}

FX int32 GenCopySession() {
    return 103;
}
