// The VISA primitives against the fake VISA library: synchronous and
// asynchronous reads and writes with their control block, deadlines on the
// test clock, aborts, a close while a transfer is inside the library, a
// library that claims more than it was asked for, and attributes by type.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "qxapi/paths.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/dio/visa_fixture.h"

// The memory checker's call that empties its quarantine of freed blocks
// (absent without the checker).
extern "C" __attribute__((weak)) void __sanitizer_purge_allocator();

namespace {

using namespace omtest;
using namespace visatest;

TEST_F(VisaPrims, SynchronousWriteAndReadOpenTheSessionAndMoveTheBytes) {
    uInt32 n = 0;
    LStrHandle h = Str("*IDN?\n");
    VisaIOControl ctl{0, 0, 0, 0};
    ASSERT_EQ(VisaWrite(&mObj, &h, &n, &ctl, AsTD(mTD)), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(ctl.status, 0);
    ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, &ctl, AsTD(mTD)), 0);
    EXPECT_EQ(Text(mData), "QX,MODEL-7,0042,1.0\n");
    EXPECT_EQ(n, 20u);
    // A read of 0 bytes moves nothing and leaves no string.
    ctl = {7, 0, 1, 5};
    EXPECT_EQ(VisaRead(&mObj, &mData, 0, &n, &ctl, AsTD(mTD)), 0);
    EXPECT_EQ(mData, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ctl.status, 0);
    EXPECT_EQ(ctl.pending, 0);
}

// A library that claims more bytes than were asked for: the string is cut
// to the count asked and the read fails, never read past its end.
TEST_F(VisaPrims, ACountAboveTheCountAskedIsCutWithAnError) {
    ASSERT_EQ(Write("*IDN?\n"), 0);
    Switch("countExtra", 5000);
    uInt32 n = 0;
    EXPECT_EQ(VisaRead(&mObj, &mData, 8, &n, nullptr, AsTD(mTD)), kVisaErrIO);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(Text(mData), "QX,MODEL");
    uInt32 w = 0;
    LStrHandle h = Str("*IDN?\n");
    EXPECT_EQ(VisaWrite(&mObj, &h, &w, nullptr, AsTD(mTD)), kVisaErrIO);
    EXPECT_EQ(w, 6u);
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

// Step 1 starts, step 2 polls until the completion event arrives; the
// transferred count and status come from the event.
TEST_F(VisaPrims, AsynchronousReadCompletesOverPolls) {
    ASSERT_EQ(Write("*IDN?\n"), 0);
    Switch("asyncWaits", 3);
    VisaIOControl ctl{0, 1, 0, 0};
    uInt32 n = 0;
    ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, &ctl, AsTD(mTD)), 0);
    EXPECT_EQ(ctl.pending, 1);
    EXPECT_GT(ctl.deadline, 0);
    ctl.step = 2;
    int32 polls = 0;
    while (ctl.pending && polls < 10) {
        ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, &ctl, AsTD(mTD)), 0);
        ++polls;
    }
    EXPECT_EQ(ctl.pending, 0);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(ctl.status, 0);
    EXPECT_EQ(Text(mData), "QX,MODEL-7,0042,1.0\n");
}

// A job whose deadline passes on the test clock is terminated and ends with
// a time-out and no string; an aborted one is terminated at once.
TEST_F(VisaPrims, DeadlinesAndAbortsEndTheJob) {
    ASSERT_EQ(Write("*IDN?\n"), 0);
    Switch("asyncMs", 1000000);
    VisaIOControl ctl{0, 1, 0, 0};
    uInt32 n = 0;
    ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, &ctl, AsTD(mTD)), 0);
    ASSERT_EQ(ctl.pending, 1);
    ctl.step = 2;
    ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, &ctl, AsTD(mTD)), 0);
    EXPECT_EQ(ctl.pending, 1); // not yet
    pl::SetTickOffset(3000);   // past the 2000 ms time-out
    ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, &ctl, AsTD(mTD)), 0);
    EXPECT_EQ(ctl.pending, 0);
    EXPECT_EQ(ctl.status, kVisaErrTimeout);
    EXPECT_EQ(mData, nullptr);
    EXPECT_EQ(n, 0u);

    ctl = {0, 1, 0, 0};
    ASSERT_EQ(Write("*IDN?\n"), 0);
    ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, &ctl, AsTD(mTD)), 0);
    ASSERT_EQ(ctl.pending, 1);
    ctl.step = 3;
    ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, &ctl, AsTD(mTD)), 0);
    EXPECT_EQ(ctl.pending, 0);
    EXPECT_EQ(ctl.status, 0); // the termination's own status
}

