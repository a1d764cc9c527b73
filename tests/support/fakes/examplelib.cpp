// A fake example-finder library for the registry's tests: the four entry
// points of an example library and "InstalledDevices" of a device library
// (built without the first four as the devices-only variant). It reports its
// DllMain notices and calls to the test program (QXTestExampleLibNote,
// exported by the test), which may start the manager from the attach notice.

#define FX extern "C" __attribute__((visibility("default")))
#define FX_STDCALL __attribute__((stdcall))

extern "C" void QXTestExampleLibNote(const char* event, void* value);

FX int FX_STDCALL DllMain(void* module, unsigned reason, void*) {
    QXTestExampleLibNote(reason == 1 ? "attach" : "detach", module);
    return 1;
}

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
