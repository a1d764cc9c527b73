// Tests of the internal debug commands: the map's start and stop as the VI
// Server calls them, every command with valid and invalid parameters, the
// help listing and per-command help, the memory counters, heap checks and
// debug-message mirror, the output conventions, commands that never write
// their parameters, and concurrent runs on their own clones.

#include "qxsource/vi/debugcmds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxdata/td.h"
#include "qxsource/typeddata/builtintd.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

// Every command, in registration order.
const char* const kCommands[] = {
    "Clear Mem Counters",
    "Dump Mem Counters",
    "Toggle DPrintfs",
    "Toggle HeapPeek",
    "Toggle Sanity Checking",
    "Print OLE Variants",
    "Toggle Window Monitor",
    "Toggle File Debugging",
    "Print VIServer Info",
    "Toggle Memory Debugging",
    "AZ Heap Check",
    "Print DS Stats",
    "Toggle NConnInfo",
    "Toggle Mem Shadowing",
    "SetDPrintfMirrorState",
    "GetDPrintfMirror",
    "DoHeapCheckAction",
    "Help",
    "?",
    "ForceRecompileAll",
    "SaveAll",
};
// With the 21 names above this is 21, and the loops that walk the list backwards start from index
// 20, "SaveAll".
constexpr size_t kCommandCount = std::size(kCommands);

// The formats' "\n" escapes write CR LF.
const char kTail[] = "\r\nFor help on an individual command, wire a string up to the 'Params' input containing the "
                     "name of the command you want help on.\r\n";

// Builds the expected listing from kCommands instead of storing it, so a command added there in
// registration order also changes what the help tests expect.
std::string Listing() {
    std::string s = "Command List:\r\n";
    // The test runs before the decrement, so the body sees 20 down to 0 and the unsigned index is
    // not used after it wraps.
    for (size_t i = kCommandCount; i-- > 0;)
        s += std::string(kCommands[i]) + "\r\n";
    return s + kTail;
}

