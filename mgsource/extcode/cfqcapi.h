// The binding of the outside data-acquisition configuration library
// "qxdaq.dll", whose configuration queries the configuration-manager layer
// forwards.
//
// Every query first binds the library; while it cannot be bound the query
// answers 1 (no library) or 2 (the library lacks required entry points).
// Arguments pass through unchanged: their meaning belongs to the caller and
// the library.
#pragma once

#include "mgsource/files/pathmgr.h"
#include "qxexport.h"
#include "qxtypes.h"

// The folder that holds the library: a copy is kept the first time (later
// calls do nothing); CfqDisposeConfigPath frees it. Called by the I/O name
// tag manager at its start-up and shut-down.
void CfqSetConfigPath(Path folder);
void CfqDisposeConfigPath();

// Binds the library: 0 when bound, 1 when it cannot be loaded, 2 when it
// lacks a required entry point (the next query tries again).
MgErr CfqLoadDaqLib();
// Unloads a bound library (manager exit); the next query binds again.
void CfqUnloadDaqLib();

MgErr CfqGetCurrentRemoteConfiguration(void* a, void* b, void* c);
MgErr CfqGetCurrentConfiguration(void* a);
MgErr CfqIsCurrentConfigCurrent();
MgErr CfqGetU32Attrib(void* a, void* b, void* c);
MgErr CfqGetCStringAttrib(void* a, void* b, void* c, void* d);
MgErr CfqGetAllVirtualChannels(void* a, void* b, void* c, void* d, void* e);
