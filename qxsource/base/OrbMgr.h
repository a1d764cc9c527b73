// The configuration-manager layer: OrbNewDialog and the queries over the
// data-acquisition configuration library ("qxdaq.dll", bound by cfqcapi).
//
// The queries keep one table of configuration item handles and its count,
// refreshed by OrbUpdateToCurrentConfig, and support only group 0. They are
// used from the main thread; no lock.
//
// Arguments handed to the library (beyond those the call sites fix) are:
//   CfqGetCurrentRemoteConfiguration(address text, port text, void** config)
//   CfqGetCurrentConfiguration(void** config)
//   CfqGetAllVirtualChannels(config, 0, local flag, void** table or null,
//                            int32* count: out when table is null, else the
//                            table's capacity in and the items written out)
//   CfqGetU32Attrib(item, attribute id, uInt32* value)
//   CfqGetCStringAttrib(item, attribute id, char* buffer or null,
//                       int32* size: out with a null buffer, the size needed
//                       with the terminator; else the buffer's size in)
// where an attribute id or a flag travels as the pointer-sized integer.
#pragma once

#include "qxapi/appmodules.h"
#include "qxexport.h"
#include "qxtypes.h"

// Item attributes the queries read.
constexpr int32 kOrbAttrNumber = 1388;
constexpr int32 kOrbAttrName = 1392;
constexpr int32 kOrbAttrIOType = 1393;
constexpr int32 kOrbAttrDioType = 1468;
// Results of the queries besides the general codes.
constexpr MgErr kOrbErrNoConfig = 7;
constexpr MgErr kOrbErrDioType = 104;
constexpr MgErr kOrbErrAttrQuery = 105;
constexpr MgErr kOrbErrGroup = 107;

MgErr OrbUpdateToCurrentConfig(int32 group, uInt32 hostAddr);
MgErr QXOrbIsCurrentConfigCurrent(int32 group);
MgErr OrbGetNumItems(int32 group, int32* count);
MgErr OrbGetNthItemAttrString(int32 group, int32 index, int32 attribute, LStrHandle* text);
MgErr OrbGetNthItemAttrValue(int32 group, int32 index, int32 type, int32* value);
// Frees the item table (manager or application shut-down).
void OrbDisposeConfig();
// Its seams: orbseams.h.