// Variants holding a value, and what a variant holds.
struct Variant {
    // The wrapper owns this variant and destroys it in its destructor. Copying is deleted because
    // two wrappers over one pointer would destroy it twice.
    QxVariant* v = NewQxVariant();
    Variant() = default;
    explicit Variant(const std::string& text) { Set(text); }
    explicit Variant(int32 n) { EXPECT_EQ(v->SetContents(&n, BuiltinTD(kTDI32), false), kMgErrNone); }
    explicit Variant(float64 x) { EXPECT_EQ(v->SetContents(&x, BuiltinTD(kTDDBL), false), kMgErrNone); }
    ~Variant() { QxVariantDestroy(v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    // A separate void method because a fatal ASSERT returns from the function it is in, which a
    // constructor does not allow. The number constructors therefore use EXPECT.
    void Set(const std::string& text) {
        // A long string: its count, then its bytes.
        const int32 n = int32(text.size());
        // Four bytes for the count plus the characters, with no terminator: "Help" takes 8 bytes,
        // the count 4 and then the four letters.
        UHandle h = DSNewHandle(4 + n);
        ASSERT_NE(h, nullptr);
        std::memcpy(*h, &n, 4);
        std::memcpy(*h + 4, text.data(), text.size());
        LStrHandle s = reinterpret_cast<LStrHandle>(h);
        EXPECT_EQ(v->SetContents(&s, BuiltinTD(kBTDString), false), kMgErrNone);
        // The handle made here is released here, so later reads through Text depend on the variant
        // holding bytes of its own.
        DSDisposeHandle(h);
    }
};

// Turns each outcome into a string that can be compared. A missing variant or a failed conversion
// becomes a marker in angle brackets, so a wrong result shows up in the failure message instead of
// crashing the test.
std::string Text(const QxVariant* v) {
    if (!v) return "<none>";
    // Stays null if the conversion yields no handle, which is read below as an empty string.
    LStrHandle s = nullptr;
    if (v->GetContents(&s, BuiltinTD(kBTDString)) != kMgErrNone) return "<not a string>";
    std::string out = s ? std::string(reinterpret_cast<const char*>((*s)->str), size_t((*s)->cnt)) : "";
    // The handle filled in by GetContents belongs to the caller, so it is released once its bytes
    // are in the std::string.
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return out;
}

// A failed conversion is recorded as a test failure and execution goes on. If nothing was written,
// the result is -1.
int32 Int(const QxVariant* v) {
    int32 n = -1;
    EXPECT_EQ(v->GetContents(&n, BuiltinTD(kTDI32)), kMgErrNone);
    return n;
}

// Gives each test a freshly built command map, a debug mirror and a temporary target root, and
// takes them down again afterwards. The tests share mOut as the output slot for Run, so a command
// may find there the variant left by the run before it.
class DebugCommands : public ::testing::Test {
protected:
    // Memory, threads and variants are started before the command map is built. The ASSERTs stop
    // at the first failure, so a test body does not run on a half-started fixture.
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(InitQxVariants(), kMgErrNone);
        pl::SetTargetRoot(mRoot.Dir().c_str());
        // Makes the host directory behind C:\temp, the path that TMPDIR is given on the next line.
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        ASSERT_EQ(DbgInit(), kMgErrNone); // the mirror
        ASSERT_EQ(BuildInternalCommands(), kMgErrNone);
    }
    // Also runs after tests that have already called DbgExit or disposed of the map themselves, so
    // these calls must accept being repeated. The process-wide settings are put back last, so the
    // next test starts without this test's root or TMPDIR.
    void TearDown() override {
        QxVariantDestroy(mOut);
        EXPECT_EQ(DisposeInternalCommands(), kMgErrNone);
        DbgSetDebugging(false);
        DbgExit();
        DbgCloseLog();
        pl::SetEnvironmentVariableA("TMPDIR", nullptr);
        pl::SetTargetRoot(nullptr);
    }
    // Keeps whatever variant mOut already holds and passes its address. A test that must tell new
    // output from old destroys mOut and sets it to null first.
    MgErr Run(const char* name, const QxVariant* params = nullptr) { return RunInternalCommand(name, params, &mOut); }
    std::string MirrorText() {
        QxVariantDestroy(mOut);
        mOut = nullptr;
        EXPECT_EQ(Run("GetDPrintfMirror"), kMgErrNone);
        return Text(mOut);
    }
    qxtest::TempTargetRoot mRoot;
    QxVariant* mOut = nullptr;
    // TearDown does not release this. The test that fills it deletes it and sets it back to null.
    InternalAction* mHeld = nullptr;
};

TEST_F(DebugCommands, BuildRegistersEveryCommandAndDisposeFreesThem) {
    ActionsMap* map = InternalCommandsMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Count(), int32(kCommandCount));
    EXPECT_EQ(BuildInternalCommands(), kMgErrNone); // a second start keeps the map
    EXPECT_EQ(InternalCommandsMap(), map);
    // The list holds the names in the reverse of their registration order.
    size_t i = kCommandCount;
    // The entries lie side by side, so a plain pointer walk visits them. The first is compared
    // with kCommands[20], "SaveAll", and the last with kCommands[0].
    for (ActionsMapEntry* e = map->begin(); e != map->end(); ++e)
        EXPECT_STREQ(e->name, kCommands[--i]);
    EXPECT_EQ(DisposeInternalCommands(), kMgErrNone);
    EXPECT_EQ(InternalCommandsMap(), nullptr);
    EXPECT_EQ(Run("Help"), kMgErrNotSupported) << "no map: every name is unknown";
    EXPECT_EQ(mOut, nullptr);
    // Disposing when there is no map is not an error. TearDown relies on the same rule if the
    // rebuild below fails.
    EXPECT_EQ(DisposeInternalCommands(), kMgErrNone);
    ASSERT_EQ(BuildInternalCommands(), kMgErrNone);
}

TEST_F(DebugCommands, HelpListsEveryCommandLastRegisteredFirst) {
    // Names match without regard to case, and "?" gives the same listing as "Help". The output is
    // reset for each name so that an earlier listing cannot satisfy the comparison.
    for (const char* name : {"Help", "HELP", "help", "?"}) {
        QxVariantDestroy(mOut);
        mOut = nullptr;
        ASSERT_EQ(Run(name), kMgErrNone) << name;
        EXPECT_EQ(Text(mOut), Listing()) << name;
    }
    const std::string listing = Text(mOut);
    // Checks literal text at both ends of the listing, independently of the Listing helper, which
    // would otherwise hide a mistake in its own order or line ends.
    EXPECT_EQ(listing.find("Command List:\r\nSaveAll\r\n"), 0u);
    EXPECT_NE(listing.find("\nClear Mem Counters\r\n\r\nFor help"), std::string::npos);
    // An empty parameter variant gives the listing too.
    Variant empty;
    ASSERT_EQ(Run("Help", empty.v), kMgErrNone);
    EXPECT_EQ(Text(mOut), Listing());
}

