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

#include "qxapi/appmodules.h"
#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kExampleLibKindExamples = 0;
constexpr int32 kExampleLibKindDevices = 1;

// The "InstalledDevices" entry point: (a, b, error in out) as the caller gave them.
using ExampleInstalledDevicesProc = void (*)(void* a, void* b, MgErr* error);

// Unloads every library (one nested main-loop pass, modal, after each) and
// frees the registry. Called when the test set of top-level VIs is disposed.
void ExampleLibsCloseAll();

// For checks: the number of live entries, and whether (name, kind) has one.
int32 ExampleLibsCount();
bool ExampleLibsHas(ConstCStr name, int32 kind);
