// Script nodes: compiled code hands a script and the node's variables to a
// script-server library loaded from the "script" folder of the application
// folder; and the timed-loop routines, whose scheduler and timing sources
// live in "qxalarms.dll" and "qxalarmm.dll".
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

constexpr uInt32 kScriptTableSig = QXSig('S', 'R', 'T', 'B');

// Results of script nodes.
enum : MgErr {
    kScriptErrNoSession = 1046,
    kScriptErrSetInput = 1047,
    kScriptErrGetOutput = 1048,
    kScriptErrSetScript = 1049,
    kScriptErrExecute = 1050,
    kScriptErrNoServer = 1053,
    kScriptErrExecuteNoLine = 1089,
};

// The server's entry points, in lookup order. The calls are plain C calls;
// what the arguments mean beyond the engine's use is the server's.
enum : int32 {
    kSnImplementsVersion,
    kSnInitNew,
    kSnCleanup,
    kSnSetScript,
    kSnExecute,
    kSnGetScriptName,
    kSnServerSupportTypes,
    kSnSetData,
    kSnGetData,
    kSnEditScript,
    kSnFinishEdit,
    kSnBringEditWinToFront,
    kSnCompile,
    kSnGetScript,
    kSnFirstImplementedVersion,
    kSnLastImplementedVersion,
    kSnBeginExecute,
    kSnEndExecute,
    kSnEntryCount
};
struct ScriptServerTable {
    void* library;
    void* entry[kSnEntryCount];
    int32 types[3]; // filled by "qxsnServerSupportTypes"
};

// One variable of the node.
struct ScriptVarRec {
    int32 dataOffset; // in the data space
    const char* name;
    int32 type;
    uInt32 flags; // bit 0: output
};
static_assert(sizeof(ScriptVarRec) == 16);

// The script runtime table that compiled code lays out in the data space.
struct ScriptRuntimeTable {
    uInt32 sig;                //  0 "SRTB"
    int32 session;             //  4 0 = none
    ScriptServerTable* server; //  8
    int32 scriptOffset;        // 12 the script's long string handle, in the data space
    int32 varCount;            // 16
    ScriptVarRec vars[1];      // 20
};
static_assert(offsetof(ScriptRuntimeTable, vars) == 20);

MgErr LoadScriptServer(const char* name, void** handleOut);
void BindScriptServer(void* library, ScriptServerTable* table);

extern "C" {
QX_CALLBACK MgErr ScriptNodeExec(QXDataSpaceHeader* ds, ScriptRuntimeTable* table, void* errorCluster) noexcept;
QX_CALLBACK int32 ScriptServerInitNew(ScriptRuntimeTable* table) noexcept;
QX_CALLBACK int32 ScriptServerCleanup(ScriptRuntimeTable* table) noexcept;
}

// ---- Timed loops ----

// The loop record (as compiled code keeps it for the scheduler).
struct TimedLoopRec {
    int32 id[2];
    int32 period;
    int32 offset;
    int32 stopping;
};
struct TimedLoopTiming {
    int32 index; // negative: no timing source
};
// The request handed to the scheduler's wait entry; the four result words
// come back as the wait's outputs.
struct TimedLoopRequest {
    int32 started;
    int32 id[2];
    int32 period;
    int32 four;
    int32 offset;
    int32 offsetGiven;
    int32 out[4];
};

extern "C" {
QX_CALLBACK MgErr TimedLoopWait(TimedLoopRec* loop, TimedLoopTiming* timing, const uInt8* flags, int32* out1,
                                int32* out2, int32* out3, int32* out4, int32 a, int32 b, int32* timeoutInOut,
                                uInt8* finished) noexcept;
QX_CALLBACK MgErr TimedLoopSource(int32 a, int32 b, const char* name, int32 c, int32 d, int32 e, Bool32 noTimer,
                                  Bool32 create) noexcept;
QX_CALLBACK MgErr TimedLoopActivate(int32 a, LStrHandle alarm, int32 b, int32 c) noexcept;
QX_CALLBACK MgErr TimedLoopDeactivate(int32 a, int32 b) noexcept;
}
// Forgets the timed-loop libraries (engine exit; tests).
void TimedLoopUnload();
