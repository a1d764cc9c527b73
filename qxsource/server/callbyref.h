// Call by reference and the VI Server nodes of compiled code.
//
// A call by reference runs on the caller's execution thread:
//     VIRefBeginNativeCall (623) -> CBRPrepareCall (624) -> the subVI call of
//     the clone data space with the prepared table -> VIRefFinishNativeCall (625).
// CBRPrepareCall refuses a call to a VI already on the caller's call chain
// (1042) and undoes the begin itself.
//
// Every other VI Server node (open, property, invoke, close, type cast, new
// VI) posts its request to the user-interface thread and waits on an
// occurrence; the posted procedure performs the request and, when the answer
// is pending, a completion callback stores the results and fires the
// occurrence later.
#pragma once

#include "qxapi/occur.h"
#include "qxapi/paths.h"
#include "qxsource/conn/vref.h"
#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

class VIRec;

// Bits of a parameter entry's word as the call by reference reads them.
constexpr uInt32 kCBRUnwired = 0x80000000u;
constexpr uInt32 kCBRDefault = 0x40000000u;
constexpr uInt32 kCBRTakesPartner = 0x20000000u;
constexpr uInt32 kCBROffsetMask = 0x0FFFFFFFu;
// Terminal flags of a connector pane.
constexpr uInt16 kConPanePartnerMask = 0x1F;
constexpr uInt16 kConPaneInPlace = 0x100;
constexpr uInt16 kConPaneNoDefault = 0x200;
constexpr uInt16 kConPaneLinkActive = 0x400;
// The deepest caller chain the recursion check walks; a deeper one is refused.
constexpr int32 kCBRMaxCallDepth = 4096;

// The bytes of a parameter table with n entries.
constexpr int32 CBRTableBytes(int32 n) {
    return ParamTableBytes(n);
}

extern "C" {
// Slot 624. calleeDS is the clone data space that 623 answered, callerDS the
// caller's data-space header (the data space compiled code runs in),
// callerBuf receives the prepared copy of calleeTable. The call record that
// the copy names (the callee table's) receives the refnum and the result; a
// refused preparation leaves callerBuf alone and records its result in the
// callee table's call record.
MgErr CBRPrepareCall(int32 refnum, UHandle calleeDS, QXDataSpaceHeader* callerDS, ParamTable* callerBuf,
                     ParamTable* calleeTable) noexcept;
}

// ---- Posted VI Server requests ----

// Kinds of the posting service.
enum VIServerNodeKind : int32 {
    kNodeOpenVIRef = 3,
    kNodeAttr = 4,
    kNodeCloseRef = 5,
    kNodeInvoke = 6,
    kNodeOpenAppRef = 7,
    kNodeOpenObjRef = 9,
    kNodeNewVI = 10,
    kNodeNewVIObject = 11,
    kNodeTypeCast = 12,
};

// Classes a node names.
constexpr int32 kNodeClassApp = 1;
constexpr int32 kNodeClassVI = 2;

// The header of every request: two words owned by the posting service, the
// posted handle (user data of the completion callbacks) and the pending
// asynchronous reference. The fields of the kind follow.
struct VIServerNodeRequest {
    uInt32 service[2];
    uInt32 uDat;
    AsyncRef* pending;
};

struct OpenVIRefRequest {
    VIServerNodeRequest hdr;
    int32 byName;
    LStrHandle name;
    Path path;
    ConstPStr password;
    uInt32 options;
    const void* typeTD;
    int32 appRefnum;
    VIRec* callingVI;
    int32 refnum; // out
    MgErr err;    // out
};

struct AttrNodeRequest {
    VIServerNodeRequest hdr;
    int32 classId;
    int32 refnum;
    VIRec* callingVI;
    void* panelObject;
    int32 count;
    QXAttrEntry* vec;
    MgErr err;       // out
    int32 failIndex; // out
    int32 continueOnError;
};

struct CloseRefRequest {
    VIServerNodeRequest hdr;
    int32 classId;
    int32 refnum;
    MgErr err; // out
};

