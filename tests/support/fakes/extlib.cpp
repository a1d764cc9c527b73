// A fake external library for the loader's tests: reports its DllMain
// notices, the compatibility table it is handed and the engine module it is
// told about to the test program (QXTestFixtureNote, exported by the test),
// and calls an engine export (DSNewHandle) to show it binds to the engine.
// It compiles against the whole exported API (qxapi.h), as outside code
// does.

#include <type_traits>

#include "fixture_note.h"
#include "qxapi.h"

#define FX QX_EXTERN_C

FX int32 QX_STDCALL DllMain(QXModule module, uInt32 reason, void*) {
    QXTestFixtureNote(reason == kQXDllProcessAttach ? "attach" : "detach", module);
    return 1;
}
static_assert(std::is_same_v<decltype(&DllMain), QXDllMainProc>);

FX void QX_STDCALL PatchQXRTGlobal(void* const* table) {
    QXTestFixtureNote("patch", const_cast<void**>(table));
}
static_assert(std::is_same_v<decltype(&PatchQXRTGlobal), QXPatchRTGlobalProc>);

FX void QX_STDCALL SetQXRTModule(QXModule module) {
    QXTestFixtureNote("module", module);
}
static_assert(std::is_same_v<decltype(&SetQXRTModule), QXSetRTModuleProc>);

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

FX UHandle MakeHandle(int32 size) {
    return DSNewHandle(size);
}
