// The records that compiled VI code and the engine share for running clumps:
// the queue element (QE), the priority queue (ExecQ), the run queue of one
// execution system (PrEQ), the per-thread execution context (ExecContext),
// the entry record inside every data space (VIEntry), the parameter table of
// a call (ParamTable), the 20-slot code-proc table, the layout record that
// compiled code leaves after the data of a data space, the front-panel object
// entry, and the execution system's fields inside the data-space header.
//
// Every offset that compiled code reads is asserted here; the assembler
// include "qxexec/exec_offsets.inc" is generated from these structs
// (execoffsets.cpp), so fixture code and the engine never disagree.
//
// All pointers are 32-bit (the engine is an i386 program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "mgsource/threads/thread.h"
#include "qxdata/dataspace.h"
#include "qxtypes.h"

struct ExecContext;
struct PrEQ;
struct QE;
struct QXDCOEntry;
class VIRec;

constexpr uInt32 QXSig(char a, char b, char c, char d) {
    return uInt32(uChar(a)) << 24 | uInt32(uChar(b)) << 16 | uInt32(uChar(c)) << 8 | uInt32(uChar(d));
}
constexpr uInt32 kECtxSig = QXSig('E', 'C', 'T', 'X');
constexpr uInt32 kExecQSig = QXSig('E', 'X', 'E', 'Q');
constexpr uInt32 kPrEQSig = QXSig('P', 'R', 'E', 'Q');
constexpr uInt32 kVIEntrySig = QXSig('V', 'E', 'N', 'T');

// A clump's code: (context, dequeue flag, 0, element) on the stack, the
// element's data space in EBP and the element in EAX; returns the next code
// address (0: the clump gave up the thread).
using QXClumpCode = uInt32 (*)(ExecContext* ctx, int32 dequeued, int32 zero, QE* qe);

// Queue element of one clump instance (48 bytes).
struct QE {
    QE* next;                  //  0 next in the queue it sits on
    void* callRecord;          //  4 the subVI node's record while calling
    QXDataSpaceHeader* ds;     //  8 its data space
    uInt32 codeAddr;           // 12 where the clump continues (0 = none)
    QXDataSpaceHeader* waitDS; // 16 callee data space waited on (busy subroutine)
    uInt32 savedCode;          // 20 continuation kept while waiting; node record at a debug stop
    ExecContext* ctx;          // 24 context that runs or last ran it
    ExecContext* callerCtx;    // 28 context it had when it entered a subVI
    int32 fireCount;           // 32 inputs still awaited
    uInt8 level;               // 36 queue level
    uInt8 state;               // 37 0 idle, 1..8 (see the clump loop)
    uInt8 abortMark;           // 38 1 while the data space is being reset
    uInt8 stage;               // 39 run-procedure stage
    uInt32 index;              // 40 1 own element, 2 entry element, 3.. element table
    uInt32 codeWord;           // 44 owned by compiled code
};
static_assert(sizeof(QE) == 48);
static_assert(offsetof(QE, next) == 0 && offsetof(QE, callRecord) == 4 && offsetof(QE, ds) == 8);
static_assert(offsetof(QE, codeAddr) == 12 && offsetof(QE, waitDS) == 16 && offsetof(QE, savedCode) == 20);
static_assert(offsetof(QE, ctx) == 24 && offsetof(QE, callerCtx) == 28 && offsetof(QE, fireCount) == 32);
static_assert(offsetof(QE, level) == 36 && offsetof(QE, state) == 37 && offsetof(QE, abortMark) == 38);
static_assert(offsetof(QE, stage) == 39 && offsetof(QE, index) == 40 && offsetof(QE, codeWord) == 44);

