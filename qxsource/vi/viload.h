// VI loading: turns a VI stored in a resource file into a VIRec in memory
// (LoadInstrument, in four stages), checks the file's version, reads the
// instrument state in its current ("QXSR") and old ("QXIN") layouts, the
// connector pane, type map, default data, compiled code, tags and link
// information, and reads single resources of a VI file on demand.
//
// Everything here runs on the loading (main) thread.
#pragma once

#include "qxapi/cookie.h"
#include "qxapi/paths.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxtypes.h"

class VIRec;

// Load flags.
constexpr uInt32 kLoadBareObject = 0x1000;   // a type 0 object: no linking, no code
constexpr uInt32 kLoadNoCode = 0x2000;       // do not attach compiled code
constexpr uInt32 kLoadRemoteClient = 0x4000; // a remote front-panel client VI
constexpr uInt32 kLoadInstance = 0x8000;     // an instance VI from a temporary file
constexpr uInt32 kLoadKeepFile = 0x10000;    // keep the resource file open (host downloads)

// Load errors (the internal codes of gQXLoadErrorCode).
enum : int32 {
    kLoadErrNoCode = 1,
    kLoadErrNoState = 8,
    kLoadErrTooNew = 9,
    kLoadErrTooOld = 10,
    kLoadErrNoConnPane = 12,
    kLoadErrNoTypeMap = 14,
    kLoadErrNoDefaults = 15,
    kLoadErrNoDSLinks = 16,
    kLoadErrNoVILinks = 17,
    kLoadErrSubroutine = 21,
    kLoadErrPlatform = 22,
    kLoadErrMemory = 23,
    kLoadErrNoBindings = 32,
};

constexpr MgErr kMgErrVILoadFailed = 1124;
constexpr MgErr kMgErrVITooNew = 1125;
constexpr MgErr kMgErrVITooOld = 1126;

// Bits of viFlags2 and execFlags the loader sets.
constexpr uInt32 kVIFlag2FileLocked = 0x2000;
constexpr uInt32 kExecFlagCompileNeeded = 0x2000;
constexpr uInt32 kVIFlag3InArchive = 0x20;

// The load error in force (0 outside a load); nested loads save and restore it.
extern int32 gQXLoadErrorCode;

// The engine's current version and the oldest compatible version (0: every
// version loads); the application start-up sets both from its resource file.
void VILoadSetVersions(FlatVersion current, FlatVersion oldestCompatible);
FlatVersion VILoadCurrentVersion();

MgErr LoadErrorToMgErr(int32 loadError);

// 0 or a load error (9, 10); *ok 1 when the VI may load. A null ok is 1.
int32 CheckVIFileVersion(uInt32 version, MCCookie rf, int32* ok);

// Loads the VI stored in rf under viName. Consumes path and rf: the VI keeps
// both on success (rf only with kLoadKeepFile; it is closed otherwise);
// a failed load disposes them. Returns the link status (0 on failure, 1, 2,
// 5 or 6); *viOut the VI or null; *errOut (optional) the mapped error.
int32 LoadInstrument(Path path, uInt32 loadFlags, ConstPStr viName, MCCookie rf, VIRec** viOut, int32 inArchive,
                     MgErr* errOut);

// The id that the "RSID" resource of that name holds (0 when missing).
MgErr ReadNamedResourceId(MCCookie rf, ConstPStr name, int32* id);
// Reads the VI's "VITS" resource into its tagged-data list.
MgErr LoadVITaggedData(VIRec* vi);
// Connector panes: a terminal's partner (low five bits of its flag word)
// must name a terminal of the pane. 0 when every partner is inside,
// kVIRefErrCallRecursive (1042) otherwise. fn is a function type descriptor.
constexpr MgErr kVIRefErrCallRecursive = 1042;
MgErr ConPaneCheckPartners(const TD* fn);
// A copy (AZ handle, native form) of the connector pane of the VI at path,
// from memory when a VI of that name and path is loaded, else from its file;
// null when there is none.
UHandle GetVIConnPaneFromFile(Path path);
// Reads the VI's description ("STRG"), help path ("HLPP"), help tag ("HLPT"),
// title ("TITL") and documentation pane ("CPCT") into the VI, from its open
// file or else from the file its path names. Once read, titleOnly re-reads
// the title alone and otherwise nothing is done. 7 when the file is not to
// be had.
MgErr LoadVIDocResources(VIRec* vi, int32 titleOnly);
// The data offset of the element whose descriptor begins tdOffset bytes into
// the data-space type map (a TD handle); 0 with a warning when none does.
int32 DSOffsetForTDOffset(UHandle typeMap, int32 tdOffset);

// A copy of a stored type descriptor (standard form, size word first) of n
// bytes, validated for the saved version, in native form in a new AZ handle;
// null when it is unsound. typeMap: a data-space type map, data only (no
// connector pane inside), whose top cluster may carry the size 0xFFFF;
// otherwise a connector pane.
UHandle LoadStoredTD(const void* bytes, int32 n, FlatVersion version, bool typeMap);
