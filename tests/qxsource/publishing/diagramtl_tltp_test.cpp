// Diagram publishing refnums over the "tltp" scheme, against the scripted
// TLTP server on loopback, called from real clumps on real execution
// threads: an open, a read of a value the server pushes, a write the server
// acknowledges (the "Write ack: ", "Write begin: ", "Write end: "
// handshake), a write the server leaves unanswered until the caller's
// deadline, and a close the server sees.
//
// Each test serves on a free loopback address of its own (port 3015 is
// fixed); the test without a server uses one where nobody listens.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commlibs/kqcom/flexdata/flexformat.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"
#include "kqcom/kqcom.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/window.h"
#include "qxsource/publishing/diagramtl.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "qxsource/publishing/tlbaseclass.h"
#include "qxsource/typeddata/builtintd.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/qxsource/exec/mech_fixture.h"
#include "tests/qxsource/publishing/tlscript.h"
#include "tests/support/decode_hold.h"
#include "tests/support/free_address.h"
#include "tests/support/report_capture.h"
#include "tests/support/tltpserver.h"

namespace {

using flexenc::Bytes;
using qxtest::MechVI;
using tlscript::MakeURL;
using tlscript::Outcome;
using tlscript::Value;
using tltptest::Count;
using tltptest::Message;
using tltptest::TLTPServer;

constexpr int32 kWaitMs = 20000;

void AsIO(TLParamBlock* pb, Value* v) {
    pb->type = BuiltinTD(kTDI32);
    pb->data = &v->block;
    pb->mode = 0x07;
}

int32 WrittenValue(const Message& m) {
    if (m.valueDesc != flexenc::Code(0x0300) || m.valueData.size() != 4) return -1;
    const auto& b = m.valueData;
    return int32(uInt32(b[0]) | (uInt32(b[1]) << 8) | (uInt32(b[2]) << 16) | (uInt32(b[3]) << 24));
}

// A blocking write the server acknowledges may end within its own call: the
// reply (and with it "Write end: ") can arrive before the call has taken its
// lock back. Either way it ends without error or time-out; ending at once is
// only sound when the server had the write by then (it replies only after
// it has recorded it).
void ExpectAcknowledgedWriteEnded(const Outcome& o, size_t writesSeenAtReturn) {
    EXPECT_TRUE(o.result == 55 || o.result == 0) << o.result;
    if (o.result == 0) {
        EXPECT_GE(writesSeenAtReturn, 1u);
    }
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.timedOut, 0);
}

std::vector<Message> Of(const std::vector<Message>& all, int32 command) {
    std::vector<Message> out;
    for (const Message& m : all)
        if (m.command == command) out.push_back(m);
    return out;
}

class DiagramTLTLTPTest : public tlscript::ScriptTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptTest::SetUp());
        ASSERT_TRUE(mHost.Ok());
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        NCSetIPSocketSet(qxtest::nclinux::Set());
        ASSERT_EQ(NCPollInit(), kMgErrNone);
        ASSERT_EQ(NCInit(), kMgErrNone);
        ASSERT_EQ(QXAsyncSocketInit(), kMgErrNone);
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        QXHostClassesInstall();
        // Socket completions wake the client's thread; nothing waits for
        // its own wake.
        TLTPThreadSetWakeInterval(50);
        TLBaseClassInit();
        ASSERT_EQ(RTTesslineRefInit(), kMgErrNone);
    }
    void TearDown() override {
        TLTPThreadHold(false);
        RTTesslineRefSetHandshakeBound(mBound);
        RTTesslineRefUninit();
        TLBaseClassUninit();
        KQTLUninit();
        KQComUninit();
        QXHostClassesUninstall();
        QXAsyncSocketUninit();
        NCExit();
        NCSetIPSocketSet(nullptr);
        TLTPThreadSetWakeInterval(1000);
        for (LStrHandle h : mURLs)
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
        ScriptTest::TearDown();
        WEventQueueInit(0);
    }
    LStrHandle URL(const std::string& s) {
        mURLs.push_back(MakeURL(s));
        return mURLs.back();
    }

    // Serves the main thread (posted procedures, its occurrence handlers)
    // until pred holds; false after the bound.
    bool Serve(const std::function<bool()>& pred, int32 boundMs = kWaitMs) {
        return PumpUntil(
            [&] {
                WDispatchPendingEvents();
                OccurRunPendingHere();
                return pred();
            },
            boundMs);
    }
    static bool Idle(MechVI* m) { return m->t->state() == kVIStateIdle && m->t->e1()->state == 0; }
    // Serves the main thread until the server received count messages of
    // command.
    bool Received(TLTPServer& server, int32 command, size_t count) {
        return Serve([&] { return Count(server.Received(), command) >= count; });
    }

    // The case's server address.
    std::string Host() const { return mHost.Dotted(); }

    std::vector<LStrHandle> mURLs;
    const qxtest::FreeAddress mHost{{tltptest::kTLTPPort}};
    // The handshake bound as it was; tests may shorten it.
    int32 mBound = RTTesslineRefSetHandshakeBound(10000);
};

