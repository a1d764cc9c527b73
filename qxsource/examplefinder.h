// The registry of example-finder libraries: outside libraries, named by
// their callers, that describe installed software and its examples (kind 0:
// "LaunchExample", "SoftwareName", "ExamplesPath", "ExampleDescription") or
// list installed devices (kind 1: "InstalledDevices").
//
// One process-wide registry, made on first use, holds an entry per (name,
// kind): the library name, the loaded library, its entry points and a flag
// that says whether the manager's start-up count changed while the library
// loaded (a library that starts the manager itself). Only such libraries are
// unloaded by QXCloseLibRefs; the others stay until ExampleLibsCloseAll.
//
// Used from the main thread only (diagram calls on the user-interface
// execution system); no lock.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kExampleLibKindExamples = 0;
constexpr int32 kExampleLibKindDevices = 1;

// The "InstalledDevices" entry point: (a, b, error in out) as the caller gave them.
using ExampleInstalledDevicesProc = void (*)(void* a, void* b, MgErr* error);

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

// Unloads every library (one nested main-loop pass, modal, after each) and
// frees the registry. Called when the test set of top-level VIs is disposed.
void ExampleLibsCloseAll();

// For checks: the number of live entries, and whether (name, kind) has one.
int32 ExampleLibsCount();
bool ExampleLibsHas(ConstCStr name, int32 kind);
