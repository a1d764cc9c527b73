// Run-time menus of VIs on a target without a display.
//
// A VI's run-time menu is only a record that names the VI to the parties
// that show it: the VI's observers (the host environment and remote front
// panels). A menu refnum is a cookie of the menu jar whose record is the VI.
//
//     RTMenuSetup(vi);                       // on state broadcast / registration
//     int32 wait = RTMenuRequestItemValue(&req);   // posted to the main thread
//     if (wait) ... the diagram waits on req.occ until RTMenuCallback fires it
//
// VIs are owned by the execution system. What this module reads of a VI is
// the small record RTMenuVI, which the VI object embeds; the VI's observers
// and the execution-system services are reached through gRTMenuSeams
// (rtmenuseams.h).
#pragma once

#include <vector>

#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/cookie.h"
#include "mgsource/threads/occurmgr.h"
#include "qxapi/appmodules.h"
#include "qxexport.h"
#include "qxtypes.h"

// Result codes of the menu requests.
enum : MgErr {
    kMgErrMenuNoSuchMenu = 1160,   // no such menu, or no observer answered
    kMgErrMenuNotSupported = 1165, // not supported on this target
};

// Bits of the VI's run-time-menu word.
constexpr uInt32 kRTMenuKindMask = 0x3;         // bits 0-1: the menu kind
constexpr uInt32 kRTMenuKindFile = 2;           // a menu file given by path
constexpr uInt32 kRTMenuHasMenuMask = 0xB;      // bits 0, 1 and 3: the VI has a menu
constexpr uInt32 kRTMenuInitBit = 0x4;          // bit 2: initialised
constexpr uInt32 kRTMenuInitHighBits = 0x30000; // bits 16-17: initialised
// Window flags that mean the VI's window shows a menu bar.
constexpr uInt32 kRTMenuWindowMenuFlags = 0x2 | 0x8;
// Modification mask of the trace made when the menu path changes.
constexpr uInt32 kRTMenuDocModMask = 0x10000100;

// A VI's run-time menu record (16 bytes, a zero-filled AZ pointer block).
struct RTMenuRec {
    void* displayMenu; // the display's menu: always absent on this target
    LStrHandle text;   // item text, emptied on setup
    UHandle list;      // an empty list: 4 zero bytes after setup
    MCCookie cookie;   // the VI's menu refnum
};
static_assert(sizeof(RTMenuRec) == 16);

// The fields of a VI that the run-time menus read and write. The VI object
// embeds one and passes its address; owner lets the hooks find the VI.
struct RTMenuVI {
    uInt32 menuWord = 0;       // run-time-menu word (bits above)
    RTMenuRec* menu = nullptr; // the run-time menu record, or null
    Path menuPath = nullptr;   // the menu file, a copy owned here
    uInt32 windowFlags = 0;
    void* window = nullptr; // the VI's window, or null
    void* owner = nullptr;  // the VI object, for the hooks
};

struct RTMenuRequestRecord;

// The object bound to a pending reply: it holds the request that waits.
struct AsyncRefObject {
    RTMenuRequestRecord* request = nullptr;
};

// An asynchronous reference of a reply that comes later. The observer that
// answers 55 hands one out; the reply's handler sets mResult and calls
// mCompletion.
class QXMenuAsyncRef {
public:
    virtual ~QXMenuAsyncRef() = default;
    // The object that holds the request (null while unbound).
    virtual AsyncRefObject* Object() { return mObject; }

    AsyncRefObject* mObject = nullptr;
    MgErr mResult = kMgErrNone;
    void (*mCompletion)(QXMenuAsyncRef* ref) = nullptr;
};

// A payload of item texts and values handed to observers (null data for the
// request without data, or when no observer is remote).
struct RTMenuPayload {
    const uChar* data = nullptr;
    int32 size = 0;
};

// The parameters of the three requests with data, as the execution system
// fills them. Texts are long-string handles (null: absent); arrays are DS
// handles {int32 count; elements}.
struct LStrArray {
    int32 count;
    LStrHandle elt[1];
};
using LStrArrayHandle = LStrArray**;
struct Int32Array {
    int32 count;
    int32 elt[1];
};
using Int32ArrayHandle = Int32Array**;

