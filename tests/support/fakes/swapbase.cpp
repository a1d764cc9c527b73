// A fake library that another one depends on ("swapbase.dll"): its DllMain
// tells the test program when it is attached, while the loader is still in
// the middle of loading the library that needs it.

#include "fixture_note.h"
#include "qxapi.h"

QX_EXTERN_C int32 QX_STDCALL DllMain(QXModule module, uInt32 reason, void*) {
    if (reason == kQXDllProcessAttach) QXTestFixtureNote("dependency attach", module);
    return 1;
}

QX_EXTERN_C int SwapBaseValue() {
    return 8;
}
