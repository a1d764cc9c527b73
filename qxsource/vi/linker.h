// The linker: public link records (LinkInfo) of everything others refer to by
// name, reference records (LinkRef) of every place that refers to one, the
// buckets that hold them, the link-information blocks of VI files, and the
// patching of resolved references into the objects that hold them.
//
// Main thread only, except the parallel data spaces of data-space publics
// (CloneVIDataSpace, DisposeParallelDS, DataSpacePublicOf), which any thread
// may make, dispose and look up: they run under the clone lock (viobj.h).
#pragma once

#include "qxapi/lists.h"
#include "qxapi/paths.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/objheap.h"
#include "qxtypes.h"

class VIRec;

// Link classes (the four ASCII bytes in reading order).
constexpr uInt32 kLinkVI = FourCC("QXIN");
constexpr uInt32 kLinkControl = FourCC("QXCC");
constexpr uInt32 kLinkProxy = FourCC("QXPR");
constexpr uInt32 kLinkPoly = FourCC("POLY");
constexpr uInt32 kLinkDataSpace = FourCC("VIDS");
constexpr uInt32 kLinkPanelHeap = FourCC("FPHP");
constexpr uInt32 kLinkSubroutine = FourCC("QXSB");
constexpr uInt32 kLinkScriptTable = FourCC("SFTB");
constexpr uInt32 kLinkExtFunc = FourCC("XFun");
constexpr uInt32 kLinkExtLib = FourCC("XLib");

// Reference flags.
constexpr uInt32 kLinkRefUnresolved = 0x20;
constexpr uInt32 kLinkRefTargetUnresolved = 0x08;

// Load errors of a link-information block that fails validation.
constexpr MgErr kLinkErrBadDSLinkInfo = 16; // a data space's block (first public "VIDS")
constexpr MgErr kLinkErrBadVILinkInfo = 17; // a VI's or a control's block

constexpr int32 kLinkOffsetAll = int32(0x80000000);

struct LinkInfo;

struct LinkRef {
    LinkInfo* from;
    LinkInfo* to;     // null while unresolved
    LinkerName* name; // one reference held
    Path path;        // owned, may be null
    int32 offsets;    // link-heap list: count, then the offsets
    int32 typeDesc;   // name-heap object (16-bit size first), 0 when none
    uInt32 stamps[3];
    uInt32 flags;
    uInt32 cls;

    // Writes the resolved target into the holder (index -1: every offset),
    // and undoes it.
    void Patch(LinkInfo* target, int32 index);
    void UnPatch(int32 index);
};

struct LinkInfo {
    void* owner;
    LinkerName* name;         // one reference held
    Path path;                // not owned (a VI's public shares the VI's path)
    GnrcListHandle refs;      // LinkRef* held by this owner
    GnrcListHandle referrers; // resolved LinkRef* of others pointing here
    int32 clones;             // "VIDS": link-heap list of parallel data spaces, else 0
    int32 typeDesc;           // name-heap object, 0 when none
    uInt32 stamps[3];
    uInt32 flags;
    uInt32 cls;
    LinkInfo* nextOfName; // the next public of the same name, in bucket order
};

// Tables and heaps. Init is idempotent; the uninit removes every public.
MgErr InitLinker();
void LinkerUninit();
bool LinkerIsInitialized();
ObjHeapHandle LinkHeap();
ObjHeapHandle NameHeap();

LinkInfo* FindLinkInfo(ConstPStr name, uInt32 cls, void* owner);
// typeDesc: a descriptor in native order (16-bit size first) or null.
int32 AddPublic(void* owner, ConstPStr name, uInt32 cls, const void* typeDesc, Path path);
// How the loads of the missing targets of a block ended: the last answer of
// the loader's entry (LinkObjLoadProc), kLinkLoadBySearch when nothing was
// loaded. Load results shared with the VI loader.
enum LinkLoadStatus : int32 {
    kLinkLoadNotFound = 0,
    kLinkLoadBySearch = 1,
    kLinkLoadAtPath = 2,
    kLinkLoadCancelled = 3,
    kLinkLoadEndLoad = 5,  // this public's references end
    kLinkLoadStop = 6,     // further loading stops
    kLinkLoadNoLoader = 7, // the default entry: no module loads targets
};

// Records the link-information block of owner. Validates the whole block
// first: a bad record answers 16 (first public "VIDS") or 17 with nothing
// recorded; 2 when memory runs out. Otherwise 0, and *status (optional) how
// the loads of its missing targets ended.
MgErr AddLinkInfo(void* owner, UHandle block, Path path, LinkLoadStatus* status = nullptr);
// As AddLinkInfo for a block read from a file for its owner: it must hold
// one public, the owner's own, of one of the given classes (the kinds of
// object the owner is: a VI's block "QXIN" or "QXCC", a data space's "VIDS",
// a subroutine library's "QXSB"). A public of another class would stand for
// the owner as an object it is not; a second public, under another name,
// would outlive the owner, whose removal finds its public by its own name.
// Such a block is a bad block (16 or 17).
MgErr AddLinkInfoOf(void* owner, const uInt32* classes, int32 nClasses, UHandle block, Path path,
                    LinkLoadStatus* status = nullptr);

