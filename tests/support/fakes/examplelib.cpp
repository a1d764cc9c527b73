// A fake example-finder library for the registry's tests: the four entry
// points of an example library and "InstalledDevices" of a device library
// (built without the first four as the devices-only variant). It reports its
// DllMain notices and calls to the test program (QXTestExampleLibNote,
// exported by the test), which may start the manager from the attach notice.

#include <type_traits>

#include "qxapi/loader.h"

#define FX QX_EXTERN_C

extern "C" void QXTestExampleLibNote(const char* event, void* value);

FX int32 QX_STDCALL DllMain(QXModule module, uInt32 reason, void*) {
    QXTestExampleLibNote(reason == kQXDllProcessAttach ? "attach" : "detach", module);
    return 1;
}
static_assert(std::is_same_v<decltype(&DllMain), QXDllMainProc>);

#ifndef QX_EXAMPLELIB_DEVICES_ONLY
FX int LaunchExample(const char*) {
    return 0;
}
FX int SoftwareName(char* out) {
    if (out) out[0] = 0;
    return 0;
}
FX int ExamplesPath(char* out) {
    if (out) out[0] = 0;
    return 0;
}
FX int ExampleDescription(char* out) {
    if (out) out[0] = 0;
    return 0;
}
#endif

// Writes three devices into *a and marks b; a null a is an error 5.
FX void InstalledDevices(void* a, void* b, int* error) {
    QXTestExampleLibNote("devices", a);
    if (!a) {
        *error = 5;
        return;
    }
    *static_cast<int*>(a) = 3;
    if (b) *static_cast<int*>(b) = 0x44657673;
}