// A refnum opened for reading and writing on an item the server confirms:
// the open ends once the item is active, a read waiting for new data ends
// with the value the server pushes, a blocking write ends when the server
// acknowledges it, and a close that waits for the disconnect ends by it and
// takes the item (and the connection) off the server.
TEST_F(DiagramTLTLTPTest, AValuePushedIsReadAndAnAcknowledgedWriteAndACloseEndWithoutError) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true, true);
    LStrHandle url = URL("tltp://" + Host() + "/Plant/Level");
    int32 ref = 0;
    size_t writesSeen = 0;
    Value got, put;
    got.n = 99;
    put.n = 4711;
    Script sc({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&ref, url, 2, kWaitMs, pb); },
        // Waits for new data: the server pushes it once this sleeps.
        [&](TLParamBlock* pb) {
            AsIO(pb, &got);
            return RTTesslineRefRead(&ref, kTLInputRefnum, kWaitMs, 1, pb);
        },
        [&](TLParamBlock* pb) {
            AsIO(pb, &put);
            const MgErr err = RTTesslineRefWrite(&ref, kTLInputRefnum, kWaitMs, pb);
            writesSeen = Count(server.Received(), tltptest::kSetValWithReply);
            return err;
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(ref, kWaitMs, pb); },
    });
    MechVI* vi = Run("tltpvalue", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return sc.out[1].pended.load() || sc.out[1].done.load(); }))
        << sc.out[0].result << " " << sc.out[0].error;
    ASSERT_EQ(sc.out[0].result, 55);
    ASSERT_EQ(sc.out[0].error, 0);
    EXPECT_EQ(sc.out[0].timedOut, 0);
    ASSERT_TRUE(sc.out[1].pended.load()) << sc.out[1].result;
    // The item as the server saw it: read, write and automatic updates.
    const std::vector<Message> connects = Of(server.Received(), tltptest::kConnectToItem);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].name, "Plant/Level");
    EXPECT_EQ(connects[0].number, 7);
    ASSERT_TRUE(server.PushValue("plant/level", flexenc::Code(0x0300), flexenc::I32Data(1234)));
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    ASSERT_EQ(sc.at, sc.steps.size());
    EXPECT_EQ(sc.out[1].error, 0);
    EXPECT_EQ(sc.out[1].timedOut, 0);
    EXPECT_EQ(got.n, 1234);
    // The write went out acknowledged and ended by the server's reply.
    ExpectAcknowledgedWriteEnded(sc.out[2], writesSeen);
    const std::vector<Message> writes = Of(server.Received(), tltptest::kSetValWithReply);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, "Plant/Level");
    EXPECT_EQ(WrittenValue(writes[0]), 4711);
    // The close waited for the disconnect, not for its deadline.
    EXPECT_EQ(sc.out[3].result, 55);
    EXPECT_EQ(sc.out[3].error, 0);
    EXPECT_EQ(sc.out[3].timedOut, 0);
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
    EXPECT_FALSE(RTTesslineRefIsValid(uInt32(ref)));
    ASSERT_TRUE(Received(server, tltptest::kDisconnect, 1));
    EXPECT_EQ(Count(server.Received(), tltptest::kRemoveItem), 1u);
    EXPECT_TRUE(Serve([&] { return !server.ClientOpen(); }));
}

