// The library's entry point. The loader calls it with reason 1 after
// loading the library and with 0 before unloading it; threads coming and
// going (2, 3) need nothing. It answers TRUE in every case: a library whose
// outside libraries are missing still loads, and its board links then
// report the failure.

#include <type_traits>

#include "motion/motionframe.h"
#include "qxapi/loader.h"

extern "C" QX_EXPORT int32 QX_STDCALL DllMain(QXModule, uInt32 reason, void*) {
    if (reason == kQXDllProcessAttach)
        QXMotionAttach();
    else if (reason == kQXDllProcessDetach)
        QXMotionDetach();
    return 1;
}

static_assert(std::is_same_v<decltype(&DllMain), QXDllMainProc>);
