// Entries of the application modules that external code and compiled code
// call: the resource editor's whole-file entries, the example finder's
// library calls, the menu routines of the callback table, programmatic find,
// dialogs, wizard data and the DDE link callback. Most answer that the
// target has no such feature.
#pragma once

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

// Resource files as editable lists in memory: a DS handle of int32 count,
// then 16-byte entries {type, int32 id, name (DS LStrHandle or none), data
// (DS LStrHandle or none)}; the list owns every handle in it.
extern "C" {
QX_EXPORT MgErr REdLoadResFile(Path path, UHandle* list);
QX_EXPORT MgErr REdSaveResFile(Path path, UHandle* list);
}

extern "C" {

// Opens (name, kind) once: nothing without an error out; 1 for a null name
// or a kind other than 0 and 1; nothing when the entry exists; otherwise
// loads the library and looks up the kind's entry points, the first error
// ending the call (2 when memory fails). A failed open leaves no entry, so
// a later open tries again.
QX_EXPORT QX_CALLBACK void QXOpenLibRefs(ConstCStr name, MgErr* error, int32 kind);
// Closes (name, kind): 1 for a null name; when the entry exists its flag is
// returned (else 0), and only with the flag set is the library unloaded and
// the entry freed.
QX_EXPORT QX_CALLBACK void QXCloseLibRefs(ConstCStr name, MgErr* error, Bool8* flag, int32 kind);
// Calls the "InstalledDevices" entry of the kind-1 library of that name with
// (a, b, error): nothing when error is null or already holds an error; 1
// when name, a and b are all null; 2 when there is no such entry or entry
// point.
QX_EXPORT QX_CALLBACK void QXGetInstalledDevices(ConstCStr name, void* a, void* b, MgErr* error);

} // extern "C"

extern "C" {
// Menu routines of the compiled-code callback table: seven slots hold the
// first (not supported on this target), one the second.
QX_EXPORT QX_CALLBACK MgErr RTMenuRoutineNotSupported(void) noexcept;
QX_EXPORT QX_CALLBACK MgErr RTMenuRoutineNone(void) noexcept;
}

extern "C" {
// Always 0: no results.
QX_EXPORT int32 ProgrammaticFind(void);
// Does nothing.
QX_EXPORT void ProgrammaticFindHiliteResult(void);
}

extern "C" {
// Looks up the VI of the reference (the result is not used); 0.
QX_EXPORT QX_CALLBACK MgErr OrbNewDialog(uInt32 viRef, void* params);
}

extern "C" {
QX_EXPORT QX_CALLBACK MgErr CINCopyWizardTemplate(void* node, void* templ) noexcept;
QX_EXPORT QX_CALLBACK MgErr CINGetObjType(void* node, int32* typeOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr CINGetWizardData(void* node, UHandle* dataOut) noexcept;
QX_EXPORT QX_CALLBACK MgErr CINSetWizardData(void* node, UHandle data) noexcept;
}

extern "C" {
// The DDE link callback: 53.
QX_EXPORT QX_CALLBACK MgErr LinkDdeCallback(void* link, int32 message, void* data) noexcept;
}

extern "C" {
// Shell item texts: always 0.
QX_EXPORT int32 StrRetToStr(void* strRet, void* item, char** out);
}
