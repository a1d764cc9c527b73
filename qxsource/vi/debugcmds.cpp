// The internal debug commands: the command classes, the map of registered
// commands, its start and stop for the VI Server, and the run of a command
// by name.
//
// Calls the memory manager (allocation counters, heap checks), the debug
// reports (the debug-message mirror, under the debug lock through
// DbgUseMirror), variants (parameters and results), the generic lists (the
// map) and the printf engine (through the help command's text sink).
//
// Locking. The map has no lock: it is written only while the VI Server
// starts and stops, and read by runs on whatever thread runs the VI Server
// method. Each run works on its own clone, so two runs of the help command
// never share a text sink. The mirror is used only under the debug lock.
//
// Invariants:
//  1. Every entry of the map holds an action (AddAction stores a clone or
//     throws before an entry is left empty).
//  2. No command writes the variant it was given as parameters.
#include "qxsource/vi/debugcmds.h"

#include <memory>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/memory/gnrclist.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/ansi.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/tdimage.h"

namespace {

using namespace qxtd;

// The source file and lines the map's exceptions name.
constexpr const char* kSiteFile = "IntCmds";
constexpr int32 kListAllocLine = 1022;
constexpr int32 kInsertLine = 1074;

constexpr int32 kEntrySize = int32(sizeof(ActionsMapEntry));

// The result of "Dump Mem Counters": a cluster of 8 int32.
constexpr auto kCountersCluster =
    TDImg(TDClusterOf(TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32),
                      TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32)));

ActionsMap* gInternalCommands = nullptr;

const TD* StringTD() {
    return BuiltinTD(kBTDString);
}

// The common start of a command that writes an output: the output slot must
// be given and must not hold the parameter variant; an empty slot receives a
// new variant.
MgErr PrepareOut(const QxVariant* params, QxVariant** out) {
    if (!out) return kMgErrArg;
    if (*out && *out == params) return kMgErrArg;
    if (!*out) {
        *out = NewQxVariant();
        if (!*out) return kMgErrMemFull;
    }
    return kMgErrNone;
}

// Stores a copy of a long string into the output variant.
MgErr StoreText(QxVariant* out, LStrHandle text) {
    return out->SetContents(&text, StringTD(), false);
}

// A parameter read as a value of the given type. A null or empty parameter
// variant leaves *value as it is and answers 0.
MgErr ReadParam(const QxVariant* params, void* value, const TD* type) {
    if (!params || params->IsEmpty()) return kMgErrNone;
    return params->GetContents(value, type);
}

template <class T> InternalAction* CloneOf(const T& self) {
    return new (std::nothrow) T(self);
}

// ---- The commands ---------------------------------------------------------------

class ClearMemCountersAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant*, QxVariant**) override {
        const MemCounters zero{};
        AZSetMemCounters(&zero);
        DSSetMemCounters(&zero);
        return kMgErrNone;
    }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override {
        return "Clears the internal memory counters in memory\\nParams: connect to constant\\nOutput: ignore\\n";
    }
};

class DumpMemCountersAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant* params, QxVariant** out) override {
        if (MgErr err = PrepareOut(params, out)) return err;
        MemCounters az{}, ds{};
        AZGetMemCounters(&az);
        DSGetMemCounters(&ds);
        const int32 values[8] = {az.handlesAllocated, az.pointersAllocated, az.resizes, az.moves,
                                 ds.handlesAllocated, ds.pointersAllocated, ds.resizes, ds.moves};
        return (*out)->SetContents(values, &kCountersCluster.head, false);
    }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override {
        return "reads the internal memory counters and places them into a variant for transport back to the "
               "calling VI. Params: connect to constant\\nOutput: The variant consists of a cluster of 8 "
               "int32s:\\n1) AZNewHandle Counter\\n2) AZNewPointer Counter\\n3) AZSetHandleSize Counter\\n4) Calls "
               "to AZSetHandleSize that caused the buffer to move\\n5) DSNewHandle Counter\\n6) DSNewPointer "
               "Counter\\n7) DSSetHandleSize Counter\\n8) Calls to DSSetHandleSize that caused the buffer to "
               "move\\n";
    }
};

// A command that does nothing on this target.
template <int32 N> class NothingAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant*, QxVariant**) override { return kMgErrNone; }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override;
};
using ToggleDPrintfsAction = NothingAction<0>;
using ToggleMemShadowingAction = NothingAction<1>;
template <> const char* ToggleDPrintfsAction::GetHelp() const {
    return "simulates pressing the key to toggle DPrintfs to the output window\\nParams: connect to "
           "constant\\nOutput: ignore\\n";
}
template <> const char* ToggleMemShadowingAction::GetHelp() const {
    return "simulates pressing the key to toggle Memory Shadowing\\nParams: connect to constant\\nOutput: ignore\\n";
}