// A session closed while a read or write is inside the library (another
// clump's VisaClose, or auto-close at a VI's end) takes its job along: the
// transfer ends with the refnum's error, and the freed record, whoever owns
// its memory now, is neither written nor read for a job to terminate.
TEST_F(VisaPrims, ACloseDuringATransferLeavesTheFreedRecordAlone) {
    struct Case {
        const char* what;
        bool read;
        int32 heldStep; // 1: held starting the job; 2: held polling past the deadline
    } cases[] = {{"read start", true, 1}, {"write start", false, 1}, {"read past deadline", true, 2}};
    auto hold = Call<void (*)()>(mVisa, "QxVisaFake_HoldAsync");
    auto waitHeld = Call<int32 (*)(int32)>(mVisa, "QxVisaFake_WaitHeld");
    auto release = Call<void (*)()>(mVisa, "QxVisaFake_ReleaseAsync");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Write("*IDN?\n"), 0); // opens the session (again)
        LStrHandle data = Str("ABCDEFGH");
        uInt32 n = 0;
        VisaIOControl ctl{0, 1, 0, 0};
        if (c.heldStep == 2) {
            Switch("asyncMs", 1000000);
            ASSERT_EQ(VisaRead(&mObj, &data, 100, &n, &ctl, AsTD(mTD)), 0);
            ASSERT_EQ(ctl.pending, 1);
            pl::SetTickOffset(3000); // past the 2000 ms time-out
            ctl.step = 2;
        }
        hold();
        int32 result = 0;
        std::thread worker([&] {
            RefObj* ref = mObj; // the refnum in the transferring VI's data
            result =
                c.read ? VisaRead(&ref, &data, 100, &n, &ctl, AsTD(mTD)) : VisaWrite(&ref, &data, &n, &ctl, AsTD(mTD));
        });
        const bool held = waitHeld(5000) == 1;
        EXPECT_TRUE(held);
        if (held) {
            EXPECT_EQ(VisaClose(mObj), 0);
        }
        // New owners of blocks the size of a session record.
        std::vector<UPtr> owners;
        for (int i = 0; i < 8; ++i)
            owners.push_back(DSNewPClr(int32(sizeof(VisaSession))));
        release();
        worker.join();
        if (held) {
            EXPECT_EQ(result, kVisaErrInvObject);
            EXPECT_EQ(ctl.pending, 0);
            EXPECT_EQ(ctl.status, kVisaErrInvObject);
        }
        const std::vector<uInt8> zeros(sizeof(VisaSession), 0);
        for (UPtr p : owners) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(std::memcmp(p, zeros.data(), zeros.size()), 0);
            DSDisposePtr(p);
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(data));
        pl::SetTickOffset(0);
        Switch("asyncMs", 0);
    }
}

// A close while a transfer is inside the library, then a fresh open whose
// record lands at the freed one's address with the same session value: the
// transfer still ends with the refnum's error and leaves the new record
// alone (no job of the closed session lands in it).
TEST_F(VisaPrims, ARecordMadeAgainAtTheSameAddressIsNotTheOneResolved) {
    auto hold = Call<void (*)()>(mVisa, "QxVisaFake_HoldAsync");
    auto waitHeld = Call<int32 (*)(int32)>(mVisa, "QxVisaFake_WaitHeld");
    auto release = Call<void (*)()>(mVisa, "QxVisaFake_ReleaseAsync");
    int32 landed = 0;
    for (int32 attempt = 0; attempt < 50 && landed < 3; ++attempt) {
        ASSERT_EQ(Write("*IDN?\n"), 0); // opens the session (again)
        auto* const first = static_cast<VisaSession*>(mObj->session);
        ASSERT_NE(first, nullptr);
        const uInt32 session = first->session;
        LStrHandle data = Str("ABCDEFGH");
        uInt32 n = 0;
        VisaIOControl ctl{0, 1, 0, 0};
        hold();
        int32 result = 0;
        std::thread worker([&] {
            RefObj* ref = mObj;
            result = VisaWrite(&ref, &data, &n, &ctl, AsTD(mTD));
        });
        const bool held = waitHeld(5000) == 1;
        EXPECT_TRUE(held);
        bool same = false;
        VisaSession* second = nullptr;
        if (held) {
            EXPECT_EQ(VisaClose(mObj), 0);
            // The freed record leaves the memory checker's quarantine, so
            // that the next record of its size may take its address.
            if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
            EXPECT_EQ(Write("*IDN?\n"), 0);
            second = static_cast<VisaSession*>(mObj->session);
            same = second == first && second->session == session;
        }
        release();
        worker.join();
        if (same) {
            ++landed;
            EXPECT_EQ(result, kVisaErrInvObject);
            EXPECT_EQ(ctl.pending, 0);
            EXPECT_EQ(ctl.status, kVisaErrInvObject);
            EXPECT_EQ(second->jobId, 0u);
        }
        DSDisposeHandle(reinterpret_cast<UHandle>(data));
        EXPECT_EQ(VisaClose(mObj), 0);
        if (!held) break;
    }
    EXPECT_GT(landed, 0) << "no record was made again at a freed one's address";
}

