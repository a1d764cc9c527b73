// The VI Server's function table for external code (GetCIntVIServerFuncs,
// include/qxapi/cintfuncs.h) and the request record through which its
// entries hand VI Server work to the user-interface thread.
//
// A calling thread fills a VIServerRequest on its stack and calls
// RunVIServerRequest, which runs DoVIServerRequest on the main thread (at
// once when the caller is the main thread and the request may run there)
// and waits for it. Requests posted while the application is quitting are
// refused (kVIServerRequestQuitting), and a wait that a quit interrupts
// before the main thread took the request up ends with that error too.
#pragma once

#include "mgsource/threads/thread.h"
#include "qxsource/conn/vref.h"
#include "qxtypes.h"

// A request made while the main loop is stopping.
constexpr MgErr kVIServerRequestQuitting = 1;

// Kinds of request.
enum : int32 {
    kVISReqAttrVector = 0,
    kVISReqMethod = 1,
    kVISReqOpenAppRef = 3,
    kVISReqOpenVIRef = 4,
    kVISReqReserve = 5,
    kVISReqUnreserve = 6,
    kVISReqCloseAppRef = 7,
    kVISReqCloseVIRef = 8,
    kVISReqFileInArchive = 9,
};

// The object of an attribute-vector or method request: the class (1
// application, 2 VI), the refnum and the vector; the operations answer as
// the front doors do, always with options 0 (not a local caller).
class VIServerRequestObj {
public:
    VIServerRequestObj(int32 classId, int32 refnum, int32 count, QXAttrEntry* vec)
        : mClass(classId), mRefnum(refnum), mCount(count), mVec(vec) {}
    virtual ~VIServerRequestObj() = default;
    virtual MgErr ApplyAttrVector(PStr errText, AsyncRef** pending);
    virtual MgErr CallMethod(int32 methodId, PStr errText, AsyncRef** pending);

    int32 mClass;
    int32 mRefnum;
    int32 mCount;
    QXAttrEntry* mVec;
    int32 mMethodId = 0;
    MgErr mEntryErr = 0;
    int32 mFailIndex = 0;
};

struct VIServerRequest {
    int32 kind = 0;
    ThEvent completion = nullptr; // waited on when the operation answers 55
    ThEvent handOver = nullptr;   // signalled when the posted procedure has run
    int32 rootLevel = 0;          // the operation runs at the main loop's root level
    VIServerRequestObj* object = nullptr;
    int32* appRefnum = nullptr;
    int32* viRefnum = nullptr;
    void* target = nullptr; // path (4), machine name C string (3), archive path (9)
    void* second = nullptr; // password PStr (4), name C string (9)
    int32 word = 0;         // options (4), parameter-table flags (5), port (3)
    int32 timeoutMs = 0;    // time-out (3)
    void* output = nullptr; // output of FileInArchive (9)
    void** outEntries = nullptr;
    void** outConnPane = nullptr;
    void** outParamTable = nullptr;
    uChar errText[256] = {};
    MgErr status = 0;
};

MgErr RunVIServerRequest(VIServerRequest* req);
void DoVIServerRequest(VIServerRequest* req);
// Requests posted to the main thread and not yet taken up or abandoned.
int32 VIServerRequestsPosted();