// A refnum opened and closed without trouble, and a read of a void value
// the server pushes, raise no report: the clean-up procedure was set up and
// removed as asked, and a void value is no error (the read gives the
// output's default and no error).
TEST_F(DiagramTLTLTPTest, ASuccessfulOpenReadOfAVoidValueAndCloseReportNothing) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true);
    LStrHandle url = URL("tltp://" + Host() + "/Plant/Idle");
    int32 ref = 0;
    Value got;
    got.n = 99;
    qxtest::ReportCapture reports;
    Script sc({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&ref, url, 0, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            AsIO(pb, &got);
            return RTTesslineRefRead(&ref, kTLInputRefnum, kWaitMs, 1, pb);
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(ref, kWaitMs, pb); },
    });
    MechVI* vi = Run("tltpquiet", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return sc.out[1].pended.load() || sc.out[1].done.load(); }));
    ASSERT_TRUE(sc.out[1].pended.load()) << sc.out[0].error << " " << sc.out[1].result;
    ASSERT_TRUE(server.PushValue("Plant/Idle", flexenc::Code(0x0000), {}));
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    ASSERT_EQ(sc.at, sc.steps.size());
    EXPECT_EQ(sc.out[0].error, 0);
    EXPECT_EQ(sc.out[1].error, 0);
    EXPECT_EQ(sc.out[1].timedOut, 0);
    EXPECT_EQ(got.n, 0);
    EXPECT_EQ(sc.out[2].error, 0);
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
    for (const qxtest::CapturedReport& r : reports.Reports())
        EXPECT_TRUE(r.severity == kDbgPrintf && r.message.find("clean up proc") == std::string::npos)
            << r.file << ":" << r.line << " " << r.message;
}

// A large value the server pushes to a VI that reads it is walked about once
// on its way (framed from the stream, handed from the connection to the item,
// to the refnum's buffer and to the read): the steps all walks take from the
// push to the end of the read stay within twice those of one walk of the
// value. An array of clusters of a tagged string and an integer takes steps
// for every element, so a walk more would show.
TEST_F(DiagramTLTLTPTest, ALargeValuePushedToAReaderIsWalkedAboutOnce) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true);
    constexpr int32 kElements = 20000;
    const auto [desc, data] = flexenc::ManyStepArray(kElements);
    const Bytes block = flexenc::Block(desc, data);
    const int64 before = QXFlexWalkSteps();
    ASSERT_EQ(QXFlexValidate(block.data(), int32(block.size()), kQXFlexStrict | kQXFlexWithData), int32(block.size()));
    const int64 oneWalk = QXFlexWalkSteps() - before;
    ASSERT_GT(oneWalk, 2 * kElements);

    LStrHandle url = URL("tltp://" + Host() + "/Plant/Log");
    int32 ref = 0;
    Value got;
    Script sc({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&ref, url, 0, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            AsIO(pb, &got);
            return RTTesslineRefRead(&ref, kTLInputRefnum, kWaitMs, 1, pb);
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(ref, 0, pb); },
    });
    MechVI* vi = Run("tltplarge", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return sc.out[1].pended.load() || sc.out[1].done.load(); }));
    ASSERT_TRUE(sc.out[1].pended.load()) << sc.out[0].error << " " << sc.out[1].result;
    const int64 start = QXFlexWalkSteps();
    ASSERT_TRUE(server.PushValue("Plant/Log", desc, data));
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    const int64 taken = QXFlexWalkSteps() - start;
    ASSERT_EQ(sc.at, sc.steps.size());
    EXPECT_EQ(sc.out[1].error, 0);
    EXPECT_EQ(sc.out[1].timedOut, 0);
    EXPECT_GE(taken, oneWalk);
    EXPECT_LE(taken, 2 * oneWalk) << "one walk takes " << oneWalk << " steps";
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
}

