// The fake VISA library (tests/support/fakes/visa.cpp), loaded as
// "VISA32.DLL" through the engine's loader beside the fake GPIB driver: a
// session and a GPIB device descriptor reach one instrument, and the
// resource kinds, find modes, jobs on the engine's test clock and lock keys
// behave as the VISA session manager will rely on.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/timemgr.h"
#include "qxsource/dio/gpibdrv.h"
#include "tests/support/target_root.h"

namespace {

using U32 = uInt32;
using OpenDefaultRMFn = int32(QX_STDCALL*)(U32*);
using OpenFn = int32(QX_STDCALL*)(U32, const char*, U32, U32, U32*);
using CloseFn = int32(QX_STDCALL*)(U32);
using WriteFn = int32(QX_STDCALL*)(U32, const uInt8*, U32, U32*);
using ReadFn = int32(QX_STDCALL*)(U32, uInt8*, U32, U32*);
using AsyncFn = int32(QX_STDCALL*)(U32, uInt8*, U32, U32*);
using FindRsrcFn = int32(QX_STDCALL*)(U32, const char*, U32*, U32*, char*);
using FindNextFn = int32(QX_STDCALL*)(U32, char*);
using GetAttrFn = int32(QX_STDCALL*)(U32, U32, void*);
using SetAttrFn = int32(QX_STDCALL*)(U32, U32, U32);
using EnableEventFn = int32(QX_STDCALL*)(U32, U32, uInt16, U32);
using WaitOnEventFn = int32(QX_STDCALL*)(U32, U32, U32, U32*, U32*);
using LockFn = int32(QX_STDCALL*)(U32, U32, U32, const char*, char*);
using UnlockFn = int32(QX_STDCALL*)(U32);
using MapFn = int32(QX_STDCALL*)(U32, uInt16, U32, U32, uInt16, void*, void**);
using Poke32Fn = void(QX_STDCALL*)(U32, void*, U32);
using In32Fn = int32(QX_STDCALL*)(U32, uInt16, U32, U32*);
using UsbOutFn = int32(QX_STDCALL*)(U32, int16, int16, uInt16, uInt16, uInt16, const uInt8*);
using UsbInFn = int32(QX_STDCALL*)(U32, int16, int16, uInt16, uInt16, uInt16, uInt8*, uInt16*);

// These values have the top bit set, so they are negative as int32 and need the cast to compare
// equal to a returned status.
constexpr int32 kNotFound = int32(0xBFFF0011), kTimeout = int32(0xBFFF0015), kLocked = int32(0xBFFF000F);
constexpr U32 kIoCompletion = 0x3FFF2009, kUsbInterrupt = 0x3FFF2037;
// viGetAttribute writes through an untyped pointer, so the variable passed must have the
// attribute's width: the tests read the interface type, interface number and window access into 16
// bits, the job status and count into 32.
constexpr U32 kAttrFindMode = 0x3FFF0190, kAttrIntfType = 0x3FFF0171, kAttrIntfNum = 0x3FFF0176,
              kAttrWinAccess = 0x3FFF00C3, kAttrJobStatus = 0x3FFF4025, kAttrRetCount = 0x3FFF4026;

class VisaFake : public ::testing::Test {
protected:
    // All three files are copied before the first load, since the loader finds them by bare name
    // under the target root. Both fakes are reset before use, so that a test does not depend on
    // what an earlier one left.
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        const std::string sys = mRoot.Host("C/kq-rt/system/");
        std::filesystem::create_directories(sys);
        std::filesystem::copy_file(QX_FAKE_VISA, sys + "VISA32.DLL");
        // Only copied, not loaded here as the other two are; the Gpib calls of the first test need
        // it in place, and TearDown releases it.
        std::filesystem::copy_file(QX_FAKE_GPIB, sys + "GPIB-32.DLL");
        std::filesystem::copy_file(QX_FAKE_INSTRMODEL, sys + "qxinstr.dll");
        ASSERT_EQ(MemInit(), kMgErrNone);
        ExtCodeInit();
        (void)GetTickCount(); // the fake imports the engine's tick: keep it linked
        ASSERT_EQ(LoadExternalLib("VISA32.DLL", &mVisa, nullptr), kMgErrNone);
        ASSERT_EQ(LoadExternalLib("qxinstr.dll", &mModel, nullptr), kMgErrNone);
        Call<void (*)()>(mModel, "QxInstr_Reset")();
        // The arguments are board, address and identity. The identity is what the instrument
        // answers to "*IDN?", with a newline added.
        ASSERT_EQ(Call<int32 (*)(int32, int32, const char*)>(mModel, "QxInstr_Add")(0, 5, "QX,MODEL-7,0042,1.0"), 0);
        ASSERT_EQ(Call<int32 (*)(int32, int32, const char*)>(mModel, "QxInstr_Add")(1, 9, "QX,MODEL-9,0007,2.1"), 0);
        Call<void (*)()>(mVisa, "QxVisaFake_Reset")();
        ASSERT_EQ(Call<OpenDefaultRMFn>(mVisa, "viOpenDefaultRM")(&mRm), 0);
    }
    // Runs even when an ASSERT in SetUp failed, hence the null checks on the library handles. The
    // GPIB driver is released before the count is checked, because a driver still loaded would
    // keep it above 0.
    void TearDown() override {
        pl::SetTickOffset(0);
        GpibDriverRelease();
        if (mModel) UnloadExternalLib(mModel);
        if (mVisa) UnloadExternalLib(mVisa);
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    template <typename Fn> Fn Call(pl::HMODULE lib, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, lib, &p), kMgErrNone) << name;
        return reinterpret_cast<Fn>(p);
    }
    template <typename Fn> Fn Vi(const char* name) { return Call<Fn>(mVisa, name); }
    // A failed open is reported but does not stop the test. The caller closes the session it gets.
    U32 Open(const char* name) {
        U32 vi = 0;
        EXPECT_EQ(Vi<OpenFn>("viOpen")(mRm, name, 0, 0, &vi), 0) << name;
        return vi;
    }

    qxtest::TempTargetRoot mRoot;
    pl::HMODULE mVisa = nullptr;
    pl::HMODULE mModel = nullptr;
    // The resource manager session, the parent for opens and searches; the find mode is set on it
    // too.
    U32 mRm = 0;
};

