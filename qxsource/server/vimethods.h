// VI methods of ThisApp: one method of the VI class called through a VI
// reference (run, abort, control values by name, also as variants, set to
// defaults, tagged data, lock state, execution state, platform checks, icons,
// hierarchy digest, remote-panel clients and the purge mark); methods of an
// editing environment answer not supported.
#pragma once

#include "qxsource/conn/vref.h"
#include "qxtypes.h"

// Method errors beside those of vref.h.
constexpr MgErr kVIMethErrNoPrinting = 53;
constexpr MgErr kVIMethErrState = 36;

// Image record of an icon (output of the icon method): {int32 depth,
// int32 width 32, int32 height 32, int32 byte count, bytes}.
constexpr int32 kVIIconSide = 32;
constexpr int32 kVIIconBytesPerDepth = 128;

// While one lives on a thread, the VI methods called on that thread take
// their flattened inputs as a network peer's bytes (the TCP VI Server's
// requests): such bytes define no class the engine does not know and load
// no library; the method answers the error for an unknown class instead.
class VIMethodPeerCall {
public:
    VIMethodPeerCall();
    ~VIMethodPeerCall();
    VIMethodPeerCall(const VIMethodPeerCall&) = delete;
    VIMethodPeerCall& operator=(const VIMethodPeerCall&) = delete;
    static bool Active();
};

// The VI class's method ids (methods 1000 to 1076 of the class table) that
// the dispatch compares, named after what each does here.
enum QXVIMethodId : int32 {
    kVIMethRun = 1003,
    kVIMethAbort = 1004,
    kVIMethPrintToPrinter = 1005,
    kVIMethSetControlValue = 1009,
    kVIMethGetControlValue = 1010,
    kVIMethReinitToDefaults = 1012,
    kVIMethGetPanelImage = 1016,
    kVIMethPrintPanelToPrinter = 1019,
    kVIMethGetAllControlValues = 1020,
    kVIMethGetLockState = 1021,
    kVIMethOpenInWindow = 1032,
    kVIMethRemoveTags = 1033,
    kVIMethSetTags = 1034,
    kVIMethSetTagsPersistence = 1035,
    kVIMethRemoveAllTags = 1036,
    kVIMethSetTag = 1037,
    kVIMethGetTag = 1038,
    kVIMethRemoveTag = 1039,
    kVIMethFakeExecState = 1041,
    kVIMethCompileForTarget = 1042,
    kVIMethPrintPanelToPostScript = 1045,
    kVIMethRemotePanelPackage = 1050, // hidden
    kVIMethSetControlValueVariant = 1051,
    kVIMethGetControlValueVariant = 1052,
    kVIMethGetAllControlValuesVariant = 1053,
    kVIMethGetIconImages = 1057,
    kVIMethGetPanelImage1059 = 1059, // hidden, as 1016
    kVIMethGetPanelImage1062 = 1062, // hidden, as 1016
    kVIMethHierarchyDigest = 1063,   // hidden
    kVIMethRemotePanelClients = 1072,
    kVIMethCloseRemotePanelClient = 1073,
    kVIMethMarkForPurge = 1076, // hidden
};

// The execution state method 1041 asks for (its input 1).
enum QXFakeExecAction : int32 {
    kFakeExecRunning = 1,
    kFakeExecIdle = 2,
    kFakeExecFreeRunOn = 3,
    kFakeExecFreeRunOff = 4,
    kFakeExecPaused = 5,
    kFakeExecClearActive = 6,
};

// The platform kinds of a remote-panel package (method 1050, input 2),
// named after the platform codes they answer.
enum QXPackageKind : int32 {
    kPackageKindPowerPC = 2, // "POWR", "POWC"
    kPackageKindX86 = 3,     // "i386", "ux86"
    kPackageKindSparc = 4,   // "sprc"
    kPackageKindArm = 8,     // "ARM "
};

// ThisApp slot 6.
MgErr ThisApp_VIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending);

// Keeps the remote-panel status records {int32 n, n x 68 bytes} whose VI
// name (the record's first word, an LStrHandle) is viName, in order, and
// frees the three strings of the others (all with a null name); answers
// the count kept (the handle's size is left to the caller).
int32 VINarrowClientRecords(UHandle records, ConstPStr viName);

// The platform code of a remote-panel package (kind, type), 0 when none.
uInt32 VIPackagePlatform(int32 kind, int32 type);
