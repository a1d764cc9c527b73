// Script nodes and timed-loop binding.
//
// A script node's runtime table (laid out by compiled code) names a server
// function table that BindScriptServer fills from a library of the "script"
// folder; ScriptNodeExec passes the inputs, the script and the outputs
// through it and turns a failure into the node's error cluster. The timed
// loop routines load "qxalarms.dll" and "qxalarmm.dll" and their entries on
// first use and keep them for the life of the engine.
//
// Calls: the external-code loader, the error cluster, the file manager (the
// application folder). Locking: the timed-loop bindings are made under one
// mutex; a script table belongs to the data space that runs the node.
#include "qxsource/exec/scriptnode.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "qxapi/files.h"
#include "qxapi/strings.h"
#include "qxsource/base/errcluster.h"

namespace {

// The position of a name here is its index in ScriptServerTable::entry, so the order must match
// the kSn constants that Entry and its callers use. A name put in the wrong place would have its
// function called through another function's signature.
const char* const kEntryNames[kSnEntryCount] = {"qxsnImplementsVersion",
                                                "qxsnInitNew",
                                                "qxsnCleanup",
                                                "qxsnSetScript",
                                                "qxsnExecute",
                                                "qxsnGetScriptName",
                                                "qxsnServerSupportTypes",
                                                "qxsnSetQuorvexData",
                                                "qxsnGetQuorvexData",
                                                "qxsnEditScript",
                                                "qxsnFinishEdit",
                                                "qxsnBringEditWinToFront",
                                                "qxsnCompile",
                                                "qxsnGetScript",
                                                "qxsnFirstImplementedVersion",
                                                "qxsnLastImplementedVersion",
                                                "qxsnBeginExecute",
                                                "qxsnEndExecute"};

using SnInitNew = int32 (*)(int32);
using SnSession = int32 (*)(int32 session);
using SnSetScript = int32 (*)(int32 session, LStrHandle script);
using SnExecute = int32 (*)(int32 session, int32* line, int32* column, char* message);
using SnData = int32 (*)(int32 session, void* data, const char* name, int32 type);
using SnSupportTypes = int32 (*)(int32*, int32*, int32*);
constexpr int32 kMessageSize = 256;

// The cast is unchecked: F has to be the signature that belongs to index i. An entry the library
// lacks comes back null, so callers test the result before calling.
template <class F> F Entry(const ScriptServerTable* t, int32 i) {
    return reinterpret_cast<F>(t->entry[i]);
}

// The application folder's "script" folder, as a target path.
std::string ScriptFolder() {
    // Cuts the application path at its last separator of either kind, so C:\App\run.exe gives
    // C:\App\script. An empty result means the path could not be had or holds no separator.
    char app[1024] = {};
    if (FAppCStr(app, sizeof app) != kMgErrNone) return "";
    std::string s(app);
    const size_t cut = s.find_last_of("\\/");
    if (cut == std::string::npos) return "";
    return s.substr(0, cut) + "\\script";
}

// Compares against total - size rather than adding to off, which could overflow. With total 100
// and size 4, offset 96 passes and 97 fails. A data space whose recorded size is zero or less gets
// only the check for a negative offset.
bool InDataSpace(QXDataSpaceHeader* ds, int32 off, int32 size) {
    const int32 total = DSC(ds)->dsSize;
    return off >= 0 && (total <= 0 || off <= total - size);
}

// The code goes in first, then the text replaces the source string through the handle the cluster
// already holds. The handle is written back only if LStrFromPtr succeeds, as that call may have
// set a new one. An empty text is stored too, so a source string from an earlier error does not
// stay beside the new code.
void SetCluster(void* cluster, MgErr code, const std::string& text) {
    if (!cluster) return;
    PrimSetErrorCluster(cluster, 1, code);
    LStrHandle h = nullptr;
    std::memcpy(&h, static_cast<uInt8*>(cluster) + kErrClusterSource, sizeof h);
    if (LStrFromPtr(&h, int32(text.size()), text.data()) == kMgErrNone)
        std::memcpy(static_cast<uInt8*>(cluster) + kErrClusterSource, &h, sizeof h);
}

} // namespace

// Once the arguments pass, *handleOut is null on every failure, so a caller may test either the
// handle or the result. The name is taken relative to the script folder.
MgErr LoadScriptServer(const char* name, void** handleOut) {
    if (!name || !handleOut) return kMgErrArg;
    *handleOut = nullptr;
    const std::string folder = ScriptFolder();
    if (folder.empty()) return kMgErrNotFound;
    pl::HMODULE lib = nullptr;
    MgErr err = LoadExternalLib((folder + "\\" + name).c_str(), &lib, nullptr);
    if (!err) *handleOut = lib;
    return err;
}

