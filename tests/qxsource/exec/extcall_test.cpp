// Library calls through the protected frame, with functions of a real
// shared library (tests/support/fakes/extfunc.cpp) loaded by the engine's
// loader: a return, a fault, an unmasked zero divide, a changed unit, a
// thrown exception, a stack overflow and a switched element; the frame's
// control word and the reset after it; the parsing of library-call linker
// names.

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "mgsource/extcode/extcode.h"
#include "mgsource/text/fpu.h"
#include "platform/faultguard.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/exec/scriptnode.h"
#include "qxsource/exec/unitaccess.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

class ExtCallTest : public ExecTest {
protected:
    void SetUp() override {
        ExecTest::SetUp();
        std::filesystem::create_directories(mRoot->Host("C/kq-rt/system"));
        std::filesystem::copy_file(QX_FAKE_EXTFUNC, mRoot->Host("C/kq-rt/system/extfunc.dll"));
        ASSERT_EQ(LoadExternalLib("extfunc.dll", &mLib, nullptr), kMgErrNone);
        mVI = MakeVI("caller", {.entry = Code(QXT_Simple)});
        ASSERT_NE(mVI, nullptr);
        mCtx = CurExecContext();
        ASSERT_NE(mCtx, nullptr);
        mSaved = mCtx->current;
        mCtx->current = mVI->e1();
        mVI->e1()->ctx = mCtx;
        mVI->e1()->stage = 5;
    }
    void TearDown() override {
        if (mCtx) mCtx->current = mSaved;
        if (mLib) UnloadExternalLib(mLib);
        InitFPState();
        ExecTest::TearDown();
    }
    ExtFuncProc Fn(const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, mLib, &p), kMgErrNone) << name;
        return reinterpret_cast<ExtFuncProc>(p);
    }
    int32 Call(const char* name) {
        const int32 off = int32(reinterpret_cast<uInt8*>(mVI->e1()) - reinterpret_cast<uInt8*>(mVI->ds));
        return CallExternalFunction(Fn(name), mVI->ds, off);
    }
    pl::HMODULE mLib = nullptr;
    TestVI* mVI = nullptr;
    ExecContext* mCtx = nullptr;
    QE* mSaved = nullptr;
};

// Each way a call ends: the fake library's function and the frame's result.
struct Ending {
    const char* fn;
    int32 result;
};
constexpr Ending kEndings[] = {
    {"QxExtFake_Return", 0},    {"QxExtFake_Fault", kExtCallFaulted}, {"QxExtFake_DivZero", kExtCallFaulted},
    {"QxExtFake_ChangeFPU", 0}, {"QxExtFake_Throw", kExtCallFaulted}, {"QxExtFake_LeaveStack", 0},
};

TEST_F(ExtCallTest, FrameControlWordAndResetOnEveryPath) {
    for (const Ending& c : kEndings) {
        SCOPED_TRACE(c.fn);
        // Leave the unit in a state the frame must replace.
        uInt16 odd = 0x0F7F;
        asm volatile("fldcw %0" : : "m"(odd));
        mVI->data()->ranOn = 0;
        EXPECT_EQ(Call(c.fn), c.result);
        // Reset after the call whatever way it ended.
        EXPECT_EQ(FpGetControlWord(), kFpControlWord);
        EXPECT_EQ(mVI->e1()->stage, 5);
        EXPECT_EQ(mCtx->parked, nullptr);
    }
    // The control word the function saw: the five exceptions masked,
    // rounding to nearest, the rest of the caller's word.
    uInt16 odd = 0x0F7F;
    asm volatile("fldcw %0" : : "m"(odd));
    EXPECT_EQ(Call("QxExtFake_Return"), 0);
    EXPECT_EQ(mVI->data()->ranOn, 0x037F);
    EXPECT_EQ(ExtCallControlWord(0x0F40), 0x037D);
}

// A function that leaves a value on the register stack and a flag raised
// gets the unit reset after it as well: nothing left on the stack (a push
// then fills its top register without a fault), status word clear.
TEST_F(ExtCallTest, AnUnbalancedRegisterStackIsResetAfterTheCall) {
    EXPECT_EQ(Call("QxExtFake_LeaveStack"), 0);
    uInt16 sw = 0xFFFF, tags[14] = {};
    asm volatile("fnstsw %0" : "=m"(sw));
    EXPECT_EQ(sw, 0);
    asm volatile("fnstenv %0\n\tfldcw %0" : "=m"(tags)); // fnstenv masks exceptions: reload the word
    EXPECT_EQ(tags[4], 0xFFFF);                          // every register empty
    EXPECT_EQ(FpGetControlWord(), kFpControlWord);
}