TEST_F(DebugCommands, HelpOnEachCommandWritesItsHelpText) {
    // Looks up each command through Help's parameter, so a name missing from the map would answer
    // "Command Not Found" ahead of the listing.
    for (const char* name : kCommands) {
        Variant params{std::string(name)};
        ASSERT_EQ(Run("Help", params.v), kMgErrNone) << name;
        const std::string help = Text(mOut);
        EXPECT_EQ(help.find("Command Not Found"), std::string::npos) << name;
        EXPECT_GT(help.size(), 20u) << name;
        EXPECT_EQ(help.substr(help.size() - 4), "\r\n\r\n") << name << ": the text's own line end, then one more";
        // The pattern is the two characters backslash and n, that is, an escape left unconverted
        // in the help text.
        EXPECT_EQ(help.find("\\n"), std::string::npos) << name << ": escapes become line feeds";
    }
    // The name given as a parameter is also matched without regard to case.
    Variant dump{std::string("dump mem COUNTERS")};
    ASSERT_EQ(Run("Help", dump.v), kMgErrNone);
    EXPECT_EQ(
        Text(mOut),
        "reads the internal memory counters and places them into a variant for transport back to the calling "
        "VI. Params: connect to constant\r\nOutput: The variant consists of a cluster of 8 int32s:\r\n1) "
        "AZNewHandle Counter\r\n2) AZNewPointer Counter\r\n3) AZSetHandleSize Counter\r\n4) Calls to "
        "AZSetHandleSize that caused the buffer to move\r\n5) DSNewHandle Counter\r\n6) DSNewPointer Counter\r\n7) "
        "DSSetHandleSize Counter\r\n8) Calls to DSSetHandleSize that caused the buffer to move\r\n\r\n");
    Variant mirror{std::string("SetDPrintfMirrorState")};
    ASSERT_EQ(Run("Help", mirror.v), kMgErrNone);
    EXPECT_EQ(Text(mOut),
              "Enables, disables, or clears the DPrintf mirror\r\nParams: connect to integer\r\n0-Turn mirroring "
              "off\r\n1-Turn mirroring on\r\n2-Clear mirror\r\nOutput: ignore\r\n\r\n");
}

TEST_F(DebugCommands, HelpOnAnUnknownOrOverlongNameListsTheCommands) {
    // Lookup needs the whole name. "Help" with 251 spaces is 255 characters long and "Help" with
    // one space is 5, and neither is trimmed to the registered name.
    const std::string names[] = {"No Such Command", std::string(255, 'x'), std::string(254, 'x'),
                                 "Help" + std::string(251, ' '), "Help "};
    for (const std::string& name : names) {
        Variant params{name};
        ASSERT_EQ(Run("Help", params.v), kMgErrNone) << name.size();
        EXPECT_EQ(Text(mOut), "Command Not Found\r\n" + Listing()) << name.size();
    }
    // An empty string is no string: the listing alone.
    Variant empty{std::string()};
    ASSERT_EQ(Run("Help", empty.v), kMgErrNone);
    EXPECT_EQ(Text(mOut), Listing());
}

TEST_F(DebugCommands, HelpAnswersAParameterThatIsNotAString) {
    Variant number{int32(3)};
    const MgErr err = Run("Help", number.v);
    EXPECT_NE(err, kMgErrNone);
    EXPECT_EQ(err, kMgErrVariantNoConvert);
    // mOut was null before the run, so the command has already put a variant in the slot by the
    // time it finds that the parameter will not convert. Callers therefore own an empty variant
    // even after this error.
    EXPECT_TRUE(mOut->IsEmpty()) << "nothing written";
    EXPECT_EQ(Int(number.v), 3);
}