// Clears the whole table first, so nothing of an earlier binding survives; a library bound before
// is not unloaded here. A null library leaves a table with no entries, and a missing entry is not
// reported: it shows up as null when it is needed.
void BindScriptServer(void* library, ScriptServerTable* table) {
    if (!table) return;
    std::memset(table, 0, sizeof *table);
    table->library = library;
    if (!library) return;
    for (int32 i = 0; i < kSnEntryCount; ++i) {
        void* p = nullptr;
        if (LoadExternalFunc(kEntryNames[i], static_cast<pl::HMODULE>(library), &p) == kMgErrNone) table->entry[i] = p;
    }
    // Asked once at binding time. Without this entry the three types keep the zeros from the
    // memset.
    if (auto f = Entry<SnSupportTypes>(table, kSnServerSupportTypes))
        f(&table->types[0], &table->types[1], &table->types[2]);
}

// The session number the server returns is kept in the table for all later calls. Zero counts as
// no session, both in ScriptNodeExec and in ScriptServerCleanup. Without a server or its entry,
// the session already in the table is returned unchanged.
int32 ScriptServerInitNew(ScriptRuntimeTable* t) noexcept {
    if (!t || t->sig != kScriptTableSig) {
        DAbort("Corruptted Script Node Runtime Table!");
        return 0;
    }
    if (t->server) {
        if (auto f = Entry<SnInitNew>(t->server, kSnInitNew)) t->session = f(1);
    }
    return t->session;
}

int32 ScriptServerCleanup(ScriptRuntimeTable* t) noexcept {
    if (!t || t->sig != kScriptTableSig) {
        DAbort("Corrupted Script Node Runtime Table!");
        return 0;
    }
    if (t->server && t->session) {
        if (auto f = Entry<SnSession>(t->server, kSnCleanup)) f(t->session);
    }
    // Cleared even when the server has no cleanup entry, so a second cleanup does not pass the old
    // session again and a later ScriptNodeExec reports kScriptErrNoSession.
    t->session = 0;
    return 0;
}

// Runs the steps in a fixed order: begin, inputs, script, execute, outputs, end. The first error
// skips the remaining steps except end. A malformed table returns kMgErrArg without touching the
// cluster; the other errors also go into the cluster.
MgErr ScriptNodeExec(QXDataSpaceHeader* ds, ScriptRuntimeTable* t, void* cluster) noexcept {
    if (!t || t->sig != kScriptTableSig) {
        DAbort("ScriptNodeExec: Corrupted Script RunTime Table!");
        return kMgErrArg;
    }
    if (!ds) return kMgErrArg;
    MgErr err = kMgErrNone;
    std::string text;
    const ScriptServerTable* s = t->server;
    if (!s) {
        err = kScriptErrNoServer;
        // The text names the folder in which LoadScriptServer looks for servers.
        text = ScriptFolder();
    } else if (!t->session) {
        err = kScriptErrNoSession;
    } else if (t->varCount < 0 || t->varCount > 4096 || !InDataSpace(ds, t->scriptOffset, int32(sizeof(void*)))) {
        return kMgErrArg;
    } else {
        auto* base = reinterpret_cast<uInt8*>(ds);
        // Every offset is checked before the begin call, because a return after it would leave the
        // server without its matching end call.
        for (int32 i = 0; i < t->varCount; ++i)
            if (!InDataSpace(ds, t->vars[i].dataOffset, 1)) return kMgErrArg;
        if (auto f = Entry<SnSession>(s, kSnBeginExecute)) f(t->session);
        auto setData = Entry<SnData>(s, kSnSetData);
        auto getData = Entry<SnData>(s, kSnGetData);
        auto setScript = Entry<SnSetScript>(s, kSnSetScript);
        auto execute = Entry<SnExecute>(s, kSnExecute);
        for (int32 i = 0; i < t->varCount && !err; ++i) {
            const ScriptVarRec& v = t->vars[i];
            // Bit 0 of the flags marks an output. This loop passes the inputs only, and the loop
            // after execution fetches the outputs.
            if (v.flags & 1) continue;
            // The server functions answer 1 for success. A missing entry counts as a failure, but
            // only once there is a variable that needs it.
            if (!setData || setData(t->session, base + v.dataOffset, v.name, v.type) != 1) {
                err = kScriptErrSetInput;
                text = v.name ? v.name : "";
            }
        }
        LStrHandle script = nullptr;
        std::memcpy(&script, base + t->scriptOffset, sizeof script);
        if (!err && (!setScript || setScript(t->session, script) != 1)) err = kScriptErrSetScript;
        if (!err) {
            int32 line = 0, column = 0;
            char message[kMessageSize] = {};
            if (!execute || execute(t->session, &line, &column, message) != 1) {
                // The server fills the buffer, so the last byte is forced to zero before it is
                // read as a C string.
                message[kMessageSize - 1] = 0;
                if (line == 0 || column == 0) {
                    err = kScriptErrExecuteNoLine;
                    text = message;
                } else {
                    err = kScriptErrExecute;
                    char where[64];
                    std::snprintf(where, sizeof where, "line %ld, column %ld: ", long(line), long(column));
                    text = std::string(where) + message;
                }
            }
        }
        for (int32 i = 0; i < t->varCount && !err; ++i) {
            const ScriptVarRec& v = t->vars[i];
            if (!(v.flags & 1)) continue;
            if (!getData || getData(t->session, base + v.dataOffset, v.name, v.type) != 1) {
                err = kScriptErrGetOutput;
                text = v.name ? v.name : "";
            }
        }
        // Reached after errors in the steps above as well, so each begin is paired with an end.
        if (auto f = Entry<SnSession>(s, kSnEndExecute)) f(t->session);
    }
    if (err) SetCluster(cluster, err, text);
    return err;
}

