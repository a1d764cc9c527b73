// Diagram publishing refnums: the run-time routines through which compiled
// VI code opens, reads, writes and closes publishing connections and gets
// and sets their properties.
//
// A refnum is a cookie in the module's refnum jar naming one DiagramTL (a
// TLBaseClass with a client-side packet queue). A routine either finishes
// at once or answers 55; the caller then sleeps on the queue element it put
// in its parameter block, and the module wakes it (ScheduleQE) once the
// connection's reports or the wait's deadline end the operation, with the
// outcome in the block's error. Connects and disconnects run on the main
// thread (posted procedures).
//
//     RTTesslineRefInit();                                  // start-up
//     pb.waitingQE = qe;
//     if (RTTesslineRefOpen(&ref, url, 2, 5000, &pb) == 55) sleep...
//     RTTesslineRefUninit();                                // shutdown

#pragma once

#include "qxapi/occur.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

struct QE;
struct GenCodeEntry;

// The block compiled code keeps for one call site; every field is 32 bits.
struct TLParamBlock {
    Occurrence occurrence; // of the wait in progress, 0 when none
    OccurHdlr occurHdlr;   // armed on it
    int32 refnum;          // kept between calls of a URL-based call site
    int32 timeout;         // ms; 0 asynchronous, negative no deadline
    int32 waitForUpdated;  // read: only data that arrived since the last read
    uInt32 mode;           // open-mode flags of URL-based calls
    const TD* type;        // of the value
    UPtr* data;            // pointer to the pointer that holds the value's block
    int32 offset;          // of the value in that block
    MgErr error;           // result of an operation that answered 55
    uChar* timedOut;       // Boolean output, may be null
    QE* waitingQE;         // the sleeping caller; taken and cleared here
};
static_assert(sizeof(void*) != 4 || sizeof(TLParamBlock) == 48);

// Connection input type codes of read and write.
constexpr int32 kTLInputRefnum = 0x70;
constexpr int32 kTLInputURL = 0x30;

extern "C" {
QX_CALLBACK MgErr RTTesslineRefOpen(int32* refnumOut, LStrHandle url, int32 mode, int32 timeout,
                                    TLParamBlock* pb) noexcept;
QX_CALLBACK MgErr RTTesslineRefClose(int32 refnum, int32 timeout, TLParamBlock* pb) noexcept;
QX_CALLBACK MgErr RTTesslineRefRead(void* input, int32 typeCode, int32 timeout, int32 waitForUpdated,
                                    TLParamBlock* pb) noexcept;
QX_CALLBACK MgErr RTTesslineRefWrite(void* input, int32 typeCode, int32 timeout, TLParamBlock* pb) noexcept;
QX_CALLBACK MgErr RTTesslineRefGetProperty(int32 refnum, int32 index, void* out) noexcept;
QX_CALLBACK MgErr RTTesslineRefSetProperty(int32 refnum, int32 index, void* in) noexcept;
}

// Start-up: reads the default time-out (configuration token 290), makes the
// lock and both jars; 0, or 2 after undoing a partial start. Shutdown
// releases every live refnum (a caller still waiting is woken with error 1),
// disposes the jars and the lock and terminates the publishing client when
// a base object bound it. Both idempotent.
MgErr RTTesslineRefInit();
void RTTesslineRefUninit();
Bool32 RTTesslineRefIsValid(uInt32 refnum);

// The routine-table entries (slots 618-621, 733, 734).
const GenCodeEntry* TesslineRefGenCodeList(int32* count);

// Diagnostics and tests: live refnums; the default time-out (ms) and the
// write handshake's second bound (10000 ms by default), each answering the
// previous value.
int32 RTTesslineRefLiveCount();
// Hands the refnum's object a status report as its connection would (any
// thread); 1 for a refnum that is not live.
MgErr RTTesslineRefReportStatus(uInt32 refnum, int32 state, int32 hr, const char* text);
int32 RTTesslineRefSetDefaultTimeout(int32 ms);
int32 RTTesslineRefSetHandshakeBound(int32 ms);