// While one server's large value is being checked and built (held there),
// a VI's calls to another, healthy server go on: its refnum opens, and a
// read there ends with that server's value while the large value is still
// held. Once released, the large value reaches the VI that waits for it.
TEST_F(DiagramTLTLTPTest, AValueInProgressOnOneConnectionHoldsNoCallToAnotherServer) {
    const qxtest::FreeAddress otherHost{{tltptest::kTLTPPort}};
    ASSERT_TRUE(otherHost.Ok());
    TLTPServer big(Host());
    TLTPServer healthy(otherHost.Dotted());
    ASSERT_TRUE(big.Ok());
    ASSERT_TRUE(healthy.Ok());
    big.Answer(3, true);
    healthy.Answer(3, true);
    qxtest::DecodeHold hold(1 << 19);
    LStrHandle bigURL = URL("tltp://" + Host() + "/Archive");
    LStrHandle healthyURL = URL("tltp://" + otherHost.Dotted() + "/Level");
    int32 bigRef = 0, healthyRef = 0;
    Value waited, got;
    waited.n = 99;
    got.n = 99;
    Script waiter({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&bigRef, bigURL, 0, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            AsIO(pb, &waited);
            return RTTesslineRefRead(&bigRef, kTLInputRefnum, 3 * kWaitMs, 1, pb);
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(bigRef, 0, pb); },
    });
    MechVI* w = Run("tltpheldbig", &waiter);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(Serve([&] { return waiter.out[1].pended.load() || waiter.out[1].done.load(); }));
    ASSERT_TRUE(waiter.out[1].pended.load()) << waiter.out[0].error << " " << waiter.out[1].result;
    // A string of 1 MB: held as it is about to be checked.
    ASSERT_TRUE(big.PushValue("Archive", flexenc::Code(0x0900), flexenc::StringData(std::string(1 << 20, 'x'))));
    ASSERT_TRUE(Serve([&] { return hold.Entered(); }));

    Script reader({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&healthyRef, healthyURL, 0, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            AsIO(pb, &got);
            return RTTesslineRefRead(&healthyRef, kTLInputRefnum, kWaitMs, 1, pb);
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(healthyRef, 0, pb); },
    });
    MechVI* r = Run("tltphealthy", &reader);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(Serve([&] { return reader.out[1].pended.load() || reader.out[1].done.load(); }));
    ASSERT_TRUE(reader.out[1].pended.load()) << reader.out[0].error << " " << reader.out[1].result;
    EXPECT_EQ(reader.out[0].error, 0);
    ASSERT_TRUE(healthy.PushValue("Level", flexenc::Code(0x0300), flexenc::I32Data(321)));
    ASSERT_TRUE(Serve([&] { return Idle(r); }));
    EXPECT_TRUE(hold.Held()) << "the healthy server's call waited for the large value";
    EXPECT_EQ(reader.out[1].error, 0);
    EXPECT_EQ(reader.out[1].timedOut, 0);
    EXPECT_EQ(got.n, 321);
    EXPECT_FALSE(waiter.out[1].done.load());

    hold.Release();
    ASSERT_TRUE(Serve([&] { return Idle(w); }));
    EXPECT_EQ(waiter.out[1].error, 0);
    EXPECT_EQ(waiter.out[1].timedOut, 0); // a string read as a number: the default, but it arrived
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
}