// A function that recurses until the stack runs out ends like any other
// fault, on the calling thread and on a thread of its own; the next call
// works, and the process goes on.
TEST_F(ExtCallTest, StackOverflowInsideTheCallIsCaught) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        mVI->data()->ranOn = 0;
        EXPECT_EQ(Call("QxExtFake_Recurse"), kExtCallFaulted);
        EXPECT_EQ(mVI->data()->ranOn, 2);
        EXPECT_EQ(FpGetControlWord(), kFpControlWord);
        EXPECT_EQ(mVI->e1()->stage, 5);
        EXPECT_EQ(mCtx->parked, nullptr);
        EXPECT_EQ(Call("QxExtFake_Return"), 0);
    }
    // Another thread gets its own alternate stack on its first guarded call
    // and frees it when it ends; each of two threads overflows twice.
    struct Args {
        ExtFuncProc fn;
        QXDataSpaceHeader* ds;
    };
    Args args{Fn("QxExtFake_Recurse"), mVI->ds};
    ExtFuncProc ret = Fn("QxExtFake_Return");
    for (int t = 0; t < 2; ++t) {
        int sigs[2] = {0, 0};
        int after = -1;
        std::thread th([&] {
            for (int& sig : sigs)
                sig = pl::GuardedCall(
                    [](void* p) {
                        auto* a = static_cast<Args*>(p);
                        return int(a->fn(a->ds));
                    },
                    &args, nullptr);
            Args r{ret, args.ds};
            int result = 0;
            if (pl::GuardedCall([](void* p) { return int(static_cast<Args*>(p)->fn(static_cast<Args*>(p)->ds)); }, &r,
                                &result) == 0)
                after = result;
        });
        th.join();
        EXPECT_EQ(sigs[0], SIGSEGV);
        EXPECT_EQ(sigs[1], SIGSEGV);
        EXPECT_EQ(after, 7);
    }
}

// Guards nest on one thread: a fault is caught by the innermost one open,
// whichever kind (the library-call frame's own or pl::GuardedCall) holds
// it, and each one closed leaves the one around it in charge.
TEST_F(ExtCallTest, NestedGuardsCatchAtTheInnermost) {
    struct Nest {
        ExtFuncProc fault;
        QXDataSpaceHeader* ds;
        int32 off;
        int32 innerResult;
    };
    static Nest* sNest;
    const int32 off = int32(reinterpret_cast<uInt8*>(mVI->e1()) - reinterpret_cast<uInt8*>(mVI->ds));
    Nest nest{Fn("QxExtFake_Fault"), mVI->ds, off, -1};
    sNest = &nest;

    // A frame inside a guarded call: the frame catches its fault, then the
    // guarded call catches one of its own.
    int sig = pl::GuardedCall(
        [](void*) {
            sNest->innerResult = CallExternalFunction(sNest->fault, sNest->ds, sNest->off);
            EXPECT_TRUE(pl::InGuardedCall());
            return int(sNest->fault(sNest->ds));
        },
        nullptr, nullptr);
    EXPECT_EQ(sig, SIGSEGV);
    EXPECT_EQ(nest.innerResult, kExtCallFaulted);
    EXPECT_FALSE(pl::InGuardedCall());

    // A guarded call inside a frame: the call catches its fault, the frame's
    // function returns, then a second frame catches a fault of its own.
    static int sInnerSig;
    sInnerSig = 0;
    ExtFuncProc guardedInside = [](QXDataSpaceHeader* ds) -> int32 {
        sInnerSig =
            pl::GuardedCall([](void* p) { return int(sNest->fault(static_cast<QXDataSpaceHeader*>(p))); }, ds, nullptr);
        return 3;
    };
    EXPECT_EQ(CallExternalFunction(guardedInside, mVI->ds, off), 0);
    EXPECT_EQ(sInnerSig, SIGSEGV);
    EXPECT_EQ(Call("QxExtFake_Fault"), kExtCallFaulted);
    EXPECT_FALSE(pl::InGuardedCall());
    EXPECT_EQ(Call("QxExtFake_Return"), 0);
    EXPECT_EQ(mCtx->parked, nullptr);
    EXPECT_EQ(mVI->e1()->stage, 5);
}