struct InvokeNodeRequest {
    VIServerNodeRequest hdr;
    int32 classId;
    int32 refnum;
    VIRec* callingVI;
    void* panelObject;
    int32 methodId;
    int32 count;
    QXAttrEntry* vec;
    MgErr err; // out
};

struct OpenAppRefRequest {
    VIServerNodeRequest hdr;
    LStrHandle machine;
    int32 port;
    int32 timeout;
    int32 appRefnum; // out
    MgErr err;       // out
};

// Open object reference, new VI, new VI object: not on this target.
struct UnavailableNodeRequest {
    VIServerNodeRequest hdr;
    MgErr err; // out
};

struct TypeCastRequest {
    VIServerNodeRequest hdr;
    int32 targetClass;
    int32 refnum;
    int32 result; // out
    MgErr err;    // out
};

struct VIServerPosted;

// How a posting of the diagram's posted-procedure service is checked and
// ended: valid tells whether the clump that posted still waits; end fires its
// occurrence when the request completed (and the clump still waits) and
// hands the posting back in every case.
struct VIServerPostingHooks {
    bool (*valid)(const VIServerPosted* posted);
    void (*end)(VIServerPosted* posted, bool completed);
};

// The posted handle: {procedure, request, occurrence, the VI that posted};
// for a request that came through the diagram's posted-procedure service
// also that service's hooks and its posting record (null otherwise).
struct VIServerPosted {
    MgErr (*proc)(VIServerNodeRequest* req);
    VIServerNodeRequest* request;
    Occurrence occurrence;
    VIRec* target;
    const VIServerPostingHooks* hooks;
    void* posting;
};

// A posted handle for a request (a cleared DS block; null when out of
// memory); the request's user data names it. VIServerPostedFree frees one
// whose request did not go pending.
VIServerPosted* VIServerPostedNew(MgErr (*proc)(VIServerNodeRequest*), VIServerNodeRequest* req, Occurrence occ,
                                  VIRec* target);
void VIServerPostedFree(VIServerPosted* posted);

// The procedures (user-interface thread). Each writes its outputs unless it
// answers 55, in which case the completion callback does.
MgErr OpenVIRefProc(VIServerNodeRequest* req);
MgErr AttrNodeProc(VIServerNodeRequest* req);
// The wait of a property node whose vector answered pending, the pending
// reference in the request's header; answers kVIRefErrPending.
MgErr AttrNodeAwait(VIServerNodeRequest* req);
MgErr CloseRefProc(VIServerNodeRequest* req);
MgErr InvokeNodeProc(VIServerNodeRequest* req);
MgErr OpenAppRefProc(VIServerNodeRequest* req);
MgErr OpenObjRefProc(VIServerNodeRequest* req);
MgErr NewVIProc(VIServerNodeRequest* req);
MgErr NewVIObjectProc(VIServerNodeRequest* req);
MgErr TypeCastRefProc(VIServerNodeRequest* req);

// The completion callbacks (called with the posted handle as user data).
void GetVIRefCallback(AsyncRef* ref, uInt32 uDat);
void QXObjAttrCallback(AsyncRef* ref, uInt32 uDat);
void QXObjMethCallback(AsyncRef* ref, uInt32 uDat);
void GetQXAppRefCallback(AsyncRef* ref, uInt32 uDat);
void GetQXObjRefCallback(AsyncRef* ref, uInt32 uDat);
void NewVICallback(AsyncRef* ref, uInt32 uDat);
void NewVIObjectCallback(AsyncRef* ref, uInt32 uDat);
void TypeCastRefCallback(AsyncRef* ref, uInt32 uDat);

// Posts a request of a kind for the user-interface thread; the occurrence
// fires when the request is complete (at once when the procedure answers
// anything but 55). callingVI is the VI whose data space holds the request.
MgErr VIServerNodeRequestPost(int32 kind, VIServerNodeRequest* req, Occurrence occ, VIRec* callingVI);

// An application reference on another machine is opened by the TCP VI
// Server's client (TSOpenAppRefForNodes, tcpclient.h).