MgErr VIPublic(VIRec* vi);
MgErr DataSpacePublic(UHandle dsh);
LinkInfo* VIPublicOf(VIRec* vi);
LinkInfo* DataSpacePublicOf(UHandle dsh);

void RemovePublic(LinkInfo* pub);
void RemoveLinkInfo(LinkInfo* pub);
void UnlinkRef(LinkRef* ref);
void ResolveWaitingRefs(int32 bucket, LinkInfo* pub);

int32 InsertOffset(LinkRef* ref, int32 offset);
int32 RemoveOffset(LinkRef* ref, int32 offset);
int32 LinkRefOffsetCount(const LinkRef* ref);
int32 LinkRefOffsetAt(const LinkRef* ref, int32 index);
int32 LinkRefCount(GnrcListHandle list);
LinkRef* LinkRefAt(GnrcListHandle list, int32 index);
int32 LinkCloneCount(const LinkInfo* pub);
UHandle LinkCloneAt(const LinkInfo* pub, int32 index);
// The unresolved references waiting in the bucket of a name.
int32 LinkWaitingCount(ConstPStr name);

bool VIHasCallers(VIRec* vi);
// For a bad VI, appends to list (a CPStr list) one line per reason found in
// its link records: missing subVIs, controls and external functions, the
// reasons of bad subVIs, else a line from its flags. 0, 42 when the VI has
// no public, or the error of the last append.
MgErr CollectBrokenReasons(VIRec* vi, CPStrHandle list);
VIRec* FindVIInMemory(ConstPStr name);

// Data-space clones and subVI links made while patching.
UHandle CloneVIDataSpace(VIRec* vi, LinkInfo* pub);
void DisposeParallelDS(UHandle dsh, LinkInfo* pub);
void LinkSubVI(VIRec* callee, VIRec* caller, const void* pane, const void* expected, bool viaProxy);
void UnlinkSubVI(VIRec* callee, VIRec* caller, bool viaProxy, bool stillReferenced);
void AddCallerLink(VIRec* caller, VIRec* callee, bool viaProxy);
void RemoveCallerLink(VIRec* caller, VIRec* callee, bool viaProxy);
bool IsInHierarchy(VIRec* top, ConstPStr name);

// The loader's entry for a missing target (gLinkObjLoadSeams,
// linkobjloadseams.h: the loading module's while it is started): 1, 2 or 6
// mean look again; 5 ends this public's references; 6 also stops further
// loading (LinkLoadStatus). Without a loader nothing is found (7).
using LinkObjLoadProc = int32 (*)(ConstPStr name, uInt32 cls, Path ownerPath, Path refPath, uInt32 holderCls,
                                  const void* expectedTD);

// For the VI objects: unlink every reference that points to the data space's
// public (callers' slots are cleared, clones made for them disposed), and
// dispose one parallel data space whether or not the linker made it.
void LinkerUnlinkDataSpaceReferrers(UHandle dsh);
void LinkerDisposeClone(UHandle dsh);
// Offsets that a patch may write: the data-space rule (208 only for subVI
// data spaces).
bool LinkDSOffsetValid(UHandle dsh, int32 offset, bool subVISlot);
// Puts an unlinked reference back on its bucket's waiting list.
void LinkerRequeueRef(LinkRef* ref);

// Links a target after loading (code or a proxy): 0 when linked, 42 when the
// target is not available (the reference then waits).
MgErr LinkAtRunTime(LinkInfo* holder, int32 offset, ConstPStr name, uInt32 cls, const void* typeDesc, Path path,
                    int32 flags);
// Removes one use (offset, or every use for 0x80000000) of the holder's
// reference to (name, class); 1 when the reference itself was deleted.
int32 RemoveRefAtOffset(LinkInfo* holder, int32 offset, ConstPStr name, uInt32 cls);
// Renames a public; keepRefs moves its referrers to the new name, otherwise
// they wait again under the old one.
void ChangePublicName(LinkInfo* pub, LinkerName* newName, Path path, bool keepRefs);
// Writes a new name over the first public's name of a link-information block.
MgErr ReplaceFirstPublicName(UHandle block, ConstPStr name);
// Switches a VI between reentrant and not, re-patching every caller slot.
void SetVIReentrant(VIRec* vi, bool reentrant);
// Renames a VI and its publics (keeping their referrers); with a path the VI
// takes a copy of it, without one it loses its path. 0.
MgErr ChangeVIName(VIRec* vi, ConstPStr newName, Path path, bool trace);
// Replaces (or creates) a name-heap copy of a descriptor handle's contents.
void SetLinkTypeDesc(UHandle typeDesc, int32* nameHeapObject);
// The VI's public takes its path; every VI or control that links to it gets
// a copy of its connector pane as the expected type; its data-space public
// takes its path and its three stamps.
void RefreshVILinkRecords(VIRec* vi);