// A refnum closed by another clump between two polling steps of a pending
// transfer: the next step ends the transfer with the refnum's error; it opens
// no fresh session for the closed refnum to poll a job that session never had.
TEST_F(VisaPrims, APollingStepAfterACloseEndsTheTransferAndOpensNothing) {
    auto openSessions = Call<int32 (*)()>(mVisa, "QxVisaFake_OpenSessions");
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "read" : "write");
        ASSERT_EQ(Write("*IDN?\n"), 0); // opens the session (again)
        Switch("asyncMs", 1000000);
        LStrHandle data = Str("ABCDEFGH");
        uInt32 n = 0;
        VisaIOControl ctl{0, 1, 0, 0};
        ASSERT_EQ(
            read ? VisaRead(&mObj, &data, 100, &n, &ctl, AsTD(mTD)) : VisaWrite(&mObj, &data, &n, &ctl, AsTD(mTD)), 0);
        ASSERT_EQ(ctl.pending, 1);
        const int32 before = openSessions();
        EXPECT_EQ(VisaClose(mObj), 0);
        EXPECT_EQ(openSessions(), before - 1);
        ctl.step = 2;
        const int32 result =
            read ? VisaRead(&mObj, &data, 100, &n, &ctl, AsTD(mTD)) : VisaWrite(&mObj, &data, &n, &ctl, AsTD(mTD));
        EXPECT_EQ(result, kVisaErrInvObject);
        EXPECT_EQ(ctl.pending, 0);
        EXPECT_EQ(ctl.status, kVisaErrInvObject);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(openSessions(), before - 1);
        DSDisposeHandle(reinterpret_cast<UHandle>(data));
        Switch("asyncMs", 0);
    }
}

// Another thread closes the refnum between two steps of a pending transfer,
// opens it again and starts a transfer of its own on the new record. The old
// transfer's next step, a poll past its deadline or an abort, ends it with
// the refnum's error (the abort quietly); the new record's transfer is left
// to run to its end (never terminated, its completion never taken).
TEST_F(VisaPrims, AStepAfterACloseAndReopenLeavesTheNewRecordsTransferAlone) {
    for (const int32 step : {2, 3}) {
        SCOPED_TRACE(step == 2 ? "poll" : "abort");
        ASSERT_EQ(Write("*IDN?\n"), 0); // opens the session (again)
        Switch("asyncMs", 1000000);
        VisaIOControl old{0, 1, 0, 0};
        LStrHandle oldData = nullptr;
        uInt32 n = 0;
        ASSERT_EQ(VisaRead(&mObj, &oldData, 100, &n, &old, AsTD(mTD)), 0);
        ASSERT_EQ(old.pending, 1);
        VisaIOControl fresh{0, 1, 0, 0};
        uInt32 freshCount = 0;
        std::thread other([&] {
            RefObj* ref = mObj;
            EXPECT_EQ(VisaClose(ref), 0);
            EXPECT_EQ(Write("*IDN?\n"), 0);
            Switch("asyncMs", 0);
            Switch("asyncWaits", 2);
            EXPECT_EQ(VisaRead(&ref, &mData, 100, &freshCount, &fresh, AsTD(mTD)), 0);
        });
        other.join();
        ASSERT_EQ(fresh.pending, 1);
        pl::SetTickOffset(3000); // past the old transfer's 2000 ms time-out
        old.step = step;
        const int32 result = VisaRead(&mObj, &oldData, 100, &n, &old, AsTD(mTD));
        pl::SetTickOffset(0);
        EXPECT_EQ(old.pending, 0);
        EXPECT_EQ(n, 0u);
        if (step == 2) {
            EXPECT_EQ(result, kVisaErrInvObject);
            EXPECT_EQ(old.status, kVisaErrInvObject);
        } else {
            EXPECT_EQ(result, 0);
        }
        fresh.step = 2;
        for (int32 i = 0; i < 10 && fresh.pending; ++i)
            ASSERT_EQ(VisaRead(&mObj, &mData, 100, &freshCount, &fresh, AsTD(mTD)), 0);
        EXPECT_EQ(fresh.pending, 0);
        EXPECT_EQ(fresh.status, 0);
        EXPECT_EQ(Text(mData), "QX,MODEL-7,0042,1.0\n");
        if (oldData) DSDisposeHandle(reinterpret_cast<UHandle>(oldData));
        EXPECT_EQ(VisaClose(mObj), 0);
        Switch("asyncWaits", 1);
    }
}