// An exception thrown through a guarded call goes on to the caller with the
// guard closed behind it: a later fault is caught by the guards open then,
// never by the one the exception left.
TEST_F(ExtCallTest, AnExceptionThroughAGuardedCallClosesTheGuard) {
    bool caught = false;
    try {
        pl::GuardedCall([](void*) -> int { throw 5; }, nullptr, nullptr);
    } catch (int) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_FALSE(pl::InGuardedCall());
    EXPECT_EQ(Call("QxExtFake_Throw"), kExtCallFaulted);
    EXPECT_FALSE(pl::InGuardedCall());
    EXPECT_EQ(Call("QxExtFake_Fault"), kExtCallFaulted);
    EXPECT_FALSE(pl::InGuardedCall());
    EXPECT_EQ(Call("QxExtFake_Return"), 0);
}

// Outside any guard a fault still ends the process as before, also on a
// thread that has its alternate stack from an earlier guarded call.
TEST_F(ExtCallTest, AFaultOutsideTheGuardStillEndsTheProcess) {
    struct Args {
        ExtFuncProc fn;
        QXDataSpaceHeader* ds;
    };
    Args overflow{Fn("QxExtFake_Recurse"), mVI->ds};
    for (const char* name : {"QxExtFake_Fault", "QxExtFake_Recurse"}) {
        SCOPED_TRACE(name);
        ExtFuncProc fn = Fn(name);
        EXPECT_DEATH(
            {
                pl::GuardedCall(
                    [](void* p) {
                        auto* a = static_cast<Args*>(p);
                        return int(a->fn(a->ds));
                    },
                    &overflow, nullptr);
                fn(overflow.ds);
            },
            "");
    }
}

TEST_F(ExtCallTest, FrameParksTheElementDuringTheCall) {
    static QE* sParked;
    static uInt8 sStage;
    mVI->data()->hook = [](QE*) {
        ExecContext* c = CurExecContext();
        sParked = c->parked;
        sStage = c->parked ? c->parked->stage : 0;
    };
    EXPECT_EQ(Call("QxExtFake_Switch"), 0);
    EXPECT_EQ(sParked, mVI->e1());
    EXPECT_EQ(sStage, 255);
}

TEST_F(ExtCallTest, SwitchedElementIsRequeued) {
    static QE* sOther;
    sOther = mVI->elem(0);
    mVI->data()->hook = [](QE*) { CurExecContext()->current = sOther; };
    EXPECT_EQ(Call("QxExtFake_Switch"), 1);
    EXPECT_TRUE(QEQueuedOn(mCtx->prEQ, mVI->e1()));
    EXPECT_EQ(FpGetControlWord(), kFpControlWord);
    // Take it off again.
    ThMutexAcquire(mCtx->prEQ->lock);
    RemQUnprotected(mCtx->prEQ->runQ, mVI->e1());
    ThMutexRelease(mCtx->prEQ->lock);
}

// A thread without an execution context parks the element on the element's
// own context, or on none when it has none; either way the call returns as
// usual and leaves stage and context as they were.
TEST_F(ExtCallTest, AThreadWithoutAContextParksOnTheElementsOwn) {
    static ExecContext* sCtx;
    static QE* sParked;
    static uInt8 sStage;
    sCtx = mCtx;
    mVI->data()->hook = [](QE*) {
        sParked = sCtx->parked;
        sStage = sParked ? sParked->stage : 0;
    };
    const int32 off = int32(reinterpret_cast<uInt8*>(mVI->e1()) - reinterpret_cast<uInt8*>(mVI->ds));
    ExtFuncProc fn = Fn("QxExtFake_Switch");
    for (const bool ownContext : {true, false}) {
        SCOPED_TRACE(ownContext);
        sParked = nullptr;
        sStage = 0;
        mVI->e1()->ctx = ownContext ? mCtx : nullptr;
        int32 result = -1;
        std::thread th([&] { result = CallExternalFunction(fn, mVI->ds, off); });
        th.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sParked, ownContext ? mVI->e1() : nullptr);
        EXPECT_EQ(sStage, ownContext ? 255 : 0);
        EXPECT_EQ(mCtx->parked, nullptr);
        EXPECT_EQ(mVI->e1()->stage, 5);
    }
    mVI->e1()->ctx = mCtx;
}

