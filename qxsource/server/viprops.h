// VI properties of ThisApp: the attribute vector of a VI reference (its
// admission, re-entry report and failure rules), one property set and one
// property get by id, the VI flag groups they change, the connector-pane
// record and checksum, control values found by name and the attachment of
// front-panel data to a reference. The member operations of the VI class
// (properties here, methods in vimethods.cpp) answer for ThisApp while
// VIMembersInstall has them on.
#pragma once

#include <cstring>
#include <vector>

#include "qxdata/td.h"
#include "qxsource/conn/vref.h"
#include "qxsource/vi/viload.h"
#include "qxtypes.h"

class VIRec;

// Errors of the VI members.
constexpr MgErr kVIPropErrNotAProperty = 1028;
constexpr MgErr kVIPropErrReadOnly = 1029;
constexpr MgErr kVIPropErrLocked = 1044;
constexpr MgErr kVIPropErrWindowOwned = 1148;

// Result flags of a property set.
constexpr uInt32 kVIPropChangedWindow = 0x1;
constexpr uInt32 kVIPropChangedToolbar = 0x2;

// Attribute-entry flags.
constexpr uInt32 kQXAttrOut = 0x1;
constexpr uInt32 kQXAttrPath = 0x2;
constexpr uInt32 kQXAttrOwnFlags = 0x4;

// Flag words of a VI this module reads (VI object fields; see viobj.h).
constexpr uInt32 kVIFlagALock = 0x2000;
constexpr uInt32 kVIFlagB800 = 0x800;
constexpr uInt32 kVIFlagBChanged = 0x400;

// The VI class's property ids (properties 500 to 614 of the class table)
// that the property sets and gets compare. The bit properties are named by
// the word and bit they show (their meaning is the VI object's).
enum QXVIPropId : int32 {
    kVIPropName = 500,
    kVIPropPath = 501,
    kVIPropDescription = 502,
    kVIPropReservation = 504,
    kVIPropStyle4 = 505, // window style 0x4
    kVIPropStyle8 = 506,
    kVIPropStyle30 = 507,
    kVIPropWindowFlag80 = 508,  // true while the window flag 0x80 is clear
    kVIPropWindowFlag100 = 509, // also changes the toolbar
    kVIPropWindowFlag40 = 510,
    kVIPropWindowFlag20 = 511,
    kVIPropWindowFlags3 = 512,
    kVIPropWindowFlag10 = 513,
    kVIPropWindowFlag8 = 514,
    kVIPropToolbar1 = 515, // each toolbar property is true while its bit is clear
    kVIPropToolbar20 = 516,
    kVIPropToolbar80 = 517,
    kVIPropExecFlag200 = 518, // read only
    kVIPropDialogStyle = 520, // window style 0x1
    kVIPropFlagA400 = 521,    // read only
    kVIPropFlagA8000 = 522,
    kVIPropFlagA40 = 523,
    kVIPropFlagA4000 = 524, // read only
    kVIPropReentrant = 525, // flag word A 0x20, read only
    kVIPropPriority = 526,
    kVIPropHelpTag = 532,
    kVIPropHelpPath = 533,
    kVIPropPanelOpen = 534,
    kVIPropFrontmost = 535,
    kVIPropModifications = 537,
    kVIPropPanelModifications = 538,
    kVIPropCodeSize = 540,
    kVIPropDataSize = 541,
    kVIPropPanelSize = 542,
    kVIProp543 = 543, // reads 0
    kVIPropCallers = 544,
    kVIPropCallees = 545,
    kVIPropDataSpace = 546,
    kVIPropConPaneType = 547,
    kVIPropAutoLogPath = 549,
    kVIPropExecFlag20 = 550,
    kVIPropExecFlag8000 = 551,
    kVIPropTitle = 553,
    kVIPropRefnum = 554,
    kVIPropFlagA1000 = 555, // read only
    kVIPropExecState = 557,
    kVIPropEditModeOnOpen = 558,
    kVIPropPreferredExecSystem = 559,
    kVIPropCustomTitle = 561,
    kVIPropVIType = 562,
    kVIPropConPaneData = 565,
    kVIPropConPaneTD = 569,
    kVIPropWindowFlag400 = 575,
    kVIPropSignature = 576,
    kVIPropFlagB10000000 = 577,
    kVIPropRunTimeMenuPath = 580,
    kVIPropFloatingStyle = 581, // window style 0x2
    kVIPropFlagB4000000 = 582,
    kVIPropStyle20 = 583,
    kVIPropStyle10 = 584,
    kVIPropKeepsReference = 597,
    kVIPropCustomControlKind = 598,
    kVIPropLinkInfo = 599,
    kVIPropFlagB2 = 600,
    kVIPropIgnored = 609, // a set and a get that do nothing
    kVIPropFlagB80000000 = 611,
    kVIPropFlagB4 = 612,
    kVIPropFlagGroups13And14 = 613,
    kVIPropConPaneChecksum = 614,
};

// The flag groups of a VI as GetVIFlagGroup and SetVIFlagGroup number them.
enum QXVIFlagGroup : int32 {
    kVIGroupWindow = 0,  // window flags (16-bit)
    kVIGroupToolbar = 1, // toolbar word (16-bit)
    kVIGroupExec = 2,    // exec flags
    kVIGroupFlagsA = 3,  // flag word A
    kVIGroupFlagsB = 4,  // flag word B
    kVIGroupStyle = 5,   // window style (16-bit)
};

