// The target error log: its bound, its flattened form against bytes written
// out by hand, the getters racing adds and clears, and the host's reading
// and clearing of it; the error-text request at acceptance answered by the
// host's list.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/base/qxerrors.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rterrlog.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"

namespace {

using qxtest::HostClient;
using qxtest::HostPacket;

// Lays each word out most significant byte first, so expected bytes do not depend on the byte
// order of the machine running the test: 8 becomes 0, 0, 0, 8.
std::vector<uint8_t> BE(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> v;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8)
            v.push_back(uint8_t(w >> s));
    return v;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sizes the buffer with one call and fills it with a second, expecting the flattener to return
// exactly the announced size. The two calls are separate, so this holds only while no other thread
// adds or clears entries.
std::vector<uint8_t> Flat() {
    std::vector<uint8_t> v(static_cast<size_t>(RQXFlatLogSize()));
    EXPECT_EQ(RQXFlattenLog(v.data(), int32(v.size())), int32(v.size()));
    return v;
}

// The log outlives a single test, so it is emptied on both sides of each one. Memory and thread
// set-up must succeed before the first clear.
class ErrLogTest : public qxtest::TargetRootTest {
protected:
    void SetUp() override {
        TargetRootTest::SetUp();
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        RQXClearLogEntries();
    }
    void TearDown() override {
        RQXClearLogEntries();
        TargetRootTest::TearDown();
    }
};

TEST_F(ErrLogTest, HundredEntriesAtMostAndTheGettersBounds) {
    EXPECT_EQ(RQXClearLogEntries(), 0); // an empty log clears
    for (int32 i = 0; i < kRQXLogMaxEntries; ++i)
        ASSERT_EQ(RQXMakeLogEntry(0, i, 1078, "lib.dll"), kMgErrNone) << i;
    // Entries 0 to 99 fill the log; the 101st is refused with an error instead of displacing an
    // older one.
    EXPECT_EQ(RQXMakeLogEntry(0, 100, 1078, "x"), kMgErrMemFull);
    EXPECT_EQ(RQXGetNumLogEntries(), 100);
    // The -1 and null start values show that a refused index leaves the caller's variables as they
    // were.
    int32 kind = -1, node = -1, code = -1;
    uInt32 time = 0;
    LStrHandle text = nullptr;
    EXPECT_EQ(RQXGetLogEntry(100, &kind, &node, &code, &time, &text), 1);
    EXPECT_EQ(kind, -1);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(RQXGetLogEntry(99, &kind, &node, &code, &time, &text), 0);
    EXPECT_EQ(node, 99);
    EXPECT_EQ(code, 1078);
    ASSERT_NE(text, nullptr);
    // The count includes the terminating zero: seven characters plus one make 8.
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*text)->str), size_t((*text)->cnt)), std::string("lib.dll", 8));
    // The handle the getter made belongs to the caller, who has to dispose of it.
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    EXPECT_EQ(RQXClearLogEntries(), 0);
    EXPECT_EQ(RQXGetNumLogEntries(), 0);
}

TEST_F(ErrLogTest, FlattenedFormMatchesGoldenBytes) {
    EXPECT_EQ(Flat(), BE({8, 0}));
    ASSERT_EQ(RQXAddLogEntry(0, 5, 1079, kRQXLogNoText, nullptr), kMgErrNone);
    // A Pascal string: the leading 3 is its length, and no zero follows it.
    const uChar pname[] = {3, 'a', 'b', 'c'};
    ASSERT_EQ(RQXAddLogEntry(2, 0, 3, kRQXLogPText, pname), kMgErrNone);
    // The time stamps cannot be known beforehand, so they are read back and put into the expected
    // bytes. Outputs that are not wanted may be null.
    uInt32 t0 = 0, t1 = 0;
    RQXGetLogEntry(0, nullptr, nullptr, nullptr, &t0, nullptr);
    RQXGetLogEntry(1, nullptr, nullptr, nullptr, &t1, nullptr);
    // Entry without text: five words and a zero size; with text: its size
    // (4 + 4 bytes with the NUL) and the long string.
    const std::vector<uint8_t> golden = Cat(Cat(BE({8 + 24 + 24 + 8, 2}), BE({0, 5, 1079, t0, 0, 0})),
                                            Cat(BE({2, 0, 3, t1, 2, 8, 4}), {'a', 'b', 'c', 0}));
    EXPECT_EQ(Flat(), golden);
    // One byte too few, 63 for a log of 64, must give -1.
    std::vector<uint8_t> small(golden.size() - 1);
    EXPECT_EQ(RQXFlattenLog(small.data(), int32(small.size())), -1);
}