// Open, write "*IDN?" and read the answer; the same instrument answers a
// GPIB device descriptor of the fake driver.
TEST_F(VisaFake, OpenWriteReadReachesTheInstrumentTheGpibDriverSees) {
    const U32 vi = Open("GPIB0::5::INSTR");
    U32 n = 0;
    ASSERT_EQ(Vi<WriteFn>("viWrite")(vi, reinterpret_cast<const uInt8*>("*IDN?\n"), 6, &n), 0);
    EXPECT_EQ(n, 6u);
    uInt8 buf[64] = {};
    ASSERT_EQ(Vi<ReadFn>("viRead")(vi, buf, sizeof buf, &n), 0);
    // viRead adds no terminator, so the text is cut by the returned count.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "QX,MODEL-7,0042,1.0\n");
    uInt16 type = 0, board = 0;
    EXPECT_EQ(Vi<GetAttrFn>("viGetAttribute")(vi, kAttrIntfType, &type), 0);
    EXPECT_EQ(type, 1); // GPIB

    // Asked through VISA, answered through the GPIB driver.
    ASSERT_EQ(Vi<WriteFn>("viWrite")(vi, reinterpret_cast<const uInt8*>("*IDN?\n"), 6, &n), 0);
    // Board 0 and address 5 name the same instrument as vi. The answer was left unread on the VISA
    // side, so it can arrive here only if both libraries share one model.
    const int32 ud = Gpibibdev(0, 5, 0, 13, 1, 0);
    ASSERT_GT(ud, 0);
    char text[64] = {};
    // Only the error bit is tested, because a good read may set other status bits.
    EXPECT_EQ(Gpibibrd(ud, text, int32(sizeof text)) & kGpibStatusError, 0);
    EXPECT_STREQ(text, "QX,MODEL-7,0042,1.0\n");

    // The lower-case name shows that resource names match without regard to case, and the board
    // number read below comes from the name's "1".
    const U32 other = Open("gpib1::9::instr");
    EXPECT_EQ(Vi<GetAttrFn>("viGetAttribute")(other, kAttrIntfNum, &board), 0);
    EXPECT_EQ(board, 1);
    U32 none = 0;
    EXPECT_EQ(Vi<OpenFn>("viOpen")(mRm, "GPIB0::6::INSTR", 0, 0, &none), kNotFound);
    EXPECT_EQ(Vi<CloseFn>("viClose")(vi), 0);
    EXPECT_EQ(Vi<CloseFn>("viClose")(other), 0);
}