// Attributes are read into a local of 8 bytes and stored at the output's
// width.
TEST_F(VisaPrims, AttributesAreStoredAtTheirTypesWidth) {
    struct Case {
        uInt32 attr;
        int32 type;
        uInt64 expect;
        int32 width;
    } cases[] = {
        {0x3FFF001A, kTDU32, 2000, 4},
        {0x3FFF0171, kTDU16, 1, 2},
        {0x3FFF0171, kTDU8, 1, 1},
        {0x3FFF0171, kTDBoolean, 1, 1},
    };
    for (const Case& c : cases) {
        uInt8 out[16];
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(VisaGetAttribute(&mObj, c.attr, out, c.type, AsTD(mTD)), 0);
        uInt64 v = 0;
        std::memcpy(&v, out, size_t(c.width));
        EXPECT_EQ(v, c.expect) << c.attr;
        EXPECT_EQ(out[c.width], 0xAA) << "written past the width " << c.width;
    }
    // A string attribute: stored when it fits; one longer than the library
    // may give is refused and leaves the output as it was.
    ASSERT_EQ(VisaGetAttribute(&mObj, 0xBFFF7F01, &mData, kTDString, AsTD(mTD)), 0);
    EXPECT_EQ(Text(mData), "GPIB0::5::INSTR");
    Switch("longStrings", 1000);
    EXPECT_EQ(VisaGetAttribute(&mObj, 0xBFFF7F01, &mData, kTDString, AsTD(mTD)), kVisaErrIO);
    EXPECT_EQ(Text(mData), "GPIB0::5::INSTR");
    Switch("longStrings", 0);
    // A buffer mask naming the formatted buffers is refused without a call.
    EXPECT_EQ(VisaSetBuf(&mObj, 1, 100, AsTD(mTD)), kVisaErrBufMask);
    EXPECT_EQ(VisaFlush(&mObj, 0x10, AsTD(mTD)), 0);
}

// Descriptions come from room beyond the 256 bytes the library is given: a
// longer one is an error, never an overrun.
TEST_F(VisaPrims, StatusDescriptionsAreBounded) {
    uInt8 cluster[9] = {1};
    const int32 code = int32(0xBFFF0015);
    std::memcpy(cluster + 1, &code, 4);
    EXPECT_EQ(VisaStatusDescription(&mObj, cluster, &mData, AsTD(mTD)), 0);
    EXPECT_EQ(Text(mData), "QX fake VISA status 0xBFFF0015");
    EXPECT_EQ(mObj->session, nullptr); // describing opened nothing
    Switch("longStrings", 1000);
    EXPECT_EQ(VisaStatusDescription(&mObj, cluster, &mData, AsTD(mTD)), kVisaErrIO);
    EXPECT_EQ(Text(mData), "QX fake VISA status 0xBFFF0015"); // left as it was
}