// The node record compiled code leaves in an element's saved-code word when
// it hands a node to the run procedure (its debugger, probe and error stages,
// 17 to 22). The error stage (19) reads only the first three words. Code
// offsets are from the data space's code base; signals and the node index
// the node-debug table. 28 bytes.
struct QXNodeRecord {
    int32 node;        //  0 the node (node-debug table index)
    int32 resumeOff;   //  4 where the element continues (the error stage's continuation)
    int32 error;       //  8 error at the node (0: the context's error word)
    int32 abortOff;    // 12 where it continues instead when its abort mark is set
    int32 firstSignal; // 16 first output signal of the node (probes)
    int32 signalCount; // 20 number of its output signals (0: none)
    uInt32 wireFlags;  // 24 low byte ORed into byte 1 of the node's node-debug entry
};
static_assert(sizeof(QXNodeRecord) == 28);

// Element states.
enum : uInt8 {
    kQEIdle = 0,
    kQEStarted = 1,
    kQEWaiting2 = 2,
    kQESuspendEntry = 3,
    kQESuspendExit = 4,
    kQESkipFailed = 5,
    kQEBusyWait = 6,
    kQEProbeReleased = 7,
    kQETopStart = 8,
};

// Priority queue of elements: up to 5 levels, each {first, last}.
constexpr int32 kExecQMaxLevels = 5;
struct ExecQLevel {
    QE* first;
    QE* last;
};
struct ExecQ {
    uInt32 sig;                     // 0 "EXEQ"
    int32 levels;                   // 4
    int32 count;                    // 8
    ExecQLevel lv[kExecQMaxLevels]; // 12, only `levels` of them allocated
};
static_assert(offsetof(ExecQ, sig) == 0 && offsetof(ExecQ, levels) == 4 && offsetof(ExecQ, count) == 8);
static_assert(offsetof(ExecQ, lv) == 12 && sizeof(ExecQLevel) == 8);

using PrEQWakeProc = void (*)();

// Run queue of one execution system.
struct PrEQ {
    uInt32 sig;              //  0 "PREQ"
    uInt32 esIndex;          //  4 ESystemIndex
    ExecQ* runQ;             //  8 5 levels
    PrEQWakeProc wake;       // 12 or none
    ThMutex lock;            // 16 "<name>:qRights"
    int32 waiting;           // 20 serving threads waiting for work
    ExecQ* deferredQ;        // 24 1 level
    uInt32 deferredNotEmpty; // 28
    uInt32 mergeToggle;      // 32
    int32 threadCount;       // 36
    ExecContext* firstCtx;   // 40
};
static_assert(offsetof(PrEQ, runQ) == 8 && offsetof(PrEQ, lock) == 16 && offsetof(PrEQ, firstCtx) == 40);

// Execution-system kind of extra contexts and adopted threads.
constexpr uInt32 kExecKindExtra = 128000;

// Execution context of a thread that runs VI code.
struct ExecContext {
    uInt32 sig;         //  0 "ECTX"
    PrEQ* prEQ;         //  4
    uInt32 esIndex;     //  8 0 for the main thread
    uInt32 kind;        // 12 0..5, or kExecKindExtra
    QE* current;        // 16 current element
    QE* inlineCaller;   // 20 outermost caller run inline
    int32 timeSlice;    // 24 lowered by the tick; read by compiled code
    ThThread thread;    // 28
    uInt32 inLoop;      // 32
    uInt32 keepRunning; // 36
    uInt32 traceFlags;  // 40 bit 0 profiling, bit 1 trace tool
    int32 priority;     // 44
    uInt32 occurIndex;  // 48
    int32* info;        // 52 GetSetQXInfo's pointer
    int32 ownIndex;     // 56
    int32 nextFree;     // 60
    QE* synchQE;        // 64 element a nested loop waits for
    int32 errorWord;    // 68
    uInt32 cleared;     // 72
    QE* parked;         // 76
    uInt32 started;     // 80
    uInt32 pumpWord;    // 84
    ThEvent wake;       // 88
};
static_assert(offsetof(ExecContext, current) == 16 && offsetof(ExecContext, inlineCaller) == 20);
static_assert(offsetof(ExecContext, timeSlice) == 24, "compiled code reads the time-slice word at +24");
static_assert(offsetof(ExecContext, synchQE) == 64 && offsetof(ExecContext, wake) == 88);
static_assert(sizeof(ExecContext) == 92);

