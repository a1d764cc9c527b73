// GPIB transfers through the board states against the fake driver
// (tests/support/fakes/gpib.cpp) and its instrument model, installed in a
// temporary target root: termination modes against what the instrument
// received, "*IDN?" answered, counts the driver over-reports, stepped
// transfers, the fall-back from asynchronous transfers, and the device
// descriptor cache.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/win32.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/dio/gpibdrv.h"
#include "qxsource/dio/gpibio.h"
#include "qxsource/dio/gpibsupp.h"
#include "tests/support/target_root.h"

namespace {

constexpr const char kIdn[] = "QX,MODEL-7,0042,1.0";

std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string("<null>");
}

class GpibIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        std::filesystem::copy_file(QX_FAKE_GPIB, mRoot.Host("C/kq-rt/system/GPIB-32.DLL"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(QX_FAKE_INSTRMODEL, mRoot.Host("C/kq-rt/system/qxinstr.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ExtCodeInit();
        ASSERT_EQ(GPIBInit(), kMgErrNone);
        // Loads the driver, which loads the model.
        ASSERT_NE(GpibResolve("ibfindA"), nullptr);
        auto reset = Control<void (*)()>("qxinstr.dll", "QxInstr_Reset");
        ASSERT_NE(reset, nullptr);
        reset();
        Driver<void (*)()>("QxGpibFake_Reset")();
        for (int32 pad = 1; pad <= 17; ++pad)
            ASSERT_EQ(Control<int32 (*)(int32, int32, const char*)>("qxinstr.dll", "QxInstr_Add")(0, pad, kIdn), 0);
    }
    void TearDown() override {
        DSDisposeHandle(reinterpret_cast<UHandle>(mStr));
        DSDisposeHandle(mBools);
        EXPECT_EQ(GPIBCleanup(), kMgErrNone);
        GpibDriverRelease();
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    template <typename Fn> Fn Control(const char* lib, const char* name) {
        pl::HMODULE m = LoadLibraryA(lib);
        if (!m) return nullptr;
        void* p = GetProcAddress(m, name);
        FreeLibrary(m);
        return reinterpret_cast<Fn>(p);
    }
    template <typename Fn> Fn Driver(const char* name) { return Control<Fn>("GPIB-32.DLL", name); }
    void Switch(const char* name, int32 value) {
        Driver<void (*)(const char*, int32)>("QxGpibFake_SetSwitch")(name, value);
    }
    std::string LastWrite(int32 pad) {
        char buf[64] = {};
        Control<int32 (*)(int32, int32, char*, int32)>("qxinstr.dll", "QxInstr_LastWrite")(0, pad, buf, 64);
        return buf;
    }
    LStrHandle* Str(const std::string& s) {
        EXPECT_EQ(LStrFromPtr(&mStr, int32(s.size()), s.data()), kMgErrNone);
        return &mStr;
    }

    qxtest::TempTargetRoot mRoot;
    LStrHandle mStr = nullptr;
    UHandle mBools = nullptr;
};

TEST_F(GpibIOTest, WriteModesAppendTheirTerminatorAndLeaveTheStringAlone) {
    const char* sent[] = {"*IDN?", "*IDN?\r", "*IDN?\n", "*IDN?\r\n", "*IDN?\r", "*IDN?\n", "*IDN?\r\n", "*IDN?"};
    for (int32 mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE(mode);
        GPIBStatus s{};
        ASSERT_EQ(GpibWrite(0, 5, Str("*IDN?"), -1, mode, &mBools, &s), kMgErrNone);
        EXPECT_EQ(s.error, 0);
        EXPECT_EQ(s.pending, 0);
        EXPECT_TRUE(s.status & kGpibStCmpl);
        EXPECT_EQ(LastWrite(5), sent[mode]);
        EXPECT_EQ(Text(mStr), "*IDN?");
        ASSERT_NE(mBools, nullptr);
        EXPECT_EQ((*mBools)[4 + 8], 1); // the complete bit as a Boolean
    }
}

TEST_F(GpibIOTest, IdentityQueryAndReadsCutToWhatArrived) {
    GPIBStatus s{};
    ASSERT_EQ(GpibWrite(0, 5, Str("*IDN?"), -1, 2, &mBools, &s), kMgErrNone);
    LStrHandle answer = nullptr;
    ASSERT_EQ(GpibRead(0, 5, &answer, -1, 2, 100, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(Text(answer), std::string(kIdn) + "\n");
    // Nothing more to say: the read fails with no bytes and no string.
    ASSERT_EQ(GpibRead(0, 5, &answer, -1, 2, 100, &mBools, &s), kMgErrNone);
    EXPECT_TRUE(s.status & kGpibStErr);
    EXPECT_EQ(answer, nullptr);
    // A driver that reports more than the room it was given: the string
    // holds the room, never more, and the read is an error.
    Switch("countExtra", 7);
    ASSERT_EQ(GpibWrite(0, 5, Str("*IDN?"), -1, 2, &mBools, &s), kMgErrNone);
    ASSERT_EQ(GpibRead(0, 5, &answer, -1, 2, 4, &mBools, &s), kMgErrNone);
    EXPECT_EQ(Text(answer), "QX,M");
    EXPECT_TRUE(s.status & kGpibStErr);
    EXPECT_NE(s.error, 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(answer));
}

TEST_F(GpibIOTest, BoardsThatCannotBeOpenedReportTheErrorBitAlone) {
    for (int32 board : {123, 4}) {
        GPIBStatus s{};
        ASSERT_EQ(GpibWrite(board, 5, Str("*IDN?"), -1, 0, &mBools, &s), kMgErrNone);
        EXPECT_EQ(uInt16(s.status), 0x8000u);
        EXPECT_EQ(s.error, 0);
    }
}

TEST_F(GpibIOTest, SeventeenthDeviceTakesOverTheLeastRecentlyUsed) {
    GPIBStatus s{};
    for (int32 pad = 1; pad <= 16; ++pad)
        ASSERT_EQ(GpibWrite(0, pad, Str("a"), -1, 0, &mBools, &s), kMgErrNone);
    // Address 1 used again: 2 is now the least recently used.
    ASSERT_EQ(GpibWrite(0, 1, Str("b"), -1, 0, &mBools, &s), kMgErrNone);
    GPIBBoardState* st = GpibBoardStateGet(0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->slotsUsed, 16);
    int32 descOf2 = -1;
    for (const GPIBDeviceSlot& slot : st->slots)
        if (slot.addr == 2) descOf2 = slot.desc;
    ASSERT_GE(descOf2, 0);
    ASSERT_EQ(GpibWrite(0, 17, Str("seventeen"), -1, 0, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(LastWrite(17), "seventeen");
    EXPECT_EQ(st->slotsUsed, 16);
    bool found = false;
    for (const GPIBDeviceSlot& slot : st->slots) {
        EXPECT_NE(slot.addr, 2);
        if (slot.addr == 17) {
            found = true;
            EXPECT_EQ(slot.desc, descOf2);
        }
    }
    EXPECT_TRUE(found);
    GpibBoardStatePut(st);
    // Closing a device frees its slot.
    EXPECT_EQ(GPIBCloseDevOrUnit(0, 17), kMgErrNone);
}

TEST_F(GpibIOTest, SteppedTransfers) {
    // The driver cannot do asynchronous transfers: the start falls back to a
    // synchronous one and later starts do not try again.
    Switch("noAsync", 1);
    GPIBStatus s{};
    s.step = 1;
    ASSERT_EQ(GpibWrite(0, 5, Str("*IDN?"), -1, 2, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(LastWrite(5), "*IDN?\n");
    GPIBBoardState* st = GpibBoardStateGet(0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->asyncAvailable, 0);
    st->asyncAvailable = 1;
    GpibBoardStatePut(st);
    // A read that does not finish before its deadline is stopped with the
    // time-out bit and keeps the bytes that came.
    Switch("noAsync", 0);
    Switch("asyncPolls", 1000000);
    LStrHandle answer = nullptr;
    s = GPIBStatus{};
    s.step = 1;
    ASSERT_EQ(GpibRead(0, 5, &answer, 5, 2, 100, &mBools, &s), kMgErrNone);
    ASSERT_EQ(s.pending, 1);
    EXPECT_NE(s.deadline, 0);
    s.step = 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int32 i = 0; i < 1000000 && s.pending && std::chrono::steady_clock::now() < end; ++i)
        ASSERT_EQ(GpibRead(0, 5, &answer, 5, 2, 100, &mBools, &s), kMgErrNone);
    ASSERT_EQ(s.pending, 0);
    EXPECT_TRUE(s.status & kGpibStTimo);
    EXPECT_EQ(Text(answer), std::string(kIdn) + "\n");
    DSDisposeHandle(reinterpret_cast<UHandle>(answer));
}

UHandle List(std::initializer_list<int16> items) {
    UHandle h = DSNewHandle(4 + 2 * int32(items.size()));
    const int32 n = int32(items.size());
    std::memcpy(*h, &n, 4);
    int32 i = 0;
    for (int16 v : items)
        std::memcpy(*h + 4 + 2 * i++, &v, 2);
    return h;
}

std::vector<int16> Items(UHandle h) {
    std::vector<int16> out;
    if (!h) return out;
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    for (int32 i = 0; i < n; ++i) {
        int16 v;
        std::memcpy(&v, *h + 4 + 2 * i, 2);
        out.push_back(v);
    }
    return out;
}

// List routines get their addresses with the end marker, which the caller's
// list does not keep; results are sized to the room the driver was told of.
TEST_F(GpibIOTest, IEEE4882ListRoutines) {
    GPIBStatus s{};
    s.addrList = List({3, 5, 20, 6});
    s.count = 10;
    ASSERT_EQ(GpibIEEE4882Call(0, kGpib4882FindLstn, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(Items(s.resultList), (std::vector<int16>{3, 5, 6}));
    EXPECT_EQ(Items(s.addrList), (std::vector<int16>{3, 5, 20, 6}));
    EXPECT_EQ(DSGetHandleSize(s.addrList), 4 + 2 * 4);
    // Serial polls of every listed device: one result each.
    DSDisposeHandle(s.addrList);
    s.addrList = List({5, 6});
    ASSERT_EQ(GpibIEEE4882Call(0, kGpib4882AllSpoll, &mBools, &s), kMgErrNone);
    EXPECT_EQ(Items(s.resultList).size(), 2u);
    // A driver that reports more than it had room for: an error, and the
    // list holds only the room.
    Switch("countExtra", 5);
    DSDisposeHandle(s.addrList);
    s.addrList = List({3, 5, 6, 7});
    s.count = 4;
    ASSERT_EQ(GpibIEEE4882Call(0, kGpib4882FindLstn, &mBools, &s), kMgErrNone);
    EXPECT_TRUE(s.status & kGpibStErr);
    EXPECT_NE(s.error, 0);
    EXPECT_EQ(Items(s.resultList).size(), 4u);
    Switch("countExtra", 0);
    // Received data likewise.
    GPIBStatus w{};
    ASSERT_EQ(GpibWrite(0, 5, Str("*IDN?"), -1, 2, &mBools, &w), kMgErrNone);
    s.address = 5;
    s.count = 6;
    s.mode = 0x100;
    ASSERT_EQ(GpibIEEE4882Call(0, kGpib4882Receive, &mBools, &s), kMgErrNone);
    EXPECT_EQ(Text(s.data), "QX,MOD");
    EXPECT_EQ(s.count, 6);
    // Codes without a routine do nothing.
    ASSERT_EQ(GpibIEEE4882Call(0, 35, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.status, 0);
    DSDisposeHandle(s.addrList);
    DSDisposeHandle(s.resultList);
    DSDisposeHandle(reinterpret_cast<UHandle>(s.data));
}

TEST_F(GpibIOTest, ServiceRequestWaitTriggerAndPoll) {
    GPIBStatus s{};
    s.step = 1;
    ASSERT_EQ(GpibWaitSRQ(0, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.pending, 1);
    EXPECT_NE(s.deadline, 0);
    s.step = 2;
    ASSERT_EQ(GpibWaitSRQ(0, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.pending, 1);
    Control<void (*)(int32, int32, int32)>("qxinstr.dll", "QxInstr_SetServiceRequest")(0, 5, 1);
    ASSERT_EQ(GpibWaitSRQ(0, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.pending, 0);
    EXPECT_EQ(s.resultValue, 1);
    EXPECT_EQ(s.error, 0);
    // An abandoned wait ends.
    s.step = 3;
    s.pending = 1;
    ASSERT_EQ(GpibWaitSRQ(0, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.pending, 0);
    s = GPIBStatus{};
    ASSERT_EQ(GpibTrigger(0, 5, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    EXPECT_EQ(Control<int32 (*)(int32, int32, const char*)>("qxinstr.dll", "QxInstr_Get")(0, 5, "triggers"), 1);
    int16 poll = -1;
    ASSERT_EQ(GpibSerialPoll(0, 5, &poll, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    EXPECT_TRUE(poll & 0x40);
    ASSERT_EQ(GpibClear(0, 5, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
}

// A wait for a device's service request is satisfied once the device asks
// and reports its poll byte; a wait for what never comes ends at its
// deadline with the time-out bit.
TEST_F(GpibIOTest, WaitsForStatusConditions) {
    UHandle mask = nullptr;
    ASSERT_EQ(GpibStatusToBooleans(0x0800 | kGpibStTimo, &mask), kMgErrNone);
    GPIBStatus s{};
    s.step = 1;
    int16 poll = 0;
    ASSERT_EQ(GpibWait(0, 5, &poll, 5, mask, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.pending, 1);
    EXPECT_EQ(uInt16(s.waitMask), 0x4800u);
    s.step = 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int32 i = 0; i < 1000000 && s.pending && std::chrono::steady_clock::now() < end; ++i)
        ASSERT_EQ(GpibWait(0, 5, &poll, 5, mask, &mBools, &s), kMgErrNone);
    ASSERT_EQ(s.pending, 0);
    EXPECT_TRUE(s.status & kGpibStTimo);
    Control<void (*)(int32, int32, int32)>("qxinstr.dll", "QxInstr_SetServiceRequest")(0, 5, 1);
    s = GPIBStatus{};
    s.step = 1;
    ASSERT_EQ(GpibWait(0, 5, &poll, -1, mask, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.pending, 0);
    EXPECT_TRUE(s.status & 0x0800);
    EXPECT_TRUE(poll & 0x40);
    DSDisposeHandle(mask);
    // Initialisation as system controller with REN, repeat addressing off.
    s = GPIBStatus{};
    ASSERT_EQ(GpibInitialize(0, -1, 1 | 2, &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    GPIBBoardState* st = GpibBoardStateGet(0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->sysController, 1);
    EXPECT_EQ(st->cleared, 1);
    EXPECT_EQ(st->renWithIfc, 1);
    EXPECT_EQ(st->repeat, 0);
    GpibBoardStatePut(st);
}

} // namespace

namespace {

// The board's status as it is now: a device asking for service shows as the
// board's service-request bit; a board that cannot be opened shows the
// error bit alone.
TEST_F(GpibIOTest, BoardStatusShowsWhatIsPendingNow) {
    GPIBStatus s{};
    ASSERT_EQ(GpibStatus(0, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    EXPECT_TRUE(s.status & kGpibStCmpl);
    EXPECT_FALSE(s.status & 0x1000);
    Control<void (*)(int32, int32, int32)>("qxinstr.dll", "QxInstr_SetServiceRequest")(0, 5, 1);
    ASSERT_EQ(GpibStatus(0, &mBools, &s), kMgErrNone);
    EXPECT_TRUE(s.status & 0x1000);
    ASSERT_NE(mBools, nullptr);
    EXPECT_EQ((*mBools)[4 + 12], 1);
    s = GPIBStatus{};
    ASSERT_EQ(GpibStatus(4, &mBools, &s), kMgErrNone);
    EXPECT_EQ(uInt16(s.status), 0x8000u);
    EXPECT_EQ(s.error, 0);
}

// Board commands by their parsed index: bytes go out through the board,
// the controller flags follow "rsc" and "sic", "off" takes a device's slot
// or the board's descriptor, "rpp" answers one character, and indices the
// parser never gives are refused with 17 without touching the board.
TEST_F(GpibIOTest, BoardCommandsByParsedIndex) {
    auto commands = [&] {
        char buf[64] = {};
        const int32 n = Driver<int32 (*)(char*, int32)>("QxGpibFake_Commands")(buf, 64);
        return std::string(buf, size_t(n < 64 ? n : 64));
    };
    struct Parsed {
        int32 index = kGpibCmdNone, value = 0, length = 0, error = -1, board = -1;
        int16 address = -1;
        const uChar* bytes = nullptr;
    };
    // The command string through the parser, then the command, as compiled
    // code does: value and length in the block.
    auto run = [&](const std::string& text, GPIBStatus* s, LStrHandle* result = nullptr) {
        Parsed p;
        GpibParseCommand(*Str(text), &p.index, &p.address, &p.value, &p.bytes, &p.length, &p.error, &p.board);
        EXPECT_EQ(p.error, 0) << text;
        s->value = int16(p.value);
        s->count = p.length;
        return GpibMisc(p.board, p.index, p.address, p.bytes, result, &mBools, s);
    };
    GPIBStatus s{};
    ASSERT_EQ(run("cmd ?_\x25", &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    ASSERT_EQ(run("llo", &s), kMgErrNone);
    ASSERT_EQ(run("0:ppu", &s), kMgErrNone);
    EXPECT_EQ(commands(), "?_\x25\x11\x15");
    GPIBBoardState* st = GpibBoardStateGet(0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->cleared, 1); // the first command cleared the bus
    // Giving system control up leaves nothing to clear; taking it back
    // clears the bus before the next command.
    ASSERT_EQ(run("rsc 0", &s), kMgErrNone);
    EXPECT_EQ(st->sysController, 0);
    EXPECT_EQ(st->cleared, 1);
    ASSERT_EQ(run("rsc 1", &s), kMgErrNone);
    EXPECT_EQ(st->sysController, 1);
    EXPECT_EQ(st->cleared, 0);
    ASSERT_EQ(run("sic", &s), kMgErrNone);
    EXPECT_EQ(st->cleared, 1);
    // "loc" of a device opens its descriptor; "off" of it frees the slot.
    ASSERT_EQ(run("loc 5", &s), kMgErrNone);
    EXPECT_EQ(s.error, 0);
    auto slotOf = [&](int32 address) {
        for (const GPIBDeviceSlot& slot : st->slots)
            if (slot.desc >= 0 && slot.addr == address) return true;
        return false;
    };
    EXPECT_TRUE(slotOf(5));
    ASSERT_EQ(run("off 5", &s), kMgErrNone);
    EXPECT_FALSE(slotOf(5));
    LStrHandle polled = nullptr;
    ASSERT_EQ(run("rpp", &s, &polled), kMgErrNone);
    ASSERT_NE(polled, nullptr);
    EXPECT_EQ((*polled)->cnt, 1);
    DSDisposeHandle(reinterpret_cast<UHandle>(polled));
    ASSERT_EQ(run("off", &s), kMgErrNone);
    EXPECT_EQ(st->boardDesc, -1);
    GpibBoardStatePut(st);
    // Indices outside the table and bad arguments touch nothing.
    for (int32 index : {-1, int32(kGpibCmdNone), 99}) {
        s = GPIBStatus{};
        ASSERT_EQ(GpibMisc(0, index, -1, nullptr, nullptr, &mBools, &s), kMgErrNone);
        EXPECT_EQ(s.error, kGpibErrUnknownCmd);
        EXPECT_TRUE(s.status & kGpibStErr);
    }
    s = GPIBStatus{};
    s.count = 3;
    ASSERT_EQ(GpibMisc(0, kGpibCmdCmd, -1, nullptr, nullptr, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, kGpibErrCommand);
    ASSERT_EQ(GpibMisc(0, kGpibCmdPct, -1, nullptr, nullptr, &mBools, &s), kMgErrNone);
    EXPECT_EQ(s.error, kGpibErrCommand);
    EXPECT_EQ(commands(), "?_\x25\x11\x15");
    // A board that cannot be opened: the error bit alone.
    s = GPIBStatus{};
    ASSERT_EQ(GpibMisc(4, kGpibCmdSre, -1, nullptr, nullptr, &mBools, &s), kMgErrNone);
    EXPECT_EQ(uInt16(s.status), 0x8000u);
    EXPECT_EQ(s.error, 0);
}

} // namespace