// A command that presses a debug key of a development environment.
struct DebugKey {
    int32 key;
    const char* help;
};
constexpr DebugKey kDebugKeys[] = {
    {'H', "simulates pressing the key to toggle heappeek display\\nParams: connect to constant\\nOutput: ignore\\n"},
    {'U', "simulates pressing the key to toggle sanity checking\\nParams: connect to constant\\nOutput: ignore\\n"},
    {'V', "simulates pressing the key print OLE variants\\nParams: connect to constant\\nOutput: ignore\\n"},
    {'W', "simulates pressing the key to show the window monitor\\nParams: connect to constant\\nOutput: ignore\\n"},
    {'X', "simulates pressing the key to toggle file debugging\\nParams: connect to constant\\nOutput: ignore\\n"},
    {'R', "simulates pressing the key to output VI server info to the debug window\\nParams: connect to "
          "constant\\nOutput: ignore\\n"},
    {'M', "simulates pressing the key to toggle memory debugging\\nParams: connect to constant\\nOutput: ignore\\n"},
    {'A', "simulates pressing the key to start an AZHeapCheck\\nParams: connect to constant\\nOutput: ignore\\n"},
    {'D', "simulates pressing the key to send the DSHandle stats to the debug window\\nParams: connect to "
          "constant\\nOutput: ignore\\n"},
    {'S', "simulates pressing the key to turn on/off connection manager dprintfs\\nParams: connect to "
          "constant\\nOutput: ignore\\n"},
};

template <int32 N> class DebugKeyAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant*, QxVariant**) override { return SimulateDebugKey(kDebugKeys[N].key); }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override { return kDebugKeys[N].help; }
};
using ToggleHeapPeekAction = DebugKeyAction<0>;
using ToggleSanityCheckingAction = DebugKeyAction<1>;
using PrintOLEVariantsAction = DebugKeyAction<2>;
using ToggleWindowMonitorAction = DebugKeyAction<3>;
using ToggleFileDebuggingAction = DebugKeyAction<4>;
using PrintVIServerInfoAction = DebugKeyAction<5>;
using ToggleMemoryDebuggingAction = DebugKeyAction<6>;
using AZHeapCheckAction = DebugKeyAction<7>;
using PrintDSStatsAction = DebugKeyAction<8>;
using ToggleNConnInfoAction = DebugKeyAction<9>;

class SetDPrintfMirrorStateAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant* params, QxVariant**) override {
        int32 state = 0;
        // A parameter that is not a number changes nothing: the command
        // answers the read error rather than acting on a value never given.
        if (MgErr err = ReadParam(params, &state, BuiltinTD(kTDI32))) return err;
        return DbgUseMirror(&Apply, &state);
    }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override {
        return "Enables, disables, or clears the DPrintf mirror\\nParams: connect to integer\\n0-Turn mirroring "
               "off\\n1-Turn mirroring on\\n2-Clear mirror\\nOutput: ignore\\n";
    }

private:
    static MgErr Apply(LStrOutput* mirror, void* arg) {
        if (!mirror) return kMgErrArg;
        switch (*static_cast<int32*>(arg)) {
        case 0:
            mirror->Printf("DPrintf Mirroring Off\\n");
            mirror->SetEnabled(false);
            return kMgErrNone;
        case 1:
            if (!DbgGetDebugging()) DbgSetDebugging(true);
            mirror->SetEnabled(true);
            mirror->Printf("DPrintf Mirroring On\\n");
            return kMgErrNone;
        case 2:
            mirror->Clear();
            return kMgErrNone;
        default:
            return kMgErrArg;
        }
    }
};

class GetDPrintfMirrorAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant* params, QxVariant** out) override {
        if (MgErr err = PrepareOut(params, out)) return err;
        // The text is copied under the debug lock and stored outside it.
        UHandle text = nullptr;
        MgErr err = DbgUseMirror(&CopyText, &text);
        if (!err) err = StoreText(*out, reinterpret_cast<LStrHandle>(text));
        DSDisposeHandle(text);
        return err;
    }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override {
        return "Gets the log of DPrintf messages\\nParams: connect to constant\\nOutput: Variant containing a string "
               "with the DPrintf message log\\n";
    }

private:
    static MgErr CopyText(LStrOutput* mirror, void* arg) {
        if (!mirror) return kMgErrMemFull;
        return DSCopyHandle(static_cast<UHandle*>(arg), reinterpret_cast<UHandle>(mirror->Handle()));
    }
};

class DoHeapCheckAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant*, QxVariant**) override {
        MemHeapCheckAll();
        return kMgErrNone;
    }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override {
        return "Performs a MemCheckHeap()\\nParams: connect to constant\\nOutput: Ignore\\n";
    }
};

class ForceRecompileAllAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant*, QxVariant**) override {
        std::unique_ptr<TargetExecBehavior> behavior(new (std::nothrow) TargetExecBehavior);
        if (!behavior) return kMgErrMemFull;
        behavior->RecompileAll(0, 1);
        return kMgErrNone;
    }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override {
        return "simulates pressing Ctrl-Shift-Run to force all VIs in memory to be recompiled\\nIMPORTANT: Make sure "
               "the VI that calls this is marked as Run In UI!\\nParams: pop-up and choose create "
               "constant\\nOutput: ignore\\n";
    }
};

class SaveAllAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant*, QxVariant**) override {
        SaveAllVIsHook();
        return kMgErrNone;
    }
    InternalAction* Clone() const override { return CloneOf(*this); }
    const char* GetHelp() const override {
        return "simulates the 'Save All' menu item to save all VIs in memory\\nIMPORTANT: Make sure the VI that calls "
               "this is marked as Run In UI!\\nParams: pop-up and choose create constant\\nOutput: ignore\\n";
    }
};

// Registers every command in its order. Throws on failure.
void RegisterCommands(ActionsMap* map) {
    map->AddAction("Clear Mem Counters", ClearMemCountersAction());
    map->AddAction("Dump Mem Counters", DumpMemCountersAction());
    map->AddAction("Toggle DPrintfs", ToggleDPrintfsAction());
    map->AddAction("Toggle HeapPeek", ToggleHeapPeekAction());
    map->AddAction("Toggle Sanity Checking", ToggleSanityCheckingAction());
    map->AddAction("Print OLE Variants", PrintOLEVariantsAction());
    map->AddAction("Toggle Window Monitor", ToggleWindowMonitorAction());
    map->AddAction("Toggle File Debugging", ToggleFileDebuggingAction());
    map->AddAction("Print VIServer Info", PrintVIServerInfoAction());
    map->AddAction("Toggle Memory Debugging", ToggleMemoryDebuggingAction());
    map->AddAction("AZ Heap Check", AZHeapCheckAction());
    map->AddAction("Print DS Stats", PrintDSStatsAction());
    map->AddAction("Toggle NConnInfo", ToggleNConnInfoAction());
    map->AddAction("Toggle Mem Shadowing", ToggleMemShadowingAction());
    map->AddAction("SetDPrintfMirrorState", SetDPrintfMirrorStateAction());
    map->AddAction("GetDPrintfMirror", GetDPrintfMirrorAction());
    map->AddAction("DoHeapCheckAction", DoHeapCheckAction());
    map->AddAction("Help", HelpAction(map));
    map->AddAction("?", HelpAction(map));
    map->AddAction("ForceRecompileAll", ForceRecompileAllAction());
    map->AddAction("SaveAll", SaveAllAction());
}

} // namespace

// ---- The base and the null command ----------------------------------------------

const char* InternalAction::GetHelp() const {
    return "No help available for this command";
}

MgErr NullAction::Execute(const QxVariant*, QxVariant**) {
    return kMgErrNotSupported;
}

InternalAction* NullAction::Clone() const {
    return CloneOf(*this);
}

const char* NullAction::GetHelp() const {
    return "";
}

// ---- The help command -----------------------------------------------------------

HelpAction::HelpAction(ActionsMap* map) : mMap(map) {}

InternalAction* HelpAction::Clone() const {
    try {
        return new HelpAction(*this);
    } catch (...) {
        QXExcept e;
        QXExceptFromCurrent(e);
        return nullptr;
    }
}

const char* HelpAction::GetHelp() const {
    return "Prints out the list of commands\\nParams: connect to constant\\nOutput: Variant containing string with the "
           "help information\\n";
}

void HelpAction::WriteListing() {
    mSink.Printf("Command List:\\n");
    if (mMap) {
        for (ActionsMapEntry *e = mMap->begin(), *end = mMap->end(); e && e != end; ++e)
            mSink.Printf("%s\\n", e->name);
    }
    mSink.Printf("\\nFor help on an individual command, wire a");
    mSink.Printf(" string up to the 'Params' input containing");
    mSink.Printf(" the name of the command you want help on.\\n");
}

MgErr HelpAction::Execute(const QxVariant* params, QxVariant** out) {
    if (MgErr err = PrepareOut(params, out)) return err;
    LStrHandle name = nullptr;
    if (MgErr err = ReadParam(params, &name, StringTD())) {
        DSDisposeHandle(reinterpret_cast<UHandle>(name));
        return err;
    }
    mSink.Clear();
    mSink.SetEnabled(true);
    if (!name) {
        WriteListing();
    } else {
        constexpr int32 kNameMax = 255;
        const int32 n = (*name)->cnt;
        ActionsMapEntry* found = nullptr;
        if (mMap && n >= 0 && n < kNameMax) {
            char cname[kNameMax + 1];
            MoveBlock((*name)->str, cname, n);
            cname[n] = 0;
            found = mMap->Find(cname);
            if (found == mMap->end()) found = nullptr;
        }
        if (found) {
            mSink.Printf(found->action->GetHelp());
            mSink.Printf("\\n");
        } else {
            mSink.Printf("Command Not Found\\n");
            WriteListing();
        }
    }
    MgErr err = StoreText(*out, mSink.Handle());
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    return err;
}