// Entry record inside every data space (72 bytes).
struct VIEntry {
    ThMutex dsRights;      //  0
    ThMutex dsMessageLock; //  4 always none on this target
    void* waiting;         //  8 ExecQ* of waiting callers, or uInt16* busy word (subroutine)
    QE* owner;             // 12 caller inside, none when free
    QE entryQE;            // 16 element 2
    PrEQ* runQueue;        // 64 run queue of the call in progress
    uInt32 sig;            // 68 "VENT"
};
static_assert(offsetof(VIEntry, owner) == 12 && offsetof(VIEntry, entryQE) == 16);
static_assert(offsetof(VIEntry, runQueue) == 64 && offsetof(VIEntry, sig) == 68 && sizeof(VIEntry) == 72);

// Call record of a subVI node (the fields the engine uses; compiled code
// lays out the rest after them).
struct QXCallRecord {
    VIRec* callee;    // 0
    uInt32 callFlags; // 4 0x800000 call in progress, 0x4000000 skip when busy
    int32 node;       // 8
};
constexpr uInt32 kCallInProgress = 0x800000;
constexpr uInt32 kCallSkipWhenBusy = 0x4000000;

// Parameter table of a data space, as compiled code lays it out: a 28-byte
// header, then one {value pointer, direction} entry per connector.
//
// Compiled code reads only the flags word, the signature and the call record
// pointer; the words it leaves alone carry the engine's own bookkeeping. The
// first three hold the call record of a table the engine makes itself (its
// call pointer points back at the table), the fifth the entry count.
struct ParamEntry {
    void* data;
    uInt32 word; // 0x80000000 output, 0x40000000 input, 0x40 copied by a target run
};
// Call record of a parameter table: the VI refnum of a call by reference
// (the continuation address of a proxy caller) and the preparation's result.
struct ParamCallRecord {
    int32 refnum; // 0
    uInt32 word;  // 4
    int32 result; // 8
};
struct ParamTable {
    ParamCallRecord own;   //  0 call record of an engine-made table
    uInt32 flags;          // 12 call-flags word
    int32 count;           // 16 entries that follow
    uInt32 sig;            // 20 the bytes "PTAB"
    ParamCallRecord* call; // 24 the call record (own, or compiled code's)
    ParamEntry entries[1]; // 28
};
static_assert(offsetof(ParamTable, own) == 0 && sizeof(ParamCallRecord) == 12);
static_assert(offsetof(ParamTable, flags) == 12 && offsetof(ParamTable, count) == 16);
static_assert(offsetof(ParamTable, sig) == 20 && offsetof(ParamTable, call) == 24);
static_assert(offsetof(ParamTable, entries) == 28 && sizeof(ParamEntry) == 8);
// The signature: the four bytes "PTAB" in memory order.
constexpr uInt32 kParamTableSig = 0x42415450u;

// The bytes of a parameter table with n entries.
constexpr int32 ParamTableBytes(int32 n) {
    return int32(offsetof(ParamTable, entries)) + int32(sizeof(ParamEntry)) * n;
}
// An empty table of n entries (at least ParamTableBytes(n) bytes): signed,
// counted, its call record its own.
inline void ParamTableInit(ParamTable* pt, int32 n) {
    std::memset(static_cast<void*>(pt), 0, size_t(ParamTableBytes(n)));
    pt->sig = kParamTableSig;
    pt->count = n;
    pt->call = &pt->own;
}
constexpr uInt32 kParamOutput = 0x80000000u;
constexpr uInt32 kParamInput = 0x40000000u;
constexpr uInt32 kParamNoDir = 0x20000000u;

