// The component core's byte stream interface: slots 3 and 4 after the base
// interface's three.
#pragma once

#include "kqcom/kqcom.h"

struct ISequentialStream : IUnknown {
    // Up to n bytes into buf; *got (optional) the bytes delivered. S_OK, or
    // S_FALSE when fewer than n were delivered, or a failure.
    virtual KQResult Read(void* buf, uInt32 n, uInt32* got) = 0;
    // n bytes from buf; *written (optional) the bytes taken.
    virtual KQResult Write(const void* buf, uInt32 n, uInt32* written) = 0;

protected:
    ~ISequentialStream() = default;
};