TEST_F(DebugCommands, UnknownAndNullNames) {
    // An unknown name, the empty string included, answers kMgErrNotSupported, while a null name
    // pointer answers kMgErrArg. An empty slot is left null and a given variant is left empty.
    EXPECT_EQ(Run("Clear Mem Counterz"), kMgErrNotSupported);
    EXPECT_EQ(mOut, nullptr) << "nothing written";
    EXPECT_EQ(RunInternalCommand(nullptr, nullptr, &mOut), kMgErrArg);
    Variant out;
    QxVariant* slot = out.v;
    EXPECT_EQ(RunInternalCommand("", nullptr, &slot), kMgErrNotSupported);
    EXPECT_TRUE(out.v->IsEmpty());
}

// Covers three kinds of slot: a null slot pointer and a slot holding the parameter variant itself
// are both refused with kMgErrArg, and a slot holding a separate variant keeps that variant and
// receives the value.
TEST_F(DebugCommands, CommandsWithAnOutputTestTheirOutputSlot) {
    Variant params{std::string("Help")};
    for (const char* name : {"Dump Mem Counters", "GetDPrintfMirror", "Help", "?"}) {
        EXPECT_EQ(RunInternalCommand(name, nullptr, nullptr), kMgErrArg) << name;
        // The parameter variant is never the output.
        QxVariant* same = params.v;
        EXPECT_EQ(RunInternalCommand(name, params.v, &same), kMgErrArg) << name;
        // The refusal must come before anything is written, since a command that wrote first would
        // have replaced "Help" in the caller's parameters.
        EXPECT_EQ(Text(params.v), "Help") << name;
        // A given output variant is written in place.
        Variant out;
        QxVariant* slot = out.v;
        EXPECT_EQ(RunInternalCommand(name, nullptr, &slot), kMgErrNone) << name;
        EXPECT_EQ(slot, out.v) << name;
        EXPECT_FALSE(out.v->IsEmpty()) << name;
    }
}

TEST_F(DebugCommands, ClearAndDumpMemCounters) {
    Variant out;
    QxVariant* slot = out.v;
    // Eight different values, so a field copied into the wrong place of the cluster shows up. The
    // AZ set fills the first four places and the DS set the last four.
    const MemCounters az = {1, 2, 3, 4}, ds = {5, 6, 7, 8};
    AZSetMemCounters(&az);
    DSSetMemCounters(&ds);
    Variant params{int32(77)};
    ASSERT_EQ(RunInternalCommand("Dump Mem Counters", params.v, &slot), kMgErrNone);
    const TD* td = out.v->GetTD();
    ASSERT_EQ(TDCode(td), kTDCluster);
    ASSERT_EQ(TDEltCount(td), 8);
    // Eight int32 fields of 4 bytes make 32 bytes, the size of the array below. These fatal checks
    // guard the raw copy that follows.
    ASSERT_EQ(DataSize(td), 32);
    int32 values[8] = {};
    std::memcpy(values, out.v->GetData(), sizeof values);
    // Counters as they stood when the command read them: the run itself
    // makes its clone with operator new, which counts as pointers.
    for (int32 i = 0; i < 8; ++i) {
        // Index 1 is the AZ pointer count, seeded with 2. It may have grown by the time it is
        // read, so only a lower bound is checked.
        if (i == 1)
            EXPECT_GE(values[i], i + 1) << i;
        else
            EXPECT_EQ(values[i], i + 1) << i;
    }
    EXPECT_EQ(Int(params.v), 77) << "the parameters are read-only";

    ASSERT_EQ(RunInternalCommand("Clear Mem Counters", params.v, &slot), kMgErrNone);
    MemCounters a{}, d{};
    AZGetMemCounters(&a);
    DSGetMemCounters(&d);
    // The clone is made before the command clears the counters, so its allocation does not show up
    // here.
    EXPECT_EQ(a.handlesAllocated + a.pointersAllocated + a.resizes + a.moves, 0);
    EXPECT_EQ(d.handlesAllocated + d.pointersAllocated + d.resizes + d.moves, 0);
    EXPECT_EQ(Int(params.v), 77);
    // The slot still holds the 32-byte cluster left by the dump.
    EXPECT_EQ(DataSize(out.v->GetTD()), 32) << "Clear writes no output";
}

