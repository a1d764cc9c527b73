// The component core's object base and string interface as typed data calls
// them: the core's own (commlibs/kqcom/kqcore/kqstr.h), so one set of interfaces exists. The
// slots: the interface query, add-reference and release, then the string's
// read pointer, length, write pointer and set-length (int32 length, int32
// reserved). A class of typed data that declares a virtual destructor gets
// it as the slot after set-length.
#pragma once

#include "commlibs/kqcom/kqcore/kqstr.h"
#include "qxtypes.h"

using IKQObject = IUnknown;

// The failure the interface query of an object without other interfaces answers.
constexpr int32 kIKQNoInterface = int32(0x80004005u);