// ---- Timed loops --------------------------------------------------------------------------

namespace {

// Guards the library and entry records below. It is not recursive, so code that holds it must not
// call Bind.
std::mutex gTLLock;
struct TLLib {
    const char* name;
    pl::HMODULE lib = nullptr;
    MgErr err = kMgErrNone;
    // Set before the load, so a failure is remembered too: later calls return the stored err
    // without trying again until TimedLoopUnload clears it.
    bool tried = false;
};
TLLib gSched{"qxalarms.dll"};
TLLib gAlarm{"qxalarmm.dll"};
struct TLEntry {
    TLLib* lib;
    const char* name;
    void* proc = nullptr;
    bool tried = false;
};
// The @36 suffix is the stdcall decoration for the bytes of arguments: nine of 4 bytes each, as in
// TLWaitFn. The signature and the suffix have to change together. The names without a suffix are
// called with the default convention.
TLEntry gWait{&gSched, "_xxSchedulerWaitII@36"};
TLEntry gDeactivate{&gSched, "_xxSchedulerDeactivateAlarm@8"};
TLEntry gNewTick{&gAlarm, "_TSrcNewTickTimer"};
TLEntry gAlarmNew{&gAlarm, "_AlarmNew"};
TLEntry gDeleteName{&gAlarm, "_TSrcDeleteName"};
TLEntry gDeleteRef{&gAlarm, "_AlarmDeleteRef"};
TLEntry gActivate{&gAlarm, "_AlarmActivate"};

// The caller holds gTLLock.
MgErr LoadLib(TLLib& l) {
    if (!l.tried) {
        l.tried = true;
        l.err = LoadExternalLib(l.name, &l.lib, nullptr);
        if (l.err) l.lib = nullptr;
    }
    return l.err;
}

// The entry's address (null when its library or the entry is missing).
void* Bind(TLEntry& e, MgErr* err) {
    // err is written only on failure, so callers set it to kMgErrNone first. The address is used
    // after the lock is released, so TimedLoopUnload must not run while a timed-loop call is in
    // progress.
    std::lock_guard hold(gTLLock);
    MgErr le = LoadLib(*e.lib);
    if (le) {
        if (err) *err = le;
        return nullptr;
    }
    if (!e.tried) {
        e.tried = true;
        if (LoadExternalFunc(e.name, e.lib->lib, &e.proc) != kMgErrNone) e.proc = nullptr;
    }
    if (!e.proc && err) *err = kMgErrNotFound;
    return e.proc;
}

using TLWaitFn = int32 __attribute__((stdcall)) (*)(TimedLoopRequest*, TimedLoopTiming*, int32, int32, int32*,
                                                    TimedLoopRec*, uInt32, int32, int32);
using TLDeactivateFn = int32 __attribute__((stdcall)) (*)(int32, int32);
using TLTickFn = int32 (*)(int32, int32, const char*);
using TLAlarmNewFn = int32 (*)(int32, int32, int32, const char*);
using TLDeleteRefFn = int32 (*)(int32, const char*);
using TLActivateFn = int32 (*)(int32, const char*, int32, int32);

} // namespace