TEST_F(DebugCommands, CommandsThatOnlyActAnswerZeroAndWriteNothing) {
    // Whatever parameters they are given, these commands neither read nor
    // write them and leave the output alone.
    const char* const names[] = {"Toggle DPrintfs",     "Toggle HeapPeek",         "Toggle Sanity Checking",
                                 "Print OLE Variants",  "Toggle Window Monitor",   "Toggle File Debugging",
                                 "Print VIServer Info", "Toggle Memory Debugging", "AZ Heap Check",
                                 "Print DS Stats",      "Toggle NConnInfo",        "Toggle Mem Shadowing",
                                 "DoHeapCheckAction",   "ForceRecompileAll",       "SaveAll",
                                 "Clear Mem Counters"};
    Variant text{std::string("some text")};
    Variant number{float64(2.5)};
    for (const char* name : names) {
        // Each command is run with no parameters, a string and a number, since it should ignore
        // all three.
        for (const QxVariant* params : std::initializer_list<const QxVariant*>{nullptr, text.v, number.v}) {
            // The 5 is a marker: a command that wrote to its output would replace it.
            Variant out{int32(5)};
            QxVariant* slot = out.v;
            EXPECT_EQ(RunInternalCommand(name, params, &slot), kMgErrNone) << name;
            EXPECT_EQ(Int(out.v), 5) << name;
            // With an empty slot the command must not create a variant either, so a caller has
            // nothing to release.
            QxVariant* none = nullptr;
            EXPECT_EQ(RunInternalCommand(name, params, &none), kMgErrNone) << name;
            EXPECT_EQ(none, nullptr) << name;
        }
        EXPECT_EQ(Text(text.v), "some text") << name;
    }
}

TEST_F(DebugCommands, HeapChecksLeaveMemoryCheckingAsItWas) {
    // The setting is read first instead of assumed, so the comparison holds whether checking was
    // on or off.
    const bool was = MemGetChecking();
    EXPECT_EQ(Run("DoHeapCheckAction"), kMgErrNone);
    EXPECT_EQ(Run("AZ Heap Check"), kMgErrNone);
    EXPECT_EQ(MemGetChecking(), was);
}

TEST_F(DebugCommands, MirrorStateAndTextRoundTrip) {
    // The steps run in order on one mirror, so each expected text includes what earlier steps
    // left. "on again" still shows the Off line written two runs of the command before it was last
    // cleared would have been lost, because only state 2 empties the text.
    struct Step {
        const char* what;
        int32 state;
        MgErr answer;
        const char* text; // the mirror's text afterwards
        bool enabled;
    } steps[] = {
        {"on", 1, kMgErrNone, "DPrintf Mirroring On\r\n", true},
        {"clear", 2, kMgErrNone, "", true},
        {"off", 0, kMgErrNone, "DPrintf Mirroring Off\r\n", false},
        {"on again", 1, kMgErrNone, "DPrintf Mirroring Off\r\nDPrintf Mirroring On\r\n", true},
        {"unknown 3", 3, kMgErrArg, "DPrintf Mirroring Off\r\nDPrintf Mirroring On\r\n", true},
        {"unknown -1", -1, kMgErrArg, "DPrintf Mirroring Off\r\nDPrintf Mirroring On\r\n", true},
    };
    // Debugging starts off, so finding it on after the steps shows that the command turned it on.
    DbgSetDebugging(false);
    for (const Step& s : steps) {
        Variant params{s.state};
        EXPECT_EQ(Run("SetDPrintfMirrorState", params.v), s.answer) << s.what;
        EXPECT_EQ(DbgGetMirror()->Enabled(), s.enabled) << s.what;
        // Reading the mirror does not empty it: the text read after "off" appears again in the
        // steps that follow.
        EXPECT_EQ(MirrorText(), s.text) << s.what;
        EXPECT_EQ(Int(params.v), s.state) << s.what;
    }
    EXPECT_TRUE(DbgGetDebugging()) << "turning mirroring on turns debugging on";
    // A number of another type is converted.
    Variant two{float64(2.0)};
    // The float64 2.0 converts to state 2, which clears the text and leaves mirroring on for the
    // message below.
    EXPECT_EQ(Run("SetDPrintfMirrorState", two.v), kMgErrNone);
    EXPECT_EQ(MirrorText(), "");
    // Debug messages reach the enabled mirror.
    DPrintf("mirrored %d", 7);
    // The format has no line end, yet the mirrored text ends in a bare line feed. The command's
    // own On and Off lines end in CR LF.
    EXPECT_EQ(MirrorText(), "mirrored 7\n");
    // No parameters: off.
    EXPECT_EQ(Run("SetDPrintfMirrorState"), kMgErrNone);
    EXPECT_FALSE(DbgGetMirror()->Enabled());
    // Switching off keeps the text already collected and adds the Off line to it.
    EXPECT_EQ(MirrorText(), "mirrored 7\nDPrintf Mirroring Off\r\n");
}

