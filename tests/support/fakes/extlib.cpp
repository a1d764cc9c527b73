// A fake external library for the loader's tests: reports its DllMain
// notices, the compatibility table it is handed and the engine module it is
// told about to the test program (QXTestFixtureNote, exported by the test),
// and calls an engine export (DSNewHandle) to show it binds to the engine.

#define FX extern "C" __attribute__((visibility("default")))
#define FX_STDCALL __attribute__((stdcall))

extern "C" void QXTestFixtureNote(const char* event, void* value);
extern "C" void** DSNewHandle(int size);

FX int FX_STDCALL DllMain(void* module, unsigned reason, void*) {
    QXTestFixtureNote(reason == 1 ? "attach" : "detach", module);
    return 1;
}

FX void FX_STDCALL PatchQXRTGlobal(void* table) {
    QXTestFixtureNote("patch", table);
}

FX void FX_STDCALL SetQXRTModule(void* module) {
    QXTestFixtureNote("module", module);
}

FX int foo() {
    return 42;
}

// Reached only under its decorated spelling.
FX int _bar() {
    return 7;
}

// Ordinal 12.
FX int __ord_12() {
    return 12;
}

FX void** MakeHandle(int size) {
    return DSNewHandle(size);
}
