// The error cluster of the diagram primitives and the routine that fills it.
//
// An error cluster in a data space is packed as compiled code lays it out:
// {uint8 status (0 or 1); int32 code; LStrHandle source}, 9 bytes, read and
// written through memcpy. The full routine of the execution system also
// builds the source text from the node and the call chain; this form sets
// status and code and leaves the source alone.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

constexpr int32 kErrClusterStatus = 0;
constexpr int32 kErrClusterCode = 1;
constexpr int32 kErrClusterSource = 5;
constexpr int32 kErrClusterSize = 9;

// Puts status (normalised to 0 or 1) and code into the cluster at cluster;
// a null cluster is reported ("NULL error cluster") and changes nothing.
// Answers 0.
MgErr PrimSetErrorCluster(void* cluster, Bool32 status, MgErr code);

// Reads the status and code of a cluster (for checks).
void ErrClusterGet(const void* cluster, uInt8* status, MgErr* code);