TEST_F(DebugCommands, MirrorStateRefusesAParameterThatIsNotANumber) {
    Variant on{int32(1)};
    ASSERT_EQ(Run("SetDPrintfMirrorState", on.v), kMgErrNone);
    // The string "0" would mean off if it were converted to a number, so mirroring still being on
    // shows that the conversion was refused and not taken as state 0.
    Variant text{std::string("0")};
    EXPECT_EQ(Run("SetDPrintfMirrorState", text.v), kMgErrVariantNoConvert);
    EXPECT_TRUE(DbgGetMirror()->Enabled()) << "mirroring stays on";
    EXPECT_EQ(MirrorText(), "DPrintf Mirroring On\r\n");
}

TEST_F(DebugCommands, WithoutAMirror) {
    DbgExit(); // drops the mirror
    ASSERT_EQ(DbgGetMirror(), nullptr);
    Variant on{int32(1)};
    // State 1 is normally valid, so this error comes from the missing mirror and not from the
    // parameter.
    EXPECT_EQ(Run("SetDPrintfMirrorState", on.v), kMgErrArg);
    EXPECT_EQ(Run("GetDPrintfMirror"), kMgErrMemFull);
}

TEST_F(DebugCommands, ConcurrentRunsUseTheirOwnClones) {
    constexpr int kThreads = 4, kRuns = 25;
    // One element per thread, sized before the threads start, so each thread writes only its own
    // string and no lock is needed. The results are checked on the main thread after the joins.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRuns; ++i) {
                QxVariant* out = nullptr;
                Variant params{std::string(t % 2 ? "?" : "SaveAll")};
                // Odd threads ask "Help" about "?", and even threads ask "?" about "SaveAll".
                // Every third run passes no parameters, so of 25 runs 9 expect the listing and 16
                // expect one command's help text.
                MgErr err = RunInternalCommand(t % 2 ? "Help" : "?", i % 3 ? params.v : nullptr, &out);
                const std::string text = Text(out);
                QxVariantDestroy(out);
                if (err) failures[t] = "error " + std::to_string(err);
                if (text.find("Command List:") == std::string::npos && text.find("Prints out") == std::string::npos &&
                    text.find("simulates the 'Save All'") == std::string::npos)
                    failures[t] = text;
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], "") << t;
}

// ---- The map and the holder -----------------------------------------------------

class Counted final : public InternalAction {
public:
    explicit Counted(int* alive) : mAlive(alive) { ++*mAlive; }
    // Clones are made through this constructor, so it must count up as well. A defaulted copy
    // would leave the count too low once the destructor counted it down.
    Counted(const Counted& o) : InternalAction(o), mAlive(o.mAlive) { ++*mAlive; }
    ~Counted() override { --*mAlive; }
    MgErr Execute(const QxVariant*, QxVariant**) override { return 42; }
    InternalAction* Clone() const override { return new Counted(*this); }

private:
    int* mAlive;
};

// A command whose clone always fails, as when memory runs out.
class Unclonable final : public InternalAction {
public:
    MgErr Execute(const QxVariant*, QxVariant**) override { return kMgErrNone; }
    InternalAction* Clone() const override { return nullptr; }
};

// Adding clones the prototype, and a null clone is raised as kMgErrMemFull. The count and the
// lookup show that no entry without an action is left behind.
TEST(ActionsMap, AFailedCloneRaisesAndAddsNoEntry) {
    ActionsMap map;
    map.AddAction("kept", NullAction());
    try {
        map.AddAction("lost", Unclonable());
        ADD_FAILURE() << "no exception";
    } catch (const QXExcept& e) {
        EXPECT_EQ(e.GetError(), kMgErrMemFull);
    }
    EXPECT_EQ(map.Count(), 1);
    EXPECT_EQ(map.Find("lost"), map.end());
    // Replacing fails the same way and keeps the action held before.
    InternalAction* before = map.Find("kept")->action;
    // "KEPT" matches "kept", so this call takes the replacing path. The unchanged pointer
    // afterwards shows that the old action is not given up until the new clone exists.
    EXPECT_THROW(map.AddAction("KEPT", Unclonable()), QXExcept);
    EXPECT_EQ(map.Find("kept")->action, before);
}