// Find modes and expressions: mode 1 lists the GPIB resources only, mode 2
// all; a description longer than a caller's room when switched on.
TEST_F(VisaFake, FindModesAndExpressions) {
    struct Case {
        U32 mode;
        const char* expr;
        int32 status;
        U32 count;
        const char* first;
    };
    // The four resources are the two instruments added in SetUp plus the fake's own PXI and USB
    // ones. Mode 1 keeps the two GPIB names, so "PXI?*" finds nothing there although the resource
    // exists.
    const Case cases[] = {
        {2, "?*", 0, 4, "GPIB0::5::INSTR"},      {1, "?*", 0, 2, "GPIB0::5::INSTR"},
        {2, "GPIB1?*", 0, 1, "GPIB1::9::INSTR"}, {2, "USB?*RAW", 0, 1, "USB0::0x1234::0x5678::QX01::RAW"},
        {2, "VXI?*", kNotFound, 0, ""},          {1, "PXI?*", kNotFound, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        // The mode stays on the resource manager session from one search to the next, so each case
        // sets its own.
        ASSERT_EQ(Vi<SetAttrFn>("viSetAttribute")(mRm, kAttrFindMode, c.mode), 0);
        U32 list = 0, count = 0;
        char desc[256] = {};
        EXPECT_EQ(Vi<FindRsrcFn>("viFindRsrc")(mRm, c.expr, &list, &count, desc), c.status);
        EXPECT_EQ(count, c.count);
        EXPECT_STREQ(desc, c.first);
        // viFindRsrc already delivers the first match, so the count starts at 1: with four
        // matches, three viFindNext calls succeed and the fourth ends the loop. The limit of 10
        // stops a list that would never end.
        U32 seen = c.count ? 1 : 0;
        while (list && seen < 10 && Vi<FindNextFn>("viFindNext")(list, desc) == 0)
            ++seen;
        EXPECT_EQ(seen, c.count);
        // A search that finds nothing leaves the list at 0, and there is nothing to close.
        if (list) {
            EXPECT_EQ(Vi<CloseFn>("viClose")(list), 0);
        }
    }
    EXPECT_NE(Vi<SetAttrFn>("viSetAttribute")(mRm, kAttrFindMode, 7), 0);
}

// An asynchronous read completes once the engine's test clock has passed
// the job's delay; its completion event carries the status and the count.
TEST_F(VisaFake, AsynchronousReadCompletesOnTheTestClock) {
    // The delay is counted on the engine's tick, so moving the tick offset stands in for waiting
    // five seconds.
    Vi<void (*)(const char*, int32)>("QxVisaFake_SetSwitch")("asyncMs", 5000);
    const U32 vi = Open("GPIB0::5::INSTR");
    U32 n = 0, job = 0, type = 0, event = 0;
    // The event is enabled before the read starts, so that its completion has a queue to land in.
    ASSERT_EQ(Vi<EnableEventFn>("viEnableEvent")(vi, kIoCompletion, 1, 0), 0);
    ASSERT_EQ(Vi<WriteFn>("viWrite")(vi, reinterpret_cast<const uInt8*>("*IDN?"), 5, &n), 0);
    // The library fills this buffer when the job completes, not when viReadAsync returns, so it
    // has to outlive the job.
    uInt8 buf[64] = {};
    ASSERT_EQ(Vi<AsyncFn>("viReadAsync")(vi, buf, sizeof buf, &job), 0);
    EXPECT_NE(job, 0u);
    // A time-out of 0 looks once without waiting; the job is still pending, as its 5000 ms have
    // not passed.
    EXPECT_EQ(Vi<WaitOnEventFn>("viWaitOnEvent")(vi, kIoCompletion, 0, &type, &event), kTimeout);
    // Adds 6000 ms to the current offset, which carries the clock past the 5000 ms delay.
    pl::SetTickOffset(pl::GetTickOffset() + 6000);
    ASSERT_EQ(Vi<WaitOnEventFn>("viWaitOnEvent")(vi, kIoCompletion, 0, &type, &event), 0);
    EXPECT_EQ(type, kIoCompletion);
    // Starts at -1 so that a status the library never wrote cannot pass for success.
    int32 status = -1;
    U32 count = 0;
    EXPECT_EQ(Vi<GetAttrFn>("viGetAttribute")(event, kAttrJobStatus, &status), 0);
    EXPECT_EQ(Vi<GetAttrFn>("viGetAttribute")(event, kAttrRetCount, &count), 0);
    EXPECT_EQ(status, 0);
    // The identity has 19 characters and the newline makes 20.
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), count), "QX,MODEL-7,0042,1.0\n");
    // The event is an object of its own and is closed separately from the session.
    EXPECT_EQ(Vi<CloseFn>("viClose")(event), 0);
    EXPECT_EQ(Vi<CloseFn>("viClose")(vi), 0);
}