// Value forms of the VI properties as the entries carry them:
//   Boolean: one byte; int32: four bytes; string: an LStrHandle variable;
//   path: a Path variable; list of names: a handle variable holding
//   {int32 count, LStrHandle[count]}; bytes: a handle variable holding
//   {int32 count, bytes}.
enum class VIPropForm { kNone, kBool, kInt32, kString, kPath, kNames, kBytes, kHandle };
VIPropForm VIPropValueForm(int32 propId);
// Variables inside the values (unaligned in packed data).
template <typename T> T VIPropLoad(const void* var) {
    T v{};
    std::memcpy(&v, var, sizeof v);
    return v;
}
template <typename T> void VIPropStore(void* var, T v) {
    std::memcpy(var, &v, sizeof v);
}
// Writes bytes into an LStrHandle variable (made when it holds null).
MgErr VIPropSetLStr(void* var, const void* bytes, int32 n);
// Resets a value of a form to its default (empty handles keep their block).
void VIPropResetValue(VIPropForm form, void* data);

// ThisApp slot 4. Returns 0; the first failure goes to *err and its
// 1-based index to *failIndex.
MgErr ThisApp_VIAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                           PStr errText, int32 classId, AsyncRef** pending);
// ThisApp's VI vector as the servers' member table answers it:
// ThisApp_VIAttrVector while the VI members are installed, the least
// table's answer otherwise.
MgErr ThisApp_MemberAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                               PStr errText, int32 classId, AsyncRef** pending);
// VIRefAttrVector of a property node of the VI class whose refnum is known
// (not -1), with the node's options: the hold on the reference and
// ThisApp's VI members in one call, without the application object's and
// the member table's calls between them when those would route here. A
// vector of plain gets that comes again (the same entries at the same
// address) runs by the plan the thread kept of it (vipropvector.cpp). The
// entries' error and index are answered into the request. Answers as the
// node does: the entries' error, the vector's own (then also in the
// request's err), or kVIRefErrPending once the node awaits the pending
// reference (AttrNodeAwait). Hidden, as every symbol of the engine is: said
// here so that the node's procedure calls it directly, without the PLT's PIC
// base, and goes on to it as its last step (a jump, not a call).
struct AttrNodeRequest;
[[gnu::visibility("hidden")]] MgErr VIRefNodeAttrVector(AttrNodeRequest* r);
MgErr ThisApp_SetAttribute(VIRef* ref, int32 propId, void* data, uInt32* resultFlags);
MgErr ThisApp_GetAttribute(VIRef* ref, int32 propId, void* data);

// Admission of a member call shared by the vector and the methods: the
// reservation and lock checks, VI type checks and the changed-VI marks;
// Enter/Leave hold the current reference and the VI's busy bit (flag word
// B 0x800, held as the mark beside the word) around the call. Each returns
// 0 or the member's error.
struct VIMemberScope {
    VIRef* ref = nullptr;
    bool setB800 = false;
    bool liftedLock = false;
    bool reserved = false;
    bool entered = false;
};
MgErr VIMemberAdmitReservation(VIMemberScope* scope, uInt32 memberFlags);
MgErr VIMemberAdmitType(VIRef* ref, uInt32 memberFlags);
MgErr VIMemberMarkChanged(VIRef* ref, uInt32 memberFlags);
void VIMemberEnter(VIMemberScope* scope, VIRef* ref, const char* who);
void VIMemberLeave(VIMemberScope* scope);

// The flag groups of a VI (0 window flags, 1 toolbar word, 2 exec flags,
// 3 flag word A, 4 flag word B, 5 window style); other groups answer 0.
// Setting them is SetVIFlagGroup of the execution system.
uInt32 GetVIFlagGroup(const VIRec* vi, int32 group);

// The connector-pane record of a VI as a new DS handle:
// {int16 pattern id, int16 orientation, int32 count, count x
//  {int16 flags, LStrHandle type, LStrHandle name}} packed.
MgErr GetConPaneData(VIRec* vi, UHandle* out);
// Frees a record made by GetConPaneData.
void DisposeConPaneData(UHandle rec);
// CRC-32 (reflected, polynomial 0xEDB88320, initial value and final mask all ones).
uInt32 QXCrc32(const void* bytes, int32 n);
// The checksum of the VI's connector-pane type in its standard form (names kept).
MgErr ConPaneChecksum(VIRec* vi, uInt32* crc);

// The VI's link information in the form of a VI file's link-information
// block: the VI's public record with its references (classes, names, patch
// offsets, expected types, paths), then a 0 marker. Empty when the VI has no
// public; 74 when a recorded type cannot be stored.
MgErr VILinkInfoBlock(VIRec* vi, std::vector<uChar>* out);

// Controls of a data space by name: the front-panel data objects, each
// named by its type descriptor's name. *dcoIndex receives the object's
// index; with type, the control's type must be compatible with it.
MgErr FindControlByName(UHandle ds, LStrHandle name, const TD* type, int32* dcoIndex, PStr errText, bool* isVariant);
// The type descriptor of a front-panel data object (null when none).
const TD* ControlTD(UHandle ds, int32 dcoIndex);

// ConPaneCheckPartners and kVIRefErrCallRecursive: vi/viload.h.

// Switches the VI property and method handlers on (true) or off (false) for
// ThisApp's members; call after VIServerInit. Removing also
// destroys the references kept for VIs (hidden property 597).
MgErr VIMembersInstall(bool on);
// True while the VI members are installed: ThisApp's VI properties and
// methods reach ThisApp_VIAttrVector and ThisApp_VIDoMethod (the composition
// root's member table, app/vrefseams_app.cpp).
bool VIMembersInstalled();
