// Routines compiled diagrams call that are not about scheduling: the call
// chain of the running VI, error clusters with a source text naming the
// failing node, errors reported to the user, node names from the
// application's resources, the VI Server's flag groups, and a few exports
// that do nothing on this target. See primsupport.cpp for the locking rules.
#pragma once

#include "qxapi/cookie.h"
#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/vi/appevent.h"
#include "qxtypes.h"

// Source kinds of SetErrorCluster.
constexpr int32 kErrSrcLStr = 0x30;
constexpr int32 kErrSrcCStr = 0x34;
constexpr int32 kErrSrcPStr = 0x35;

// Walks of the call chain stop after this many VIs (a corrupted caller link
// that loops ends the walk instead of hanging the thread).
constexpr int32 kCallChainMaxDepth = 1024;

// Sub-kind of the internal application event that reports an error to the
// user (handled on the main thread).
constexpr int32 kAppSubKindPostError = 42;

// Resource type of the node data names (one short string per node number;
// the user names are the string lists "STR#" by node number).
constexpr uInt32 kDiagDataNameType = FourCC("QXDN");

extern "C" {
// The names of the VIs that called the current VI, the current VI first, as
// a 1-D array of long strings; 1 when the caller does not run VI code.
QX_EXPORT MgErr CallChain(UHandle* namesOut);
QX_EXPORT MgErr QXImageToGIF();
QX_EXPORT int32 DoExplainChangesBox();
QX_EXPORT MgErr CfgGetPathList();
}

// ds must be the data space of the calling thread's current element (else
// 1 and *countOut 0). *namesOut is resized to the chain's length; bytes of
// text written are added to *bytesOut (either may be null).
MgErr GetCallChain(QXDataSpaceHeader* ds, UHandle* namesOut, int32* countOut, int32* bytesOut);
// The caller of a data space: CallerHeaderOf (qxsource/vi/viobj.h).
// The same walk for engine callers: names joined with "->" (no thread check).
MgErr CallChainText(UHandle dsh, LStrHandle* out);

// Error clusters (packed {uint8 status; int32 code; LStrHandle source}).
MgErr SetErrorCluster(void* cluster, Bool32 status, MgErr code, int32 sourceKind, const void* source, UHandle chainDS);
MgErr SetErrorClusterForNode(void* cluster, Bool32 status, MgErr code, int32 node, UHandle chainDS);
MgErr SetErrorClusterWithNodeName(void* cluster, Bool32 status, MgErr code, int32 node, int32 argIndex,
                                  UHandle chainDS);
MgErr SetErrorClusterWithSource(void* cluster, Bool32 status, MgErr code, int32 node, int32 argIndex, LStrHandle source,
                                UHandle chainDS, Bool32 replace, ConstCStr extra);
// The format of a source with a call chain (default "%P:  %P": source,
// chain). Null restores the default; a format with conversions other than
// at most two "%P" (and "%%") is refused (false) and the current one kept.
bool SetErrorSourceFormat(ConstCStr format);
// The format is item 1 of string list 14000 of the application resource
// file, read once at start-up (PrimSupportInit); the default when missing
// or refused.
constexpr int32 kErrSourceFormatList = 14000;
constexpr int32 kErrSourceFormatIndex = 1;
void ReadErrorSourceFormat();
// The resource file node names are read from (default: the application's).
void SetDiagramNameFile(MCCookie file);

// Reports an error of a node to the user through the main thread: 0 when
// posted, 1 when not reported.
int32 PostErrorToUser(QXDataSpaceHeader* ds, MgErr code, void* cluster, int32 node);

// Node names (short strings): mode 0 data name, 1 user name, 2 both; index
// (from 1) picks the user name in the node's string list.
void GetDiagramNameString(MCCookie resFile, int32 node, int32 index, PStr nameOut, int32 mode);

// Recomputes the data space's two summary debug bytes from its request
// bytes, its panel objects' write requests, its pause request and the
// global node-debugging switch.
void UpdateDSDebugState(QXDataSpaceHeader* ds);

// VI Server flag groups 0-5; other groups change nothing. Group 0 has the
// panel's saved position moved (gExecPanelSeams).
void SetVIFlagGroup(VIRec* vi, int32 group, uInt32 value);
// Clears the bits of clear, then sets those of set, in one of the groups
// 0-5 as SetVIFlagGroup would set the word with them changed, but changes
// only those bits, in one locked change of the word: other threads change
// other bits of these words at the same time. Other groups change nothing.
void ChangeVIFlagGroupBits(VIRec* vi, int32 group, uInt32 clear, uInt32 set);
// Sets (on) or clears bits of one group, as ChangeVIFlagGroupBits.
void SetVIFlagGroupBits(VIRec* vi, int32 group, uInt32 bits, bool on);

MgErr AbsolutizeSpecialPath(Path path);
// Custom controls: the typedef name inside the control's type handle
// (connector-pane type) becomes the VI's name. 2 when the handle cannot be
// made (or would exceed 65,535 bytes).
MgErr FixCustomControlTypedefName(VIRec* vi);

// Start-up and shutdown. The routine of sub-kind 42 while the support runs
// (the application's event handler runs it on the main thread, see
// qxsource/app/apphandler.h): an error posted by PostErrorToUser is reported
// and counted; any other is a VI's error dialog.
void PrimSupportInit();
void PrimSupportShutdown();
void PrimSupportPostedError(const AppInternalMsg& msg);
// Errors posted to the user and handled (for checks).
int32 PrimSupportPostedErrors();
