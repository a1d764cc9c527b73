// VIs brought to the target by the host: the download record and its VI
// image (kOpDownLoad), attaching to a VI in memory (kOpAttach), closing VIs
// (kOpCloseInstrument, kOpCloseApp, kOpSetVIEdit), libraries (kOpDownLoadQXSB)
// and built-application files (kOpBuildAppFileImage); what the rest of the
// host protocol asks about VIs (channels, valid data spaces, closing
// connections).
//
//     RQXVIHostInit();      // start-up, after the host listener's module state exists
//     ...
//     RQXVIHostShutdown();  // shutdown, before the VIs are disposed
//
// Handlers run on the main thread inside CommandAction.
#pragma once

#include "qxapi/paths.h"
#include "qxtypes.h"

class RTEmbConnection;
class VIRec;

// ---- The download record --------------------------------------------------------------------

constexpr int32 kRQXDownloadFixedSize = 336;
constexpr int32 kRQXDownloadBlocks = 6;
constexpr int32 kRQXLibraryFixedSize = 268;

// Bits of the record's flags word.
constexpr uInt32 kRQXDlDebugging = 0x100;
constexpr uInt32 kRQXDlLogging = 0x20;
constexpr uInt32 kRQXDlLogging2 = 0x8000;
constexpr uInt32 kRQXDlDebugDataA = 0x200;
constexpr uInt32 kRQXDlDebugDataB = 0x20000000;

// The record as read; the blocks point into the body.
struct RQXDownloadRecord {
    uInt32 flags = 0;
    const uChar* name = nullptr; // PStr inside the body
    uInt32 idA = 0;
    uInt32 idB = 0;
    int32 loadAnyway = 0;
    uInt8 debug1 = 0, debug2 = 0, stepping = 0, hostUpdate = 0;
    int32 panelTarget = 0;
    int32 probeIndex = 0;
    int32 probeData = 0;
    int32 signalHostChannel = 0;
    struct Block {
        const uChar* bytes = nullptr;
        int32 size = 0;
    } blocks[kRQXDownloadBlocks];
};
// Reads a download body of size bytes: 0, or 74 when the body is shorter
// than the fixed part or a block length is negative or runs past the end.
MgErr RQXParseDownloadRecord(const uChar* body, int32 size, RQXDownloadRecord* out);

// The library record (kOpDownLoadQXSB).
struct RQXLibraryRecord {
    int32 marker = 0;
    int32 kind = 0;
    const uChar* name = nullptr;
    const uChar* image = nullptr;
    int32 imageSize = 0;
    const uChar* links = nullptr; // kind 0 only
    int32 linksSize = 0;
};
MgErr RQXParseLibraryRecord(const uChar* body, int32 size, RQXLibraryRecord* out);

// A build-file path from the host must name a file below the application
// folder: relative, at least one component, no "up" component, no "." or
// "..", no drive or separator inside a component. 0 or 1 (refused).
MgErr RQXCheckBuildFilePath(Path rel);

// ---- Helpers ---------------------------------------------------------------------------------

// Resident (purgeable false): protects the VI and every VI of its hierarchy
// once, and remembers which VIs it protected. Purgeable: gives back the
// protections of the VI's latest such call, to exactly the VIs it protected
// that are still in memory (whatever joined or left the hierarchy since);
// a VI never made resident here is left as it is. An application whose VI
// goes while resident gives its protections back as it goes.
void SetPurgeabilityOfApp(VIRec* vi, bool purgeable);
// Gives a freshly loaded VI its channel with the host's id. A channel that
// already carries another host id refuses (1011) unless rename, which gives
// it the new one (a VI downloaded again). keepResident: a download's hold on
// the VI's application, taken once per VI (a VI downloaded again is not held
// twice) and given back by the VI's close.
MgErr RQXAttachChannel(VIRec* vi, int32 hostChannel, bool keepResident, bool rename = false);
// The main data space of the VI whose channel has that host id (null).
UHandle RQXFindVIByHostChannel(int32 hostChannel);
// The VI whose main data space this is, when that VI is in memory (null).
VIRec* RQXVIOfMainDataSpace(UHandle dataSpace);
// The identity words A and B of a VI (the first two words of its identity).
void RQXVIIdentity(const VIRec* vi, uInt32* a, uInt32* b);

// The stored image of a VI (the file at its path) as a new AZ handle.
MgErr RQXReadVIFileImage(VIRec* vi, UHandle* image);
// Asks the host to close a VI nobody uses any more (kOpInstrCloseRequest).
MgErr RQXSendInstrCloseRequest(VIRec* vi);
// 1 when the VI Server's VI access list is there and allows the VI.
int32 RQXVIAccessAllowed(VIRec* vi, int32 access);

// The VI registration object: the access record of each downloaded VI that
// the VI access list allows, kept until the VI is closed or disposed. Main
// thread. Add copies the record (a VI's earlier one is replaced; 2 without
// memory); Size answers the kept record's size, -1 when none.
MgErr RQXVIRegistrationAdd(VIRec* vi, const uChar* record, int32 size);
void RQXVIRegistrationForget(VIRec* vi);
int32 RQXVIRegistrationSize(const VIRec* vi);

// ---- Handlers (answer 1: reading goes on) -----------------------------------------------------

int32 FinishDownLoad(RTEmbConnection* conn, UHandle dataSpace);
int32 FinishAttach(RTEmbConnection* conn, UHandle dataSpace);
int32 DoCloseInstrument(RTEmbConnection* conn, UHandle dataSpace);
int32 DoSetVIEdit(RTEmbConnection* conn, UHandle dataSpace);
int32 FinishDownLoadQXSB(RTEmbConnection* conn, UHandle dataSpace);
int32 BuildAppFileImage(RTEmbConnection* conn, UHandle dataSpace);
int32 RQXReleaseAppRes(RTEmbConnection* conn, UHandle dataSpace);

// Starts the VI part (the routines above answer their rows of the message
// table) and switches on the answers below; ends and switches them off
// again. Idempotent.
void RQXVIHostInit();
void RQXVIHostShutdown();

// ---- What the host protocol asks about VIs ----------------------------------------------------

// Any thread. Until RQXVIHostInit runs (and after RQXVIHostShutdown) each
// answers as for a target without VIs: no channel resolves, no data space is
// valid, no VI is counted and a closing connection leaves nothing to do.
//
// The data space a channel id names, when the engine knows it (null for 0
// or an unknown id).
UHandle RQXVIResolveChannel(uInt32 channelId);
// A data space's channel id and host channel (0 without a channel).
uInt32 RQXVIChannelIdOf(UHandle dataSpace);
int32 RQXVIHostChannelOf(UHandle dataSpace);
// True when the handle is the main data space of a VI in memory, or any data
// space (a clone's too) of a VI in memory.
bool RQXVIMainDataSpaceInMemory(UHandle dataSpace);
bool RQXVIKnownDataSpace(UHandle dataSpace);
// Number of VIs in memory (the target's connect record).
int32 RQXVICount();
// The work of a close for the VIs, observers, waiting clumps and attributes
// of the closing connection; 0 or the error to answer.
MgErr RQXVIConnectionClosing(RTEmbConnection* conn);
// A VI's data space goes (the VI objects' seam): while the host's VI
// services are installed, its registration, run state and channel go with it.
void RQXDataSpaceGoing(UHandle ds);