TEST(ActionsMap, AddFindReplaceAndOrder) {
    // Declared outside the block because the destructors of both the map's actions and the
    // prototype write to it when the block ends.
    int alive = 0;
    {
        ActionsMap map;
        EXPECT_EQ(map.begin(), nullptr);
        EXPECT_EQ(map.end(), nullptr);
        EXPECT_EQ(map.Find("a"), map.end());
        const Counted proto(&alive);
        map.AddAction("first", proto);
        map.AddAction("second", proto);
        // The prototype itself plus one clone for each of the two entries.
        EXPECT_EQ(alive, 3);
        {
            qxtest::ReportCapture reports;
            map.AddAction(nullptr, proto);
            // A null name is reported once and adds nothing, so the count stays at 2.
            EXPECT_EQ(reports.Count("Name is null", 2), 1);
        }
        EXPECT_EQ(map.Count(), 2);
        EXPECT_STREQ(map.begin()->name, "second");
        EXPECT_EQ(map.end() - map.begin(), 2);
        ActionsMapEntry* e = map.Find("FIRST");
        ASSERT_NE(e, map.end());
        EXPECT_STREQ(e->name, "first");
        // Kept only to compare addresses. The replacement below destroys the object, so it must
        // not be used through this pointer afterwards.
        InternalAction* old = e->action;
        map.AddAction("First", NullAction()); // replaces, destroying the old action
        EXPECT_EQ(map.Count(), 2);
        // The clone under "first" is gone, leaving the prototype and the clone under "second". The
        // entry keeps its first spelling, and its place is reused instead of a new one being
        // added.
        EXPECT_EQ(alive, 2);
        e = map.Find("first");
        EXPECT_NE(e->action, old);
        EXPECT_EQ(e->action->Execute(nullptr, nullptr), kMgErrNotSupported);
        EXPECT_STREQ(e->action->GetHelp(), "");
        // For a name already present, the result is the address of that entry's action pointer,
        // with no entry added.
        EXPECT_EQ(*map.FindOrInsert("second"), map.Find("second")->action);
        // A new name gets an entry at the front with a null action. The caller fills the returned
        // slot, and the map then owns the object put there.
        InternalAction** fresh = map.FindOrInsert("third");
        EXPECT_EQ(*fresh, nullptr);
        EXPECT_STREQ(map.begin()->name, "third");
        *fresh = new NullAction;
    }
    EXPECT_EQ(alive, 0) << "the map destroys what it owns";
    // Counted does not override GetHelp, so this is the base class text, whereas NullAction
    // answers with an empty string.
    EXPECT_STREQ(Counted(&alive).GetHelp(), "No help available for this command");
}

TEST_F(DebugCommands, GetNamedActionFillsAndReplacesTheHolder) {
    {
        qxtest::ReportCapture reports;
        GetNamedAction(nullptr, &mHeld);
        GetNamedAction("Help", nullptr);
        // Each of the two calls is reported, and the holder passed with the null name is left
        // untouched.
        EXPECT_EQ(reports.Count("GetNamedAction. inName or inHolder is NULL", 2), 2);
        EXPECT_EQ(mHeld, nullptr);
    }
    GetNamedAction("help", &mHeld);
    ASSERT_NE(mHeld, nullptr);
    EXPECT_NE(mHeld, InternalCommandsMap()->Find("Help")->action) << "a clone, not the registered object";
    EXPECT_EQ(std::string(mHeld->GetHelp()).find("Prints out the list"), 0u);
    // An unknown name does not leave the holder null: it receives an action whose Execute answers
    // kMgErrNotSupported, so a caller can run the result without a separate check for an unknown
    // name.
    GetNamedAction("nothing by this name", &mHeld); // the old one is destroyed (ASan checks)
    ASSERT_NE(mHeld, nullptr);
    EXPECT_EQ(mHeld->Execute(nullptr, nullptr), kMgErrNotSupported);
    InternalAction* clone = mHeld->Clone();
    EXPECT_EQ(clone->Execute(nullptr, nullptr), kMgErrNotSupported);
    delete clone;
    // The holder's action belongs to the caller, as does the clone deleted above.
    delete mHeld;
    mHeld = nullptr;
}

} // namespace