// A blocking write the server never answers ends at the caller's deadline
// with error 0 and timed-out true; the refnum stays usable: a write that
// does not wait (time-out 0) ends once the value has gone out, a blocking
// write the server does acknowledge ends without timing out, and an
// immediate close releases the refnum.
TEST_F(DiagramTLTLTPTest, AnUnansweredWriteTimesOutAndTheRefnumStaysUsable) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true);
    LStrHandle url = URL("tltp://" + Host() + "/Valve");
    int32 ref = 0;
    size_t writesSeen = 0;
    Value first, second, third;
    first.n = 11;
    second.n = 22;
    third.n = 33;
    Script sc({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&ref, url, 1, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            AsIO(pb, &first);
            return RTTesslineRefWrite(&ref, kTLInputRefnum, 300, pb);
        },
        [&](TLParamBlock* pb) {
            AsIO(pb, &second);
            return RTTesslineRefWrite(&ref, kTLInputRefnum, 0, pb);
        },
        // The server answers from here on.
        [&](TLParamBlock* pb) {
            AsIO(pb, &third);
            server.ReplyToWrites(true);
            const MgErr err = RTTesslineRefWrite(&ref, kTLInputRefnum, kWaitMs, pb);
            writesSeen = Count(server.Received(), tltptest::kSetValWithReply);
            return err;
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(ref, 0, pb); },
    });
    MechVI* vi = Run("tltptimeout", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    ASSERT_EQ(sc.at, sc.steps.size());
    EXPECT_EQ(sc.out[0].error, 0);
    EXPECT_EQ(sc.out[0].timedOut, 0);
    // Unanswered: timed out, not an error.
    EXPECT_EQ(sc.out[1].result, 55);
    EXPECT_EQ(sc.out[1].error, 0);
    EXPECT_EQ(sc.out[1].timedOut, 1);
    // Not waiting for the server: ends when the value has gone out.
    EXPECT_EQ(sc.out[2].error, 0);
    EXPECT_EQ(sc.out[2].timedOut, 0);
    // Answered: ended by the reply.
    ExpectAcknowledgedWriteEnded(sc.out[3], writesSeen);
    EXPECT_EQ(sc.out[4].result, 0);
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
    // Each write reached the server once, in order, each with its own id.
    const std::vector<Message> writes = Of(server.Received(), tltptest::kSetValWithReply);
    ASSERT_EQ(writes.size(), 3u);
    const int32 values[] = {11, 22, 33};
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(WrittenValue(writes[i]), values[i]) << i;
        EXPECT_EQ(writes[i].name, "Valve") << i;
        if (i) {
            EXPECT_NE(writes[i].writeId, writes[i - 1].writeId) << i;
        }
    }
    const std::vector<Message> connects = Of(server.Received(), tltptest::kConnectToItem);
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(connects[0].number & 0x04, 0x04);
    EXPECT_TRUE(Received(server, tltptest::kDisconnect, 1));
}