// Code-proc table: 20 procedures of a data space.
constexpr int32 kCodeProcSlots = 20;
struct CodeProcTable {
    uInt32 slot[kCodeProcSlots];
};
static_assert(sizeof(CodeProcTable) == 80);
enum : int32 {
    kCPRun = 0,
    kCPRetry = 1,
    kCPResume = 2,
    kCPReset = 3,
    kCPDispose = 4,
    kCPSetup = 5,
    kCPFinishLoad = 6,
    kCPSkipped = 8,
    kCPInitDS = 9,
    kCPAux = 11,
    kCPSetAllDflt = 12,
    kCPCopy0 = 13,
    kCPDCOToDS = 14,
    kCPDSToDCO = 15,
    kCPEntry = 16,
    kCPInitCodePtrs = 17,
    kCPReserve = 18,
    kCPGo = 19,
};

// Layout record: 48 words compiled code leaves after the data space's data.
constexpr int32 kLayoutWords = 48;
enum : int32 {
    kLayNodeCount = 0,
    kLayNodeDS = 1,
    kLayNodeTD = 2,
    kLayProbeCount = 3,
    kLayProbeDS = 4,
    kLayProbeTD = 5,
    kLayFPCount = 6,
    kLayFPDS = 7,
    kLayFPTD = 8,
    kLayElemCount = 9,
    kLayElemDS = 10,
    kLayElemTD = 11,
    kLayParamCount = 12,
    kLayParamDS = 13,
    kLayParamTD = 14,
    kLayExtraDS = 16, // a further table (written when non-zero)
    kLayExtraTD = 17,
    kLayListOut = 18, // the six lists of front-panel object numbers: counts
    kLayListCond = 21,
    kLayListClear = 23,
    kLayListConnA = 25,
    kLayListConnB = 28,
    kLayListHold = 32,
    kLayListTD = 20, // their shared block
    kLayTable35DS = 35,
    kLayTable35TD = 36,
    kLayRunByteCount = 37,
    kLayRunByteDS = 38,
    kLayRunByteTD = 39,
    kLayValue42 = 42,
    kLayTable43DS = 43,
    kLayTable43TD = 44,
    kLayStart = 45,
    kLayResume = 46,
    kLayRetry = 47,
};
struct DSLayout {
    int32 w[kLayoutWords];
};
static_assert(sizeof(DSLayout) == 192);

// Front-panel object entry (60 bytes; the fields the engine uses).
struct FPObjEntry {
    int32 tdOffset;     //  0
    int32 dataOffset;   //  4 from the data-space header
    int32 dataSize;     //  8
    int32 connNum;      // 12 -1 = not on the connector pane
    uInt32 flags;       // 16 kFPInPlace, kFPOutput, kFPSkipOutput
    uInt8 copyProcIdx;  // 20
    uInt8 isControl;    // 21
    uInt8 updateByte;   // 22
    uInt8 condMark;     // 23
    int32 copyRoutine;  // 24 offset from the code base (copy procedure 15)
    int32 inPlaceConn;  // 28 connector linked in place (with kFPInPlace)
    int32 dims;         // 32 array dimension count
    int32 elemSize;     // 36 array element size
    uInt8 changed;      // 40
    uInt8 reserved[19]; // 41
};
static_assert(sizeof(FPObjEntry) == 60);
constexpr uInt32 kFPInPlace = 0x1;
constexpr uInt32 kFPOutput = 0x2;
constexpr uInt32 kFPSkipOutput = 0x4;