// Exclusive locks shut other sessions out; shared locks admit the holders of
// the access key.
TEST_F(VisaFake, LockKeys) {
    // Three sessions on one instrument, because a lock belongs to the session that took it and not
    // to the resource.
    const U32 a = Open("GPIB0::5::INSTR"), b = Open("GPIB0::5::INSTR"), c = Open("GPIB0::5::INSTR");
    auto lock = Vi<LockFn>("viLock");
    auto unlock = Vi<UnlockFn>("viUnlock");
    U32 n = 0;
    // Lock type 1 is exclusive and 2 is shared; the time-out of 0 makes a refused lock answer at
    // once.
    ASSERT_EQ(lock(a, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Vi<WriteFn>("viWrite")(b, reinterpret_cast<const uInt8*>("*TRG"), 4, &n), kLocked);
    EXPECT_EQ(lock(b, 1, 0, nullptr, nullptr), kLocked);
    ASSERT_EQ(unlock(a), 0);
    char key[256] = {};
    // With no key requested, the library makes one up and returns it in key, for the holder to
    // pass on to other sessions.
    ASSERT_EQ(lock(a, 2, 0, nullptr, key), 0);
    EXPECT_STRNE(key, "");
    char again[256] = {};
    EXPECT_EQ(lock(b, 2, 0, key, again), 0);
    EXPECT_STREQ(again, key);
    EXPECT_EQ(lock(c, 2, 0, "wrong", again), kLocked);
    // An exclusive lock is refused while a and b share theirs.
    EXPECT_EQ(lock(c, 1, 0, nullptr, nullptr), kLocked);
    EXPECT_EQ(Vi<WriteFn>("viWrite")(c, reinterpret_cast<const uInt8*>("*TRG"), 4, &n), 0);
    // Two "*TRG" writes were tried, but the one from b was refused under the exclusive lock, so
    // only the one from c reached the model.
    EXPECT_EQ(Call<int32 (*)(int32, int32, const char*)>(mModel, "QxInstr_Get")(0, 5, "triggers"), 1);
    // The shared locks of a and b are still held here, so closing has to succeed without an unlock
    // first.
    for (U32 vi : {a, b, c})
        EXPECT_EQ(Vi<CloseFn>("viClose")(vi), 0);
}

// The register resource's window, mapped and written through a pointer, and
// the USB resource's control transfers and interrupt data.
TEST_F(VisaFake, RegisterWindowAndUsbResource) {
    const U32 reg = Open("PXI0::3::INSTR");
    void* window = nullptr;
    // The window starts at offset 0 of the space and is 256 bytes long, so an offset into it
    // equals the offset that viIn32 takes.
    ASSERT_EQ(Vi<MapFn>("viMapAddress")(reg, 1, 0, 256, 0, nullptr, &window), 0);
    uInt16 access = 0;
    EXPECT_EQ(Vi<GetAttrFn>("viGetAttribute")(reg, kAttrWinAccess, &access), 0);
    EXPECT_EQ(access, 3);
    Vi<Poke32Fn>("viPoke32")(reg, static_cast<uInt8*>(window) + 8, 0x12345678u);
    // Four bytes from 254 would end at 258, past the 256. viPoke32 returns no status, so the
    // refusal shows only in the viIn32 at the same offset below.
    Vi<Poke32Fn>("viPoke32")(reg, static_cast<uInt8*>(window) + 254, 0xFFFFFFFFu); // outside: ignored
    U32 value = 0;
    EXPECT_EQ(Vi<In32Fn>("viIn32")(reg, 1, 8, &value), 0);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_NE(Vi<In32Fn>("viIn32")(reg, 1, 254, &value), 0);
    EXPECT_EQ(Vi<CloseFn>("viClose")(reg), 0);

    const U32 usb = Open("USB0::0x1234::0x5678::QX01::RAW");
    const uInt8 out[3] = {1, 2, 3};
    ASSERT_EQ(Vi<UsbOutFn>("viUsbControlOut")(usb, 0x40, 1, 0, 0, 3, out), 0);
    uInt8 in[8] = {};
    uInt16 got = 0;
    // The request type is the 0x40 used above plus the direction bit 0x80, which makes it a read.
    // Eight bytes are asked for but only the three stored ones come back, so the length is taken
    // from got.
    ASSERT_EQ(Vi<UsbInFn>("viUsbControlIn")(usb, int16(0xC0), 1, 0, 0, 8, in, &got), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::memcmp(in, out, 3), 0);
    // Enabled before the interrupt is raised, so that the event is queued for the wait.
    ASSERT_EQ(Vi<EnableEventFn>("viEnableEvent")(usb, kUsbInterrupt, 1, 0), 0);
    Vi<void (*)()>("QxVisaFake_UsbInterrupt")();
    U32 type = 0, event = 0;
    ASSERT_EQ(Vi<WaitOnEventFn>("viWaitOnEvent")(usb, kUsbInterrupt, 0, &type, &event), 0);
    uInt16 size = 0;
    EXPECT_EQ(Vi<GetAttrFn>("viGetAttribute")(event, 0x3FFF41B0, &size), 0);
    // The interrupt event reports the size of its data, here 4 bytes.
    EXPECT_EQ(size, 4);
    EXPECT_EQ(Vi<CloseFn>("viClose")(event), 0);
    EXPECT_EQ(Vi<CloseFn>("viClose")(usb), 0);
}

// The switches that make the library misbehave, for the bindings' guards:
// descriptions longer than the 256 bytes a caller gives, counts above what
// was asked for; and the variant without viFindNext.
TEST_F(VisaFake, SwitchesAndVariants) {
    auto setSwitch = Vi<void (*)(const char*, int32)>("QxVisaFake_SetSwitch");
    setSwitch("longStrings", 300);
    U32 list = 0, count = 0;
    // Larger than the usual 256 bytes on purpose: the 300 characters and their terminator need
    // 301.
    char desc[512] = {};
    ASSERT_EQ(Vi<FindRsrcFn>("viFindRsrc")(mRm, "?*", &list, &count, desc), 0);
    EXPECT_EQ(std::strlen(desc), 300u);
    EXPECT_EQ(Vi<CloseFn>("viClose")(list), 0);
    // Switched off again so that the long names do not carry over into the steps that follow.
    setSwitch("longStrings", 0);
    setSwitch("countExtra", 1000);
    const U32 vi = Open("GPIB0::5::INSTR");
    U32 n = 0;
    ASSERT_EQ(Vi<WriteFn>("viWrite")(vi, reinterpret_cast<const uInt8*>("*IDN?"), 5, &n), 0);
    // Five bytes were written and the switch adds 1000 to the reported count.
    EXPECT_EQ(n, 1005u);
    uInt8 buf[64] = {};
    ASSERT_EQ(Vi<ReadFn>("viRead")(vi, buf, sizeof buf, &n), 0);
    // The count now exceeds the 64 bytes the buffer holds, so it must not be used as a length into
    // buf.
    EXPECT_GT(n, sizeof buf);
    EXPECT_EQ(Vi<CloseFn>("viClose")(vi), 0);

    // Copied under another name, so that it can be loaded while VISA32.DLL is still in use.
    const std::string lacking = mRoot.Host("C/kq-rt/system/visa2.dll");
    std::filesystem::copy_file(QX_FAKE_VISA_NOFINDNEXT, lacking);
    pl::HMODULE other = nullptr;
    ASSERT_EQ(LoadExternalLib("visa2.dll", &other, nullptr), kMgErrNone);
    void* p = nullptr;
    EXPECT_EQ(LoadExternalFunc("viFindRsrc", other, &p), kMgErrNone);
    // A missing export shows up only when it is looked up; the library itself loads, and
    // viFindRsrc resolves.
    EXPECT_NE(LoadExternalFunc("viFindNext", other, &p), kMgErrNone);
    // Unloaded here because TearDown knows only the two libraries of the fixture and expects a
    // loaded count of 0.
    UnloadExternalLib(other);
}

} // namespace