// USB control data above 65535 bytes is refused; interrupt data comes from
// the event at the size it reports; a zero event empties the array.
TEST_F(VisaPrims, UsbControlAndInterruptData) {
    RefObj* usb = nullptr;
    ASSERT_EQ(RefObjFindOrCreate(qxtest::PStrBuf("USB0::0x1234::0x5678::QX01::RAW"), &usb, AsTD(mTD)), kMgErrNone);
    LStrHandle big = Str(std::string(65536, 'x'));
    EXPECT_EQ(VisaUsbControlOut(&usb, 0x40, 1, 0, 0, big, AsTD(mTD)), kVisaErrUsbLength);
    DSDisposeHandle(reinterpret_cast<UHandle>(big));
    LStrHandle small = Str("abcd");
    EXPECT_EQ(VisaUsbControlOut(&usb, 0x40, 1, 0, 0, small, AsTD(mTD)), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(small));

    using EnableFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt16, uInt32);
    using WaitFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32, uInt32*, uInt32*);
    VisaSession* rec = static_cast<VisaSession*>(usb->session);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(Call<EnableFn>(mVisa, "viEnableEvent")(rec->session, 0x3FFF2037, 1, 0), 0);
    Call<void (*)()>(mVisa, "QxVisaFake_UsbInterrupt")();
    uInt32 type = 0, event = 0;
    ASSERT_EQ(Call<WaitFn>(mVisa, "viWaitOnEvent")(rec->session, 0x3FFF2037, 0, &type, &event), 0);
    UHandle arr = nullptr;
    ASSERT_EQ(VisaGetUSBIntData(event, &arr), 0);
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(*reinterpret_cast<int32*>(*arr), 4);
    const uInt8 expect[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(std::memcmp(reinterpret_cast<uInt8*>(*arr) + 4, expect, 4), 0);
    EXPECT_EQ(VisaGetUSBIntData(0, &arr), kVisaErrInvObject);
    EXPECT_EQ(*reinterpret_cast<int32*>(*arr), 0);
    EXPECT_EQ(VisaGetUSBIntData(event, nullptr), 0); // into a temporary
    DSDisposeHandle(arr);
}

// Paths go to the library as platform text: an answer read into a file, a
// command written from one.
TEST_F(VisaPrims, FileTransfersNameTheFileByItsPlatformText) {
    Call<void (*)(const char*)>(mVisa, "QxVisaFake_SetFileRoot")(mRoot.Dir().c_str());
    auto path = [](const char* text) {
        Path p = nullptr;
        EXPECT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(std::strlen(text)), &p), kMgErrNone);
        return p;
    };
    Path answer = path("C:\\kq-rt\\idn.txt");
    Path command = path("C:\\kq-rt\\cmd.txt");
    ASSERT_EQ(Write("*IDN?\n"), 0);
    uInt32 n = 0;
    ASSERT_EQ(VisaReadToFile(&mObj, answer, 100, &n, AsTD(mTD)), 0);
    EXPECT_EQ(n, 20u);
    std::ifstream in(mRoot.Host("C/kq-rt/idn.txt"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "QX,MODEL-7,0042,1.0\n");
    std::ofstream(mRoot.Host("C/kq-rt/cmd.txt"), std::ios::binary) << "*IDN?\n";
    ASSERT_EQ(VisaWriteFromFile(&mObj, command, 100, &n, AsTD(mTD)), 0);
    EXPECT_EQ(n, 6u);
    ASSERT_EQ(VisaRead(&mObj, &mData, 100, &n, nullptr, AsTD(mTD)), 0);
    EXPECT_EQ(Text(mData), "QX,MODEL-7,0042,1.0\n");
    // A library claiming more than it was asked for is cut, with an error.
    Switch("countExtra", 50);
    EXPECT_EQ(VisaWriteFromFile(&mObj, command, 6, &n, AsTD(mTD)), kVisaErrIO);
    EXPECT_EQ(n, 6u);
    FDisposePath(answer);
    FDisposePath(command);
}

// The routine list fills every VISA slot once, 304 to 353.
TEST(VisaRoutines, TheListCoversEverySlotOnce) {
    int32 n = 0;
    const GenCodeEntry* list = VisaGenCodeList(&n);
    ASSERT_EQ(n, 50);
    std::set<int32> slots;
    for (int32 i = 0; i < n; ++i) {
        EXPECT_NE(list[i].proc, nullptr) << list[i].slot;
        EXPECT_TRUE(slots.insert(list[i].slot).second) << list[i].slot;
    }
    EXPECT_EQ(*slots.begin(), 304);
    EXPECT_EQ(*slots.rbegin(), 353);
}

} // namespace
