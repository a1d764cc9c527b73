// Front-panel data in host-protocol payloads: the DCO look-up, the display
// update payload of one DCO (kOpScheduleUpdateDCODisplay), control values
// from the host (kOpUserUpdateDCODisplay), the panel data block, the
// object call-result record, blobs and their reader, and the host's panel
// requests (kOpDSFPHeapStatus, kOpGetDCOVal).
//
// Builders and handlers run on the main thread; the DCO values they read
// are the displayed values, which only the main thread writes.
#pragma once

#include <functional>

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

class RQXHandleKeyedList;
class RTEmbConnection;
struct RTProtoMsg;
class VIRec;
struct QXDCOEntry;
struct TD;

// Walks the data space's chart descriptions ({int32 groups; per group int16
// DCO, int16 n, n records {chart kind, record offset, spare}}), calling
// f(dco, kind, recordOffset) for each record until it answers false; false
// when the descriptions run outside the data space (or f stopped the walk).
bool RQXWalkChartDescriptions(QXDataSpaceHeader* ds, const std::function<bool(int32, int32, int32)>& f);

// The DCO's transfer-state offset, type-descriptor offset and chart flag:
// 0; 1 for a corrupted entry (its index differs from its position); 42 for
// an index outside the table or a data space without one.
MgErr GetDCOInfo(QXDataSpaceHeader* ds, int32 dcoIndex, int32* stateOffset, int32* tdOffset, int32* hasChart);
// The DCO's type: the descriptor that begins tdOffset bytes into the type
// map (name wrappers skipped); null unless an element of the map begins
// there.
const TD* DCOTypeOf(QXDataSpaceHeader* ds, const QXDCOEntry* e);

// Builds the display update payload of one DCO after headerBytes bytes of
// payload (which grows as needed): chart information, the flattened value.
// *chartCount, *flatSize and *total (optional) answer the parts' sizes.
// prevXValues (optional, one per chart of the DCO) are the caller's last
// sample counts: only newer samples are sent and the histories are kept;
// without them the histories sent are emptied.
MgErr BuildDCOUpdatePayload(UHandle dataSpace, int32 dcoIndex, UHandle payload, int32 headerBytes, int32* chartCount,
                            int32* flatSize, int32* total, int32* prevXValues = nullptr);

// Applies a control value from the host: words {dcoIndex, size, n} and
// payload bytes (n chart-information entries of 12 bytes, then the
// flattened value of size bytes). 0; 1004 for a data space that is not a
// VI's; 42 for a bad index, size, n or value.
MgErr FinishUserUpdateDCODisplay(UHandle dataSpace, const int32 words[3], const uChar* payload, int32 payloadSize,
                                 bool notifyHost);

// The panel data block: {int32 count; per DCO {index, size, flattened value}}
// big-endian. Reading checks the count and indices ("NDCOs doesn't match",
// "dcoIndex mismatch") and every length (42).
MgErr FlattenPanelData(VIRec* vi, UHandle* out, int32* size);
// Reading empties every chart history of the data space afterwards unless
// keepCharts.
MgErr UnflattenPanelData(UHandle dataSpace, const uChar* bytes, int32 length, bool keepCharts = false);

// The 36-byte call-result record: the caller's nine fields, big-endian, in
// the order 1, 2, 5, 6, 4, 8, 7, 9, 3 (fields counted from 1). Answers 36.
int32 FlattenCallResult(uChar* buffer, const int32 fields[9]);

// Blobs: {int32 length in memory order, bytes}. Packing answers the bytes
// written, or -1 (reported) when they do not fit.
int32 PackBlob(uChar* cursor, int32 remaining, int32 length, const void* data);
int32 PackHandleBlob(uChar* cursor, int32 remaining, UHandle handle);
// Reads a blob into a new DS handle (null for length 0 and on errors);
// advances *cursor and *remaining; *err 2 when the handle cannot be made.
UHandle ExtractHandle(const uChar** cursor, int32* remaining, MgErr* err);

// Gives the data space its front-panel update queue (16 entries) when
// execution threads run and it has DCOs but no queue yet.
MgErr RQXEnsureUpdateQueue(QXDataSpaceHeader* ds);

// The VI description record (336 bytes in memory order, see the .cpp) and
// its blobs, after headerBytes + extraBytes bytes of payload (which grows):
// the packaged image when the package seam makes one, two empty blobs when
// withEmptyPair, the panel data block (VIs of type 2 or 4 with a panel
// target), three empty blobs. *size the whole payload; record (optional)
// receives the 336 bytes. 1 for a probe VI with more than one DCO.
constexpr int32 kRQXVIDescriptionSize = 336;
// Words 316-324 describe a probe VI (signal index, value, the probed data
// space's probe word). knownImages (optional): the images the remote-panel
// server keeps, keyed by VI; one kept for vi is the first blob.
MgErr BuildVIDescription(UHandle payload, int32* size, VIRec* vi, int32 headerBytes, int32 extraBytes, uChar* record,
                         bool withEmptyPair, const RQXHandleKeyedList* knownImages = nullptr);
// The package of a VI through the packager in force.
MgErr RQXPackageVI(VIRec* vi, uInt32 options, UHandle* image);

// The panel messages' builder and routines (rtmsgtable.cpp).
MgErr RQXBuildScheduleUpdate(RTEmbConnection* conn, RTProtoMsg* msg, UHandle dataSpace, UHandle handle, int32* size);
int32 RQXHandleUserUpdate(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXHandleGetDCOVal(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXHandleFPHeapStatus(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXHandleContinuousUpdate(RTEmbConnection* conn, UHandle dataSpace);

// Starts the panel part (the 1114 builder and the routines of 6, 15 and 22
// answer); ends it.
void RQXPanelHostInit();
void RQXPanelHostShutdown();