// The calls the usual path leaves to the full frame (a thread without a
// context; catching off) end as the usual ones do: the same results, the
// unit reset, stage and parked element back.
TEST_F(ExtCallTest, TheFullFrameEndsEveryCallAsTheUsualPathDoes) {
    const int32 off = int32(reinterpret_cast<uInt8*>(mVI->e1()) - reinterpret_cast<uInt8*>(mVI->ds));
    for (const Ending& c : kEndings) {
        SCOPED_TRACE(c.fn);
        ExtFuncProc fn = Fn(c.fn);
        int32 result = -1;
        uInt16 cw = 0, sw = 0xFFFF;
        std::thread th([&] {
            uInt16 odd = 0x0F7F;
            asm volatile("fldcw %0" : : "m"(odd));
            result = CallExternalFunction(fn, mVI->ds, off);
            cw = FpGetControlWord();
            asm volatile("fnstsw %0" : "=m"(sw));
        });
        th.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(cw, kFpControlWord);
        EXPECT_EQ(sw, 0);
        EXPECT_EQ(mVI->e1()->stage, 5);
        EXPECT_EQ(mCtx->parked, nullptr);
    }
    // Catching on (the usual path) and off (the full frame): the function
    // runs under a guard exactly when catching is on, the element parked.
    static QE* sParked;
    static bool sGuarded;
    mVI->data()->hook = [](QE*) {
        sParked = CurExecContext()->parked;
        sGuarded = pl::InGuardedCall();
    };
    for (const bool catching : {true, false}) {
        SCOPED_TRACE(catching);
        sParked = nullptr;
        sGuarded = !catching;
        ExtCallSetCatching(catching);
        const int32 result = Call("QxExtFake_Switch");
        ExtCallSetCatching(true);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sGuarded, catching);
        EXPECT_EQ(sParked, mVI->e1());
        EXPECT_EQ(mVI->e1()->stage, 5);
        EXPECT_EQ(mCtx->parked, nullptr);
    }
}

// An abort callback the outside code registers for the element ends with
// the call, on the usual path (the calling thread) and in the full frame (a
// thread without a context).
TEST_F(ExtCallTest, TheElementsAbortCallbackEndsWithTheCall) {
    static ExecContext* sCtx;
    static MgErr sSet;
    sCtx = mCtx;
    static const CleanupProc kCallback = [](int32) -> int32 { return 0; };
    mVI->data()->hook = [](QE*) { sSet = SetQEAbortCallback(sCtx->parked, kCallback, 9); };
    // The data space's table: {proc, datum} per element index.
    auto entryProc = [&] {
        auto* table = static_cast<void* const*>(DSB(mVI->ds)->abortCallbacks);
        return table ? table[2 * mVI->e1()->index] : nullptr;
    };
    const int32 off = int32(reinterpret_cast<uInt8*>(mVI->e1()) - reinterpret_cast<uInt8*>(mVI->ds));
    ExtFuncProc fn = Fn("QxExtFake_Switch");
    for (const bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread);
        sSet = -1;
        int32 result = -1;
        if (ownThread) {
            std::thread th([&] { result = CallExternalFunction(fn, mVI->ds, off); });
            th.join();
        } else {
            result = CallExternalFunction(fn, mVI->ds, off);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sSet, kMgErrNone);
        EXPECT_EQ(entryProc(), nullptr);
        EXPECT_EQ(mVI->e1()->stage, 5);
    }
}

TEST_F(ExtCallTest, BadFrameArguments) {
    EXPECT_EQ(CallExternalFunction(nullptr, mVI->ds, 152), kExtCallFaulted);
    EXPECT_EQ(CallExternalFunction(Fn("QxExtFake_Return"), mVI->ds, -4), kExtCallFaulted);
    EXPECT_EQ(CallExternalFunction(Fn("QxExtFake_Return"), mVI->ds, kTSize), kExtCallFaulted);
}

TEST_F(ExtCallTest, TheRunningElementOfAnotherDataSpaceIsAccepted) {
    // A VI run by a caller's element (a call by reference runs the target's
    // code on the proxy caller's element): the offset from the target's data
    // space names an element outside it, the one the context runs.
    TestVI* target = MakeVI("target", {.entry = Code(QXT_Simple)});
    ASSERT_NE(target, nullptr);
    static QE* sParked;
    sParked = nullptr;
    target->data()->hook = [](QE*) { sParked = CurExecContext()->parked; };
    const int32 off = int32(reinterpret_cast<uInt8*>(mVI->e1()) - reinterpret_cast<uInt8*>(target->ds));
    EXPECT_EQ(CallExternalFunction(Fn("QxExtFake_Switch"), target->ds, off), 0);
    EXPECT_EQ(sParked, mVI->e1());
    EXPECT_EQ(mVI->e1()->stage, 5);
    EXPECT_EQ(mCtx->parked, nullptr);
    // An element outside the data space that the context does not run is
    // still refused.
    mCtx->current = mVI->elem(0);
    EXPECT_EQ(CallExternalFunction(Fn("QxExtFake_Return"), target->ds, off), kExtCallFaulted);
    mCtx->current = mVI->e1();
}

std::string P(const uChar* p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}
std::string C(const uChar* p) {
    return reinterpret_cast<const char*>(p + 1);
}