// The server's late reply to a write that has timed out ("Write end: " with
// the old id) does not end the next write, which still waits for its own
// reply. A second refnum reading the item is the barrier: the late reply
// hands it the first value, and a value the server pushes after the late
// reply reaches it only once the writer has been told.
TEST_F(DiagramTLTLTPTest, ALateReplyToATimedOutWriteDoesNotEndTheNextWrite) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true);
    LStrHandle url = URL("tltp://" + Host() + "/Setpoint");
    int32 readerRef = 0, writerRef = 0;
    Value first, second, late, next;
    late.n = 11;
    next.n = 22;
    Script reader({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&readerRef, url, 0, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            AsIO(pb, &first);
            return RTTesslineRefRead(&readerRef, kTLInputRefnum, kWaitMs, 1, pb);
        },
        [&](TLParamBlock* pb) {
            AsIO(pb, &second);
            return RTTesslineRefRead(&readerRef, kTLInputRefnum, kWaitMs, 1, pb);
        },
    });
    Script writer({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&writerRef, url, 1, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            AsIO(pb, &late);
            return RTTesslineRefWrite(&writerRef, kTLInputRefnum, 300, pb);
        },
        [&](TLParamBlock* pb) {
            AsIO(pb, &next);
            return RTTesslineRefWrite(&writerRef, kTLInputRefnum, kWaitMs, pb);
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(writerRef, 0, pb); },
    });
    MechVI* r = Run("tltplatereader", &reader);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(Serve([&] { return reader.out[1].pended.load() || reader.out[1].done.load(); }));
    ASSERT_TRUE(reader.out[1].pended.load()) << reader.out[0].error << " " << reader.out[1].result;
    MechVI* w = Run("tltplatewriter", &writer);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(Serve([&] { return writer.out[2].pended.load() || writer.out[2].done.load(); }));
    ASSERT_TRUE(writer.out[2].pended.load()) << writer.out[2].result;
    EXPECT_EQ(writer.out[1].error, 0);
    EXPECT_EQ(writer.out[1].timedOut, 1);
    ASSERT_TRUE(Received(server, tltptest::kSetValWithReply, 2));
    const std::vector<Message> writes = Of(server.Received(), tltptest::kSetValWithReply);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(WrittenValue(writes[0]), 11);
    EXPECT_EQ(WrittenValue(writes[1]), 22);
    ASSERT_NE(writes[0].writeId, writes[1].writeId);

    // The late reply, then a value: once the reader has the value, the
    // writer has been told of the late reply.
    ASSERT_TRUE(server.SetValReply(writes[0].writeId, true));
    ASSERT_TRUE(server.PushValue("Setpoint", flexenc::Code(0x0300), flexenc::I32Data(777)));
    ASSERT_TRUE(Serve([&] { return Idle(r); }));
    ASSERT_EQ(reader.at, reader.steps.size());
    EXPECT_EQ(reader.out[1].error, 0);
    EXPECT_EQ(first.n, 11);
    EXPECT_EQ(reader.out[2].error, 0);
    EXPECT_EQ(second.n, 777);
    // The writer is still busy with its write.
    TLParamBlock pb{};
    Value v;
    AsIO(&pb, &v);
    EXPECT_EQ(RTTesslineRefRead(&writerRef, kTLInputRefnum, 0, 0, &pb), 1180);
    EXPECT_FALSE(writer.out[2].done.load());

    // Its own reply ends it, not timed out.
    ASSERT_TRUE(server.SetValReply(writes[1].writeId, true));
    ASSERT_TRUE(Serve([&] { return Idle(w); }));
    ASSERT_EQ(writer.at, writer.steps.size());
    EXPECT_EQ(writer.out[2].error, 0);
    EXPECT_EQ(writer.out[2].timedOut, 0);
    EXPECT_EQ(writer.out[3].result, 0);
}

// A read waiting for new data ends when the server reports an error for its
// item: timed out, with the server's error converted.
TEST_F(DiagramTLTLTPTest, AServerErrorForTheItemEndsAWaitingRead) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true);
    const struct {
        int32 code; // the server's error command
        MgErr error;
    } cases[] = {
        {52, 1101}, // no read access
        {53, 1139}, // illegal name
        {54, 1141}, // too many connections: every item of the connection
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string item = "Tank" + std::to_string(n);
        LStrHandle url = URL("tltp://" + Host() + "/" + item);
        int32 ref = 0;
        Value v;
        Script sc({
            [&](TLParamBlock* pb) { return RTTesslineRefOpen(&ref, url, 0, kWaitMs, pb); },
            [&](TLParamBlock* pb) {
                AsIO(pb, &v);
                return RTTesslineRefRead(&ref, kTLInputRefnum, kWaitMs, 1, pb);
            },
        });
        const std::string name = "tltperror" + std::to_string(n++);
        MechVI* vi = Run(name.c_str(), &sc);
        ASSERT_NE(vi, nullptr);
        ASSERT_TRUE(Serve([&] { return sc.out[1].pended.load() || sc.out[1].done.load(); })) << n;
        ASSERT_TRUE(sc.out[1].pended.load()) << n << " " << sc.out[0].error << " " << sc.out[1].result;
        ASSERT_TRUE(server.Error(c.code, item)) << n;
        ASSERT_TRUE(Serve([&] { return Idle(vi); })) << n;
        EXPECT_EQ(sc.out[1].error, c.error) << n;
        EXPECT_EQ(sc.out[1].timedOut, 1) << n;
    }
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
}