// Getters on several threads while others add and clear (bounded rounds).
TEST_F(ErrLogTest, GettersRaceAddsAndClears) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            // One handle serves every round: the getter is handed the previous text again, and a
            // single dispose after the loop suffices.
            LStrHandle text = nullptr;
            for (int i = 0; i < 4000 && !stop.load(); ++i) {
                const int32 n = RQXGetNumLogEntries();
                EXPECT_GE(n, 0);
                EXPECT_LE(n, kRQXLogMaxEntries);
                int32 code = 0;
                // The count may be stale by now, since a clear can come in between. A failed get
                // is therefore acceptable, and the code is checked only on success; every entry
                // written here carries 1078.
                if (RQXGetLogEntry(n > 0 ? n - 1 : 0, nullptr, nullptr, &code, nullptr, &text) == 0) {
                    EXPECT_EQ(code, 1078);
                }
                // The slack covers entries added after the size was taken. Each takes 24 + 4 + 31
                // = 59 bytes, so 1920 bytes hold 32 more. The log can still outgrow that, so the
                // flattener's result is not checked.
                std::vector<uint8_t> flat(size_t(RQXFlatLogSize()) + 64 * 30);
                RQXFlattenLog(flat.data(), int32(flat.size()));
            }
            if (text) DSDisposeHandle(reinterpret_cast<UHandle>(text));
        });
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) {
            RQXMakeLogEntry(0, i, 1078, "a fairly long library name.dll");
            // Of each 150 adds the last 50 or so meet a full log, so readers see it filling, full
            // and emptied. The last clear falls on i = 2999.
            if (i % 150 == 149) RQXClearLogEntries();
        }
        stop.store(true);
    });
    writer.join();
    for (auto& t : readers)
        t.join();
}

class HostErrLogTest : public qxtest::HostEngineTest {
protected:
    void TearDown() override {
        HostEngineTest::TearDown();
        RQXClearLogEntries();
        FreeErrorTexts();
    }
};

TEST_F(HostErrLogTest, HostReadsAndClearsTheLog) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    // Drops whatever start-up and login may have logged, so that the reply holds one entry.
    RQXClearLogEntries();
    ASSERT_EQ(RQXMakeLogEntry(0, 0, 1078, "gone.dll"), kMgErrNone);
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpGetEQXErrors, kOpGetEQXErrorsAck, &ack));
    EXPECT_EQ(ack.body, Flat());
    // Header 8, entry words 24, text size 4, and "gone.dll" with its zero 9: 45 bytes.
    EXPECT_EQ(ack.body.size(), size_t(8 + 24 + 4 + 9));
    ASSERT_TRUE(h.Call(kOpClearEQXErrors, kOpClearEQXErrorsAck, &ack));
    EXPECT_EQ(ack.Word(5), 0);
    EXPECT_EQ(RQXGetNumLogEntries(), 0);
}

// The first host is asked for error texts (the target has none on its disks)
// and its list is installed; every truncation of the list changes nothing
// and keeps the link.
TEST_F(HostErrLogTest, ErrorTextRequestAtAcceptAnsweredByTheList) {
    // Texts left loaded would make the request to the host unnecessary, so they are freed before
    // the engine starts.
    FreeErrorTexts();
    ASSERT_NO_FATAL_FAILURE(StartEngine("RTDownloadErrors=True\nRTDownloadErrorList=a;bc\n"));
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpRequestErrorList, &request));
    // Count 2, then "a" and "bc" as flattened long strings.
    EXPECT_EQ(request.body, Cat(Cat({2, 0, 0, 0}, BE({1})), Cat({'a'}, Cat(BE({2}), {'b', 'c'}))));
    const std::vector<uint8_t> list = {0, 0, 0, 1, 0, 0, 0, 9, 'n', 'i', 'n', 'e', 0};
    // Sends the prefixes of 0 to 12 bytes; the longest lacks only the final zero and must still
    // not be installed.
    for (size_t n = 0; n < list.size(); ++n) {
        h.Send(kOpDownloadErrorList, 0, 0, {}, std::vector<uint8_t>(list.begin(), list.begin() + long(n)));
        // The ping's answer shows the link survived, and that the list sent before it has been
        // taken before the state is read.
        ASSERT_TRUE(h.Ping()) << n;
        EXPECT_NE(Get<int32>([] { return ErrorTextsLoadState(); }), 2) << n;
    }
    h.Send(kOpDownloadErrorList, 0, 0, {}, list);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(Get<int32>([] { return ErrorTextsLoadState(); }), 2);
}

} // namespace