// Execution-system fields of the data-space header. They live in the header
// bytes reserved for the execution system: part A at viEntry (80..208),
// part B at execArea2 (212..272), part C at execArea3 (276..328).
struct DSExecA {
    VIEntry entry;     //  80
    QE element1;       // 152 the data space's own element
    int32 cachedESys;  // 200 cached ESystemIndex
    uInt32 generation; // 204
};
struct DSExecB {
    uInt8 esysChoice;            // 212 255 = same as caller
    uInt8 priority2;             // 213
    uInt8 entered;               // 214
    uInt8 callHasFlags;          // 215
    uInt8 stopAtEntry;           // 216
    uInt8 showPanel;             // 217
    uInt8 panelActive1;          // 218
    uInt8 panelActive2;          // 219
    uInt8 codeInit;              // 220
    uInt8 status;                // 221
    uInt8 resetting;             // 222
    uInt8 aborting;              // 223
    uInt8 resetStatus;           // 224
    uInt8 abortedByCaller;       // 225
    uInt8 layoutDone;            // 226
    uInt8 insideCall;            // 227
    uInt8 nodeDebug;             // 228
    uInt8 waitingFlag;           // 229
    uInt8 suspendAtExit;         // 230
    uInt8 debugBits;             // 231
    int32 elemCount;             // 232
    QE* elemTable;               // 236
    uInt32 startCode;            // 240
    uInt32 codeBase;             // 244
    ParamTable* params;          // 248
    int32 reservation;           // 252
    void* abortCallbacks;        // 256 {proc, datum} per element index
    int32 layoutOffset;          // 260 layout record, from the header start (0 = none)
    void* callObject;            // 264 proxy caller's call object
    QXDataSpaceHeader* targetDS; // 268
};
struct DSExecC {
    uInt32 resumeAddr;     // 276
    uInt8* nodeDebugTable; // 280
    uInt8* runBytes;       // 284
    void* probeTable;      // 288
    FPObjEntry* fpObjs;    // 292
    int32 fpCount;         // 296
    int32 dsSize;          // 300 bytes of the data space, header included
    uInt32 callObjBusy;    // 304
    ExecContext* synchCtx; // 308 context whose nested loop waits for element 1
    int32 codeSize;        // 312 bytes of code from the code base (0 = unknown)
    void* debugState;      // 316 single-stepping state (stepping), or none
    uInt8 changed[2];      // 320 change bytes (bit 0: compiled code changed the data)
    uInt8 entryBias;       // 322 the entry's bias: fresh, a thread's token, revoking, revoked (clump loop)
    uInt8 entryBusy;       // 323 1 while a call that came in by the biased entrance is inside
    void* fpState;         // 324 front-panel state of the data space (FPDSState: DCO table and count)
};
// The entry's bias byte: no call yet, revoked (every caller takes the entry
// by compare-and-swap); between them the token of the thread it is biased to,
// or revoking.
constexpr uInt8 kEntryBiasFresh = 0;
constexpr uInt8 kEntryBiasRevoking = 254;
constexpr uInt8 kEntryBiasRevoked = 255;
static_assert(sizeof(DSExecA) == sizeof(QXDataSpaceHeader::viEntry) + sizeof(QXDataSpaceHeader::execArea));
static_assert(offsetof(QXDataSpaceHeader, execArea) == offsetof(QXDataSpaceHeader, viEntry) + 32);
static_assert(sizeof(DSExecB) == sizeof(QXDataSpaceHeader::execArea2));
static_assert(sizeof(DSExecC) == sizeof(QXDataSpaceHeader::execArea3));
static_assert(offsetof(DSExecA, element1) == 72 && offsetof(DSExecB, targetDS) == 56);

inline DSExecA* DSA(QXDataSpaceHeader* ds) {
    return reinterpret_cast<DSExecA*>(ds->viEntry);
}
inline DSExecB* DSB(QXDataSpaceHeader* ds) {
    return reinterpret_cast<DSExecB*>(ds->execArea2);
}
inline DSExecC* DSC(QXDataSpaceHeader* ds) {
    return reinterpret_cast<DSExecC*>(ds->execArea3);
}
inline VIEntry* DSEntry(QXDataSpaceHeader* ds) {
    return &DSA(ds)->entry;
}
inline QE* DSElement1(QXDataSpaceHeader* ds) {
    return &DSA(ds)->element1;
}
inline QE* DSEntryQE(QXDataSpaceHeader* ds) {
    return &DSA(ds)->entry.entryQE;
}
inline VIRec* DSVI(QXDataSpaceHeader* ds) {
    return reinterpret_cast<VIRec*>(uintptr_t(ds->vi));
}
inline CodeProcTable* DSProcs(QXDataSpaceHeader* ds) {
    return reinterpret_cast<CodeProcTable*>(uintptr_t(ds->procTable));
}