// A server at level 2 takes plain writes and acknowledges none: a blocking
// write answers 1183 at once (the value has still gone out), a write that
// does not wait ends without error.
TEST_F(DiagramTLTLTPTest, WritesToAServerThatDoesNotAcknowledgeThem) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(2);
    LStrHandle url = URL("tltp://" + Host() + "/Pump");
    int32 ref = 0;
    Value blocking, plain;
    blocking.n = 5;
    plain.n = 6;
    Script sc({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&ref, url, 1, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            AsIO(pb, &blocking);
            return RTTesslineRefWrite(&ref, kTLInputRefnum, kWaitMs, pb);
        },
        [&](TLParamBlock* pb) {
            AsIO(pb, &plain);
            return RTTesslineRefWrite(&ref, kTLInputRefnum, 0, pb);
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(ref, 0, pb); },
    });
    MechVI* vi = Run("tltpplain", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    ASSERT_EQ(sc.at, sc.steps.size());
    EXPECT_EQ(sc.out[0].error, 0);
    EXPECT_EQ(sc.out[1].result, 1183);
    EXPECT_EQ(sc.out[1].timedOut, 0);
    EXPECT_EQ(sc.out[2].result, 0);
    EXPECT_EQ(sc.out[2].timedOut, 0);
    EXPECT_EQ(sc.out[3].result, 0);
    ASSERT_TRUE(Received(server, tltptest::kSetVal, 2));
    const std::vector<Message> writes = Of(server.Received(), tltptest::kSetVal);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(WrittenValue(writes[0]), 5);
    EXPECT_EQ(WrittenValue(writes[1]), 6);
    EXPECT_EQ(Count(server.Received(), tltptest::kSetValWithReply), 0u);
}

// URL-based call sites, without open or close: a blocking write makes the
// call site's refnum, connects it and ends by the server's reply; a read on
// the same URL at a call site of its own joins the item and gets its value
// (the one written) as new data; when the VI stops both refnums are
// released and the server sees the connection end.
TEST_F(DiagramTLTLTPTest, URLCallSitesConnectOnFirstUseAndTheVIStopReleasesThem) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true, true);
    LStrHandle url = URL("tltp://" + Host() + "/Mixer");
    int32 writerRef = 0, readerRef = 0;
    Value put, got;
    put.n = 808;
    got.n = -1;
    Script sc({
        [&](TLParamBlock* pb) {
            AsIO(pb, &put);
            const MgErr err = RTTesslineRefWrite(&url, kTLInputURL, kWaitMs, pb);
            writerRef = pb->refnum;
            return err;
        },
        [&](TLParamBlock* pb) {
            AsIO(pb, &got);
            pb->refnum = 0;
            const MgErr err = RTTesslineRefRead(&url, kTLInputURL, kWaitMs, 1, pb);
            readerRef = pb->refnum;
            return err;
        },
    });
    MechVI* vi = Run("tltpcallsites", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    ASSERT_EQ(sc.at, sc.steps.size());
    EXPECT_EQ(sc.out[0].error, 0);
    EXPECT_EQ(sc.out[0].timedOut, 0);
    EXPECT_EQ(sc.out[1].error, 0);
    EXPECT_EQ(sc.out[1].timedOut, 0);
    EXPECT_EQ(got.n, 808);
    EXPECT_NE(writerRef, readerRef);
    const std::vector<Message> writes = Of(server.Received(), tltptest::kSetValWithReply);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(WrittenValue(writes[0]), 808);
    // The VI has stopped.
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
    EXPECT_FALSE(RTTesslineRefIsValid(uInt32(writerRef)));
    EXPECT_FALSE(RTTesslineRefIsValid(uInt32(readerRef)));
    ASSERT_TRUE(Received(server, tltptest::kDisconnect, 1));
    EXPECT_TRUE(Serve([&] { return !server.ClientOpen(); }));
}