MgErr TimedLoopWait(TimedLoopRec* loop, TimedLoopTiming* timing, const uInt8* flags, int32* out1, int32* out2,
                    int32* out3, int32* out4, int32 a, int32 b, int32* timeoutInOut, uInt8* finished) noexcept {
    if (finished) *finished = 0;
    MgErr err = kMgErrNone;
    auto wait = reinterpret_cast<TLWaitFn>(Bind(gWait, &err));
    // Ends the loop instead of waiting. When the entry was bound and the loop is merely stopping,
    // or its timing index is negative, err is still kMgErrNone, so the loop finishes without an
    // error.
    if (!wait || !loop || !timing || !flags || timing->index < 0 || loop->stopping) {
        if (finished) *finished = 1;
        return err;
    }
    TimedLoopRequest req{};
    req.started = (flags[0] || flags[1]) ? 1 : 0;
    req.id[0] = loop->id[0];
    req.id[1] = loop->id[1];
    // The period counts only if flags[1] is set and the offset only if flags[2] is; otherwise zero
    // is passed in its place.
    req.period = flags[1] ? loop->period : 0;
    req.four = 4;
    req.offset = flags[2] ? loop->offset : 0;
    req.offsetGiven = flags[2] ? 1 : 0;
    uInt32 fw = 0;
    // Packs the three flag bytes into the low bytes of one word, the top byte staying zero: flags
    // 1, 0, 1 become 0x00010001.
    std::memcpy(&fw, flags, 3);
    const int32 r = wait(&req, timing, a, b, timeoutInOut, loop, fw, 0, 0);
    // Results -1 and -2 end the loop. They are reported through finished only, and the outputs are
    // still copied out.
    if ((r == -1 || r == -2) && finished) *finished = 1;
    if (out1) *out1 = req.out[0];
    if (out2) *out2 = req.out[1];
    if (out3) *out3 = req.out[2];
    if (out4) *out4 = req.out[3];
    return kMgErrNone;
}

MgErr TimedLoopSource(int32 a, int32 b, const char* name, int32 c, int32 d, int32, Bool32 noTimer,
                      Bool32 create) noexcept {
    MgErr schedErr = kMgErrNone;
    {
        // The inner block releases the lock before the Bind calls below, which take it again and
        // would otherwise deadlock.
        std::lock_guard hold(gTLLock);
        schedErr = LoadLib(gSched);
        LoadLib(gAlarm);
    }
    if (schedErr) DPrintf("Error loading qxalarms.dll in the init proc");
    MgErr err = kMgErrNone;
    const char* n = name ? name : "";
    if (create) {
        if (!noTimer) {
            auto tick = reinterpret_cast<TLTickFn>(Bind(gNewTick, &err));
            if (!tick) return err;
            // A failed timer creation returns here, before any alarm is made.
            if (MgErr e = tick(d, b, n)) return e;
        }
        // The alarm is made only for an empty name (a null name counts as empty) and only with
        // both libraries loaded.
        if (!schedErr && gAlarm.lib && !n[0]) {
            auto an = reinterpret_cast<TLAlarmNewFn>(Bind(gAlarmNew, &err));
            err = an ? an(a, c, b, n) : err;
        }
        return err;
    }
    if (!noTimer) {
        auto del = reinterpret_cast<TLTickFn>(Bind(gDeleteName, &err));
        if (del) err = del(d, b, n);
    }
    // Tried even if deleting the name failed or was skipped, so the alarm reference does not
    // depend on the timer.
    auto ref = reinterpret_cast<TLDeleteRefFn>(Bind(gDeleteRef, &err));
    if (ref) err = ref(b, n);
    return err;
}

MgErr TimedLoopActivate(int32 a, LStrHandle alarm, int32 b, int32 c) noexcept {
    MgErr err = kMgErrNone;
    auto act = reinterpret_cast<TLActivateFn>(Bind(gActivate, &err));
    if (!act) return err;
    char name[256] = {};
    if (alarm && *alarm) {
        int32 n = (*alarm)->cnt;
        if (n < 0) n = 0;
        // Leaves room for the terminator in the zeroed buffer: a 300-byte name is cut to 255
        // bytes. A null handle or a negative count gives an empty name.
        if (n > 255) n = 255;
        std::memcpy(name, (*alarm)->str, size_t(n));
    }
    return act(a, name, b, c);
}

MgErr TimedLoopDeactivate(int32 a, int32 b) noexcept {
    MgErr err = kMgErrNone;
    auto f = reinterpret_cast<TLDeactivateFn>(Bind(gDeactivate, &err));
    if (!f) return err;
    return f(a, b);
}

// Resets the tried marks as well, so the next use loads the libraries afresh.
void TimedLoopUnload() {
    std::lock_guard hold(gTLLock);
    for (TLLib* l : {&gSched, &gAlarm}) {
        if (l->lib) UnloadExternalLib(l->lib);
        l->lib = nullptr;
        l->tried = false;
        l->err = kMgErrNone;
    }
    // These addresses point into the libraries just unloaded. They are cleared under the same hold
    // of the lock, so Bind cannot hand out a stale one.
    for (TLEntry* e : {&gWait, &gDeactivate, &gNewTick, &gAlarmNew, &gDeleteName, &gDeleteRef, &gActivate}) {
        e->proc = nullptr;
        e->tried = false;
    }
}