TEST(ExtFuncLinkerName, Split) {
    struct Case {
        const char* name;
        const char* lib;
        const char* fn;
        char kind;
        int32 result;
        int32 warnings;
    } cases[] = {
        {"mylib:func0C", "mylib", "func", 'C', 0, 0},
        {"mylib:func0E", "mylib.dll", "func", 'C', 1, 0},
        {"lib.so:f00F", "lib.dll", "f0", 'D', 1, 0},
        {"mylib:f0C", "mylib", "f", 'C', 0, 1},  // colon within the last 4
        {"mylib:0C", "mylib", "", 'C', 0, 1},    // the function part would be negative
        {"nocolonC", "nocolonC", "", 'C', 0, 1}, // no colon at all
        {"a:C", "a", "", 'C', 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uChar name[256], lib[256], fn[256];
        std::memset(lib, 0xAA, sizeof lib);
        std::memset(fn, 0xAA, sizeof fn);
        name[0] = uChar(std::strlen(c.name));
        std::memcpy(name + 1, c.name, name[0]);
        uChar kind = 0;
        ReportCapture reports;
        EXPECT_EQ(SplitExtFuncLinkerName(name, lib, fn, &kind), c.result);
        EXPECT_EQ(P(lib), c.lib);
        EXPECT_EQ(C(lib), c.lib);
        EXPECT_EQ(P(fn), c.fn);
        EXPECT_EQ(C(fn), c.fn);
        EXPECT_EQ(kind, uChar(c.kind));
        EXPECT_EQ(reports.Count("extfunc linker name is incorrect"), c.warnings);
    }
}

TEST(ExtFuncLinkerName, FixExtension) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"lib.so", "lib.dll"},
        {"lib.dat", "lib.dat"},
        {"lib", "lib.dll"},
        {"A.DLL", "A.dll"},
        {"x.Framework", "x.dll"},
        {"x.shlb", "x.dll"},
        {"x.sl", "x.dll"},
        {"x.*", "x.dll"},
        {"dir.v2/lib", "dir.v2/lib"},
        {std::string(251, 'n'), std::string(251, 'n') + ".dll"},
        {std::string(252, 'n'), std::string(252, 'n')}, // would pass 255: unchanged
        {std::string(250, 'n') + ".so", std::string(250, 'n') + ".dll"},
        {std::string(252, 'n') + ".so", std::string(252, 'n') + ".so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        uChar lib[256];
        lib[0] = uChar(c.in.size());
        std::memcpy(lib + 1, c.in.data(), c.in.size());
        EXPECT_EQ(FixLibraryExtension(lib), 0);
        EXPECT_EQ(P(lib), c.out);
    }
}

TEST(TransactBuffer, MadeZeroedAndFreed) {
    ASSERT_EQ(TransactBufferInit(true), kMgErrNone);
    auto* b = static_cast<uInt8*>(TransactBuffer());
    ASSERT_NE(b, nullptr);
    for (int32 i = 0; i < kTransactBufferSize; ++i)
        ASSERT_EQ(b[i], 0);
    EXPECT_EQ(TransactBufferInit(true), kMgErrNone);
    EXPECT_EQ(TransactBuffer(), b);
    EXPECT_EQ(TransactBufferInit(false), kMgErrNone);
    EXPECT_EQ(TransactBuffer(), nullptr);
    EXPECT_EQ(TreeInit() + TreeNoteVICreated(nullptr) + TreeNoteVIRemoved(nullptr) + TreeNoteVIsPurged(), 0);
}

TEST(ExecCallbacks2, RoutinesSitInTheirTableSlots) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    EXPECT_EQ(GenCodeRoutineAt(436), GenCodeProcOf(&UnitAccess));
    EXPECT_EQ(GenCodeRoutineAt(604), GenCodeProcOf(&ScriptNodeExec));
    EXPECT_EQ(GenCodeRoutineAt(605), GenCodeProcOf(&ScriptServerCleanup));
    EXPECT_EQ(GenCodeRoutineAt(606), GenCodeProcOf(&ScriptServerInitNew));
    EXPECT_EQ(GenCodeRoutineAt(702), GenCodeProcOf(&CallExternalFunction));
    EXPECT_EQ(GenCodeRoutineAt(768), GenCodeProcOf(&TimedLoopWait));
    EXPECT_EQ(GenCodeRoutineAt(769), GenCodeProcOf(&TimedLoopSource));
    EXPECT_EQ(GenCodeRoutineAt(770), GenCodeProcOf(&TimedLoopActivate));
    EXPECT_EQ(GenCodeRoutineAt(771), GenCodeProcOf(&TimedLoopDeactivate));
    InitGenCode(0);
}

} // namespace
} // namespace qxtest
