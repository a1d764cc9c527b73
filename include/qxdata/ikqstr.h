// The component core's object base and string interface, in the slot order
// the data-publishing subsystem relies on: the interface query, add-reference
// and release, then the string's buffer pointer, length, string pointer and
// set-length (int32 length, int32 keep), and last the destructor.
#pragma once

#include "qxtypes.h"

// The failure the interface query of an object without other interfaces answers.
constexpr int32 kIKQNoInterface = int32(0x80004005u);

struct IKQObject {
    virtual int32 QueryInterface(const void* iid, void** out) = 0;
    virtual int32 AddRef() = 0;
    virtual int32 Release() = 0;
};

struct IKQStr : IKQObject {
    virtual char* BufferPtr() = 0;
    virtual int32 Length() = 0;
    virtual const char* StringPtr() = 0;
    virtual int32 SetLength(int32 n, int32 keep) = 0;
    virtual ~IKQStr() = default;
};