// Writes whose value cannot go out (the client's thread is held, so no
// "Write begin: " comes): one that does not wait ends at the handshake's
// bound, not timed out; a blocking one gets the rest of that bound after
// its own deadline and then ends timed out. Once the thread runs again a
// blocking write ends by the server's reply.
TEST_F(DiagramTLTLTPTest, WritesThatNeverBeginEndByTheHandshakeBound) {
    TLTPServer server(Host());
    ASSERT_TRUE(server.Ok());
    server.Answer(3, true, true);
    RTTesslineRefSetHandshakeBound(400);
    LStrHandle url = URL("tltp://" + Host() + "/Heater");
    int32 ref = 0;
    size_t writesSeen = 0;
    Value a, b, c;
    a.n = 1;
    b.n = 2;
    c.n = 3;
    Script sc({
        [&](TLParamBlock* pb) { return RTTesslineRefOpen(&ref, url, 1, kWaitMs, pb); },
        [&](TLParamBlock* pb) {
            TLTPThreadHold(true);
            AsIO(pb, &a);
            return RTTesslineRefWrite(&ref, kTLInputRefnum, 0, pb);
        },
        [&](TLParamBlock* pb) {
            AsIO(pb, &b);
            return RTTesslineRefWrite(&ref, kTLInputRefnum, 200, pb);
        },
        [&](TLParamBlock* pb) {
            TLTPThreadHold(false);
            AsIO(pb, &c);
            const MgErr err = RTTesslineRefWrite(&ref, kTLInputRefnum, kWaitMs, pb);
            writesSeen = Count(server.Received(), tltptest::kSetValWithReply);
            return err;
        },
        [&](TLParamBlock* pb) { return RTTesslineRefClose(ref, 0, pb); },
    });
    MechVI* vi = Run("tltpnobegin", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    ASSERT_EQ(sc.at, sc.steps.size());
    EXPECT_EQ(sc.out[0].error, 0);
    // The held writes cannot begin, so they wait; the last may be answered
    // within its own call.
    for (size_t i = 1; i <= 2; ++i) {
        EXPECT_EQ(sc.out[i].result, 55) << i;
        EXPECT_EQ(sc.out[i].error, 0) << i;
    }
    EXPECT_EQ(sc.out[1].timedOut, 0);
    EXPECT_EQ(sc.out[2].timedOut, 1);
    ExpectAcknowledgedWriteEnded(sc.out[3], writesSeen);
    // The held writes folded into the last one queued; the value written
    // last went out last.
    const std::vector<Message> writes = Of(server.Received(), tltptest::kSetValWithReply);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(WrittenValue(writes.back()), 3);
}

// A URL-based read on an address where no server listens: the call site's
// refnum ends its connect in error, and the VI's stop releases it.
TEST_F(DiagramTLTLTPTest, AReadOnAnAddressWithoutAServerEndsInError) {
    LStrHandle url = URL("tltp://" + Host() + "/Nothing");
    Value v;
    int32 ref = 0;
    Script sc({[&](TLParamBlock* pb) {
        AsIO(pb, &v);
        const MgErr err = RTTesslineRefRead(&url, kTLInputURL, kWaitMs, 0, pb);
        ref = pb->refnum;
        return err;
    }});
    MechVI* vi = Run("tltpnowhere", &sc);
    ASSERT_NE(vi, nullptr);
    ASSERT_TRUE(Serve([&] { return Idle(vi); }));
    ASSERT_EQ(sc.at, sc.steps.size());
    EXPECT_EQ(sc.out[0].result, 55);
    EXPECT_NE(sc.out[0].error, 0);
    EXPECT_NE(sc.out[0].error, 56); // refused, not timed out
    EXPECT_TRUE(Serve([&] { return RTTesslineRefLiveCount() == 0; }));
    EXPECT_FALSE(RTTesslineRefIsValid(uInt32(ref)));
}

} // namespace