struct RTMenuItemListsParams {
    int32 tagKind = 0; // 15: the tag text comes first
    LStrHandle tagText = nullptr;
    LStrHandle menuText = nullptr;
    int32 itemKind = 0; // 15: two texts, else the two arrays
    LStrHandle text1 = nullptr;
    LStrHandle text2 = nullptr;
    LStrArrayHandle names = nullptr;
    LStrArrayHandle tags = nullptr;
};

struct RTMenuItemValueParams {
    LStrHandle menuText = nullptr;
    int32 kind = 0; // 3 int32, 15 text, 25 texts, 42 int32 array
    int32 value = 0;
    LStrHandle text = nullptr;
    LStrArrayHandle texts = nullptr;
    Int32ArrayHandle values = nullptr;
};

constexpr int32 kRTMenuAttrCount = 4;
struct RTMenuItemAttrsParams {
    LStrHandle menuText = nullptr;
    const uInt8* attrs[kRTMenuAttrCount] = {}; // each written only when given
    const uInt8* extraByte = nullptr;          // when given: the byte, then extraText
    LStrHandle extraText = nullptr;
};

// A menu request that the execution system posts to the main thread.
struct RTMenuRequestRecord {
    MCCookie menuRef = 0;
    const void* params = nullptr; // one of the parameter records above, or null
    MgErr result = kMgErrNone;
    MgErr secondary = kMgErrNone;
    QXMenuAsyncRef* pending = nullptr; // the reference of a pending reply
    Occurrence occ = 0;                // fired when a pending reply arrives
};

// An observer of a VI as the menus see it. The four menu operations answer
// a result code; 55 with *ref set means the answer comes later through ref.
class RTMenuObserver {
public:
    virtual ~RTMenuObserver() = default;
    // Whether this observer's answers count toward the request's result.
    virtual bool AnswerCounts() const { return true; }
    // Binds a reference this observer handed out to the request that waits.
    // The bound object is freed by RTMenuCallback.
    virtual void BindAsyncRef(QXMenuAsyncRef* ref, RTMenuRequestRecord* request);
    virtual MgErr MenuNoData(MCCookie, const void*, const RTMenuPayload*, QXMenuAsyncRef**) { return kMgErrNone; }
    virtual MgErr MenuItemLists(MCCookie, const void*, const RTMenuPayload*, QXMenuAsyncRef**) { return kMgErrNone; }
    virtual MgErr MenuItemValue(MCCookie, const void*, const RTMenuPayload*, QXMenuAsyncRef**) { return kMgErrNone; }
    virtual MgErr MenuItemAttrs(MCCookie, const void*, const RTMenuPayload*, QXMenuAsyncRef**) { return kMgErrNone; }
};

MgErr RTMenuSetup(RTMenuVI* vi);
void RTMenuRelease(RTMenuVI* vi);
bool RTMenuIsValid(MCCookie menuRef);
MgErr RTMenuSetPath(RTMenuVI* vi, Path path);
// A copy of the VI's menu path in *out (null when it has none); the caller
// destroys it. Safe against RTMenuSetPath on another thread.
MgErr RTMenuCopyPath(RTMenuVI* vi, Path* out);
void RTMenuFini();

// The posted requests: 1 when the diagram must wait for a pending reply,
// else 0 with the request's result set.
int32 RTMenuRequestNoData(RTMenuRequestRecord* req);
int32 RTMenuRequestItemLists(RTMenuRequestRecord* req);
int32 RTMenuRequestItemValue(RTMenuRequestRecord* req);
int32 RTMenuRequestItemAttrs(RTMenuRequestRecord* req);
// Completion routine installed in a pending reply's reference.
void RTMenuCallback(QXMenuAsyncRef* ref);

// The payload bytes of a request (for observers and tests); false when out
// of memory.
bool RTMenuBuildItemListsPayload(const RTMenuItemListsParams& p, std::vector<uChar>* out);
bool RTMenuBuildItemValuePayload(const RTMenuItemValueParams& p, std::vector<uChar>* out);
bool RTMenuBuildItemAttrsPayload(const RTMenuItemAttrsParams& p, std::vector<uChar>* out);
