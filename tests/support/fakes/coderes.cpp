// A fake DLL-based code resource: exports GetQXSBHeader with a header whose
// version the test program chooses (QXTestHeaderVersion, exported by the
// test), and an entry that returns 31.

#include <type_traits>

#include "qxapi/loader.h"

#define FX QX_EXTERN_C

extern "C" int QXTestHeaderVersion;

namespace {

int Entry() {
    return 31;
}

ExtCodeHeader gHeader;

} // namespace

FX ExtCodeHeader* QX_STDCALL GetQXSBHeader() {
    gHeader.mVersion = QXTestHeaderVersion;
    gHeader.mEntry = reinterpret_cast<void*>(&Entry);
    return &gHeader;
}
static_assert(std::is_same_v<decltype(&GetQXSBHeader), QXGetHeaderProc>);