// ---- The map --------------------------------------------------------------------

ActionsMap::ActionsMap() {
    mList = GenericListNew(0, kEntrySize);
    if (!mList) throw QXExcept(kMgErrMemFull, "Could not allocate ActionsMap list", kSiteFile, kListAllocLine);
}

ActionsMap::~ActionsMap() {
    ActionsMapEntry entry{};
    while (GenericListDelete(mList, &entry, kEntrySize, 0))
        delete entry.action;
    GenericListDispose(mList);
}

int32 ActionsMap::Count() const {
    return GenericListNElts(mList, kEntrySize);
}

ActionsMapEntry* ActionsMap::begin() {
    return static_cast<ActionsMapEntry*>(GenericListEltPtr(mList, kEntrySize, 0));
}

ActionsMapEntry* ActionsMap::end() {
    const int32 n = Count();
    if (n <= 0) return nullptr;
    auto* last = static_cast<ActionsMapEntry*>(GenericListEltPtr(mList, kEntrySize, n - 1));
    if (!last) {
        DWarn("Coding error in ActionsMap::end(). Must never return NULL");
        return nullptr;
    }
    return last + 1;
}

ActionsMapEntry* ActionsMap::Find(const char* name) {
    ActionsMapEntry* first = begin();
    ActionsMapEntry* stop = end();
    if (!name || !first || !stop) return stop;
    for (ActionsMapEntry* e = stop; e != first;) {
        --e;
        if (!CStrCaseCmp(e->name, name)) return e;
    }
    return stop;
}

InternalAction** ActionsMap::FindOrInsert(const char* name) {
    ActionsMapEntry* e = Find(name);
    if (e && e != end()) return &e->action;
    const ActionsMapEntry fresh{name, nullptr};
    // The list grows by one element at a time.
    if (MgErr err = GenericListInsert(mList, &fresh, kEntrySize, 1, 0))
        throw QXExcept(err, "could not insert into list", kSiteFile, kInsertLine);
    return &begin()->action;
}

void ActionsMap::AddAction(const char* name, const InternalAction& prototype) {
    if (!name) {
        DWarn("Name is null");
        return;
    }
    std::unique_ptr<InternalAction> clone(prototype.Clone());
    // Every entry holds an action (invariant 1): a failed clone adds none.
    if (!clone) QX_THROW(kMgErrMemFull, "could not clone action");
    InternalAction** slot = FindOrInsert(name);
    if (*slot && *slot != clone.get()) delete *slot;
    *slot = clone.release();
}

// ---- Start, stop and runs -------------------------------------------------------

ActionsMap* InternalCommandsMap() {
    return gInternalCommands;
}

MgErr BuildInternalCommands() {
    if (gInternalCommands) return kMgErrNone;
    ActionsMap* map = nullptr;
    try {
        map = new ActionsMap;
        RegisterCommands(map);
    } catch (...) {
        delete map;
        QXExcept e;
        return QXExceptFromCurrent(e).GetError();
    }
    gInternalCommands = map;
    return kMgErrNone;
}

MgErr DisposeInternalCommands() {
    delete gInternalCommands;
    gInternalCommands = nullptr;
    return kMgErrNone;
}

void GetNamedAction(const char* name, InternalAction** holder) {
    if (!name || !holder) {
        DWarn("GetNamedAction. inName or inHolder is NULL");
        return;
    }
    InternalAction* next = nullptr;
    ActionsMapEntry* e = gInternalCommands ? gInternalCommands->Find(name) : nullptr;
    if (e && e != gInternalCommands->end())
        next = e->action->Clone();
    else
        next = new (std::nothrow) NullAction;
    if (*holder && *holder != next) delete *holder;
    *holder = next;
}

MgErr RunInternalCommand(const char* name, const QxVariant* params, QxVariant** out) {
    if (!name) return kMgErrArg;
    InternalAction* held = nullptr;
    GetNamedAction(name, &held);
    if (!held) return kMgErrMemFull;
    MgErr err = held->Execute(params, out);
    delete held;
    return err;
}

MgErr SimulateDebugKey(int32) {
    // A development environment would act on the key; this target has none.
    return kMgErrNone;
}

void SaveAllVIsHook() {}

MgErr TargetExecBehavior::RecompileAll(int32, int32) {
    return kMgErrNone;
}
