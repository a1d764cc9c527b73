// The whole system's subsystem subVIs (tools/vifixture: wholeaxis.vi,
// wholetltp.vi, wholepoint.vi) run by the real qxengine program, as a
// remote client meets them: the engine is started in a temporary target
// root with the default application resource file and default settings,
// its TCP VI Server (and host protocol) on their own ports at a loopback
// address of the case and process's own; the client opens each VI by path,
// calls it with its inputs and reads its value and its status.
//
// What each VI reaches is real too: the motion library (kqmcdrv.dll in the
// system folder, where the engine's loader finds a library by its bare name)
// bound to the board emulator it loads from there; the scripted TLTP server
// of tests/support on the protocol's port at a loopback address of its own;
// a machine of real-time points (tests/support/pointpeer.h) in another
// process, which the engine's networking library reaches through the RT
// proxy's host side, bound to 127.0.x.2 of a loopback subnet of the case's
// own (the point machine at 127.0.x.3).
//
// Every wait is bounded and ends on the program's answer or exit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/engine_target.h"
#include "tests/support/flexenc.h"
#include "tests/support/pointpeer.h"
#include "tests/support/target_root.h"
#include "tests/support/tltpserver.h"
#include "tests/support/tsrawclient.h"
#include "tools/vifixture/td.h"

extern char** environ;

namespace {

namespace ts = qxtest::ts;
namespace vf = vifixture;
using Clock = std::chrono::steady_clock;

using namespace ts::codes;
using qxtest::kHostPort;
using qxtest::kTSPort;
constexpr int kStartMs = qxtest::kEngineStartMs;
constexpr int kExitMs = qxtest::kEngineExitMs;
constexpr int kReplyMs = 60000;

// Connector panes, as the fixtures declare them.
constexpr char kAxisPane[] =
    "Func(0; 0 U32 'board', 0 U32 'axis', 0 DBL 'target', 0x100 DBL 'position', 0x100 I32 'status')";
constexpr char kTLTPPane[] = "Func(0; 0 String 'url', 0 I32 'value', 0x100 I32 'value read', 0x100 I32 'status')";
constexpr char kPointPane[] = "Func(0; 0 String 'url', 0x100 DBL 'value read', 0x100 I32 'status')";

// The motion library's answers.
constexpr int32_t kNoResource = -70006;
// The engine's answer for a call into outside code that did not complete.
constexpr int32_t kCallNotCompleted = 1097;
constexpr int32_t kNoBoard = -70012;

ts::Bytes Td(const std::string& text) {
    return vf::EncodeTd(vf::ParseTd(text));
}

ts::Bytes I32Value(int32_t v) {
    ts::Bytes b;
    ts::PutLong(&b, v);
    return b;
}

ts::Bytes DBLValue(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    ts::Bytes b;
    ts::PutLong(&b, int32_t(uint32_t(bits >> 32)));
    ts::PutLong(&b, int32_t(uint32_t(bits)));
    return b;
}

ts::Bytes StringValue(const std::string& s) {
    ts::Bytes b;
    ts::PutCountedString(&b, s);
    return b;
}

int32_t AsI32(const ts::Bytes& v) {
    return v.size() == 4 ? ts::GetLong(v.data()) : -1;
}

double AsDBL(const ts::Bytes& v) {
    if (v.size() != 8) return -1e300;
    const uint64_t bits = uint64_t(uint32_t(ts::GetLong(v.data()))) << 32 | uint32_t(ts::GetLong(v.data() + 4));
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// The VI reference of an open reply.
int32_t RefOf(const ts::Reply& r) {
    return r.payload.size() >= 8 ? ts::GetLong(r.payload.data()) : 0;
}

// The values of a call reply's terminals (empty for a terminal that did not
// come back).
std::vector<ts::Bytes> CallOutputs(const ts::Reply& r, size_t terminals) {
    std::vector<ts::Bytes> out;
    size_t at = 0;
    const ts::Bytes& p = r.payload;
    for (size_t i = 0; i < terminals && at + 4 <= p.size(); ++i) {
        const int32_t size = ts::GetLong(p.data() + at);
        at += 4;
        ts::Bytes value;
        if (size > 0 && at + size_t(size) <= p.size()) {
            const size_t tdSize = size_t(p[at]) << 8 | p[at + 1];
            if (tdSize <= size_t(size))
                value.assign(p.begin() + std::ptrdiff_t(at + tdSize), p.begin() + std::ptrdiff_t(at + size_t(size)));
            at += size_t(size);
        }
        out.push_back(value);
    }
    EXPECT_EQ(at, p.size()) << "the reply holds more than its terminals";
    return out;
}

class WholePartsEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mTarget.PickAddress({kTSPort, kHostPort})) << "no free loopback address";
        mAddr = mTarget.address;
        mTarget.Prepare(VI_FIXTURE_DIR, {"wholeaxis.vi", "wholetltp.vi", "wholepoint.vi"}, mTarget.ListenLines());
        // The motion library beside the VI; the board emulator and the
        // configuration store where the library's own loads look.
        if (mWithMotionLibrary) Copy(QX_KQMCDRV, "C/kq-rt/system/kqmcdrv.dll");
        Copy(QX_FAKE_KQMTNCOM, "C/kq-rt/system/KQMtnCom.dll");
        Copy(QX_FAKE_KQMCINIT, "C/kq-rt/system/KQMCInit.dll");
        ASSERT_TRUE(Start());
        ASSERT_TRUE(mTarget.WaitListening(kStartMs)) << Output();
        ASSERT_TRUE(mClient.ConnectTo(mAddr, kTSPort)) << Output();
        ASSERT_TRUE(mClient.Greet()) << Output();
    }
    void TearDown() override { mTarget.ExpectQuits(kExitMs); }

    void Copy(const std::string& from, const std::string& to) { mTarget.Copy(from, to); }

    bool Start() {
        // No outside setting leaks in; the emulator has board 1 (type 27).
        std::vector<std::string> env = {"QX_EMU_BOARDS=1:27"};
        env.insert(env.end(), mExtraEnv.begin(), mExtraEnv.end());
        return mEngine.Start(QXENGINE_PATH, mTarget.root.Dir(), mTarget.OutputFile(), env, {"QXRT_", "QX_EMU_"});
    }

    bool Running() { return mEngine.Running(); }

    // The exit status, or -1 when the program did not end in time.
    int WaitExit(int ms) { return mEngine.WaitExit(ms); }

    std::string Output() const { return mTarget.Output(); }

    ts::Reply Ask(int32_t code, const ts::Bytes& payload) {
        ts::Reply r;
        const int32_t uid = ++mUid;
        EXPECT_TRUE(mClient.Send(ts::Message(0, code, uid, payload)));
        EXPECT_TRUE(mClient.Read(&r, kReplyMs)) << "no reply to " << code << "\n" << Output();
        EXPECT_EQ(r.uniqueID, uid);
        return r;
    }

    // Opens C:\vis\<name> by path with its connector pane's type; the reference.
    int32_t Open(const std::string& name, const char* pane) {
        const ts::Reply r = Ask(kOpenVI, ts::OpenVIPayload(0, ts::FlatAbsolutePath({"C", "vis", name}), "", Td(pane)));
        EXPECT_EQ(r.code, kOpenVIReply);
        EXPECT_EQ(r.error, 0) << Output();
        return RefOf(r);
    }

    // Calls the VI: the inputs given (empty value: left out) and every other
    // terminal wanted; the values of all terminals.
    std::vector<ts::Bytes> Call(int32_t ref, const std::vector<std::pair<std::string, ts::Bytes>>& inputs,
                                size_t terminals) {
        std::vector<ts::CallTerminal> terms(terminals);
        for (size_t i = 0; i < terminals; ++i) {
            if (i < inputs.size()) {
                if (!inputs[i].second.empty())
                    terms[i] = {ts::CallTerminal::kInput, Td(inputs[i].first), inputs[i].second};
            } else {
                terms[i].kind = ts::CallTerminal::kWantedOutput;
            }
        }
        const ts::Reply r = Ask(kCall, ts::CallPayload(ref, terms));
        EXPECT_EQ(r.code, kCallReply);
        EXPECT_EQ(r.error, 0) << Output();
        return CallOutputs(r, terminals);
    }

    qxtest::EngineTarget mTarget;
    qxtest::EngineProcess& mEngine = mTarget.engine;
    std::vector<std::string> mExtraEnv; // for the engine, set before SetUp
    bool mWithMotionLibrary = true;     // kqmcdrv.dll in the system folder
    ts::RawClient mClient;
    uint32_t mAddr = 0;
    int32_t mUid = 0;
};

// wholeaxis.vi gets the motion library's factory through its "XFun" link
// (kqmcCreateInstance), has it make a target-position move part for the
// board, selects the axis, loads the target, starts the move and reads the
// position back through the part's interface, then releases part and
// factory. On the emulator the axis arrives at its target at once, so the
// position read is the target. A board the emulator does not have is
// refused by the factory's board selection, an axis the board does not have
// by the part's axis selection; nothing moves then and the position stays 0.
TEST_F(WholePartsEngine, AnAxisMovesToItsTargetThroughTheMotionLibrary) {
    const int32_t ref = Open("wholeaxis.vi", kAxisPane);
    ASSERT_NE(ref, 0);
    const struct {
        const char* name;
        ts::Bytes board, axis, target;
        double position;
        int32_t status;
    } rows[] = {
        {"axis 2 forward", I32Value(1), I32Value(2), DBLValue(250.75), 250.75, 0},
        {"axis 4 backward", I32Value(1), I32Value(4), DBLValue(-12.125), -12.125, 0},
        {"axis 2 again", I32Value(1), I32Value(2), DBLValue(0.5), 0.5, 0},
        {"no such axis", I32Value(1), I32Value(9), DBLValue(3.0), 0.0, kNoResource},
        {"no such board", I32Value(9), I32Value(1), DBLValue(1.0), 0.0, kNoBoard},
        // Inputs left out keep what the previous call gave (board 9).
        {"inputs left out", {}, {}, {}, 0.0, kNoBoard},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<ts::Bytes> out = Call(ref, {{"U32", r.board}, {"U32", r.axis}, {"DBL", r.target}}, 5);
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(AsI32(out[4]), r.status) << Output();
        EXPECT_EQ(AsDBL(out[3]), r.position);
    }
    ASSERT_TRUE(Running()) << Output();
}

// Without kqmcdrv.dll the VI still loads (its link finds no library), and a
// call answers 1097, the answer of a call into outside code that did not
// complete, without calling anything; the engine runs on.
class WholePartsWithoutMotion : public WholePartsEngine {
protected:
    void SetUp() override {
        mWithMotionLibrary = false;
        WholePartsEngine::SetUp();
    }
};

TEST_F(WholePartsWithoutMotion, WithoutTheLibraryTheAxisPartReportsTheCallNotCompleted) {
    const int32_t ref = Open("wholeaxis.vi", kAxisPane);
    ASSERT_NE(ref, 0);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<ts::Bytes> out =
            Call(ref, {{"U32", I32Value(1)}, {"U32", I32Value(1)}, {"DBL", DBLValue(2.0)}}, 5);
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(AsI32(out[4]), kCallNotCompleted) << Output();
        EXPECT_EQ(AsDBL(out[3]), 0.0);
    }
    ASSERT_TRUE(Running()) << Output();
}

// wholetltp.vi opens its URL on the scripted server, writes its value (the
// server acknowledges it and, as a server that keeps its items does, sends
// the value back) and reads with "wait for updated data", so the value read
// is the one that came back. With no server at the URL's address the open
// fails, nothing is read, and the status says so. TLTP always uses its own
// port, so each server gets a loopback address of its own.
TEST_F(WholePartsEngine, AValueWrittenOverTLTPIsReadBackFromTheServer) {
    const uint32_t serverAddr = qxtest::PickLoopbackAddress({tltptest::kTLTPPort}, 10);
    ASSERT_NE(serverAddr, 0u);
    const std::string served = qxtest::DottedAddress(serverAddr);
    tltptest::TLTPServer server(served);
    ASSERT_TRUE(server.Ok());
    server.AnswerLogon(3);
    server.ConfirmConnects(true);
    server.ReplyToWrites(true);
    server.EchoWrites(true);
    const int32_t ref = Open("wholetltp.vi", kTLTPPane);
    ASSERT_NE(ref, 0);

    for (int32_t value : {4711, -5}) {
        SCOPED_TRACE(value);
        const std::vector<ts::Bytes> out =
            Call(ref, {{"String", StringValue("tltp://" + served + "/Plant/Level")}, {"I32", I32Value(value)}}, 4);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(AsI32(out[3]), 0) << Output();
        EXPECT_EQ(AsI32(out[2]), value);
    }
    // The server saw each value written acknowledged, on the item named.
    std::vector<int32_t> written;
    for (const tltptest::Message& m : server.Received())
        if (m.command == tltptest::kSetValWithReply) {
            EXPECT_EQ(m.name, "Plant/Level");
            EXPECT_EQ(m.valueDesc, flexenc::Code(0x0300));
            written.push_back(m.valueData.size() == 4
                                  ? int32_t(uint32_t(m.valueData[0]) | uint32_t(m.valueData[1]) << 8 |
                                            uint32_t(m.valueData[2]) << 16 | uint32_t(m.valueData[3]) << 24)
                                  : -1);
        }
    EXPECT_EQ(written, (std::vector<int32_t>{4711, -5}));
    // Each run closed its refnum: the server saw the item removed each time.
    EXPECT_TRUE(server.WaitFor([](const auto& m) { return tltptest::Count(m, tltptest::kRemoveItem) >= 2; }));

    // Nobody listens at the other address: its port is held, not listened on.
    const uint32_t goneAddr = qxtest::PickLoopbackAddress({tltptest::kTLTPPort}, 11);
    ASSERT_NE(goneAddr, 0u);
    qxtest::RefusingPort gone(goneAddr, tltptest::kTLTPPort);
    ASSERT_TRUE(gone.Ok());
    const std::vector<ts::Bytes> out = Call(
        ref,
        {{"String", StringValue("tltp://" + qxtest::DottedAddress(goneAddr) + "/Plant/Level")}, {"I32", I32Value(9)}},
        4);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NE(AsI32(out[3]), 0);
    EXPECT_EQ(AsI32(out[2]), 0);
    ASSERT_TRUE(Running()) << Output();
}

// The machine of real-time points in a process of its own.
class WholePointEngine : public WholePartsEngine {
protected:
    void SetUp() override {
        ASSERT_TRUE(mPeer.Start(36.625)) << "no point machine";
        mExtraEnv = mPeer.EngineEnv();
        WholePartsEngine::SetUp();
    }
    void TearDown() override {
        WholePartsEngine::TearDown();
        EXPECT_EQ(mPeer.Stop(), 0);
    }
    qxtest::PointPeer mPeer;
};

// wholepoint.vi opens a "quillon" URL that names the machine, its process
// and a point: the networking library finds the machine through its
// classified ads and asks its process manager for the point, the open and
// the read end without error, the value the point server sends (36.625) is
// the value read and the refnum is closed.
TEST_F(WholePointEngine, APointIsReadFromTheMachineThatServesIt) {
    const int32_t ref = Open("wholepoint.vi", kPointPane);
    ASSERT_NE(ref, 0);
    const std::vector<ts::Bytes> out = Call(ref, {{"String", StringValue(mPeer.Url("Tank"))}}, 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(AsI32(out[2]), 0) << Output();
    ASSERT_EQ(out[1].size(), 8u);
    EXPECT_EQ(AsDBL(out[1]), 36.625) << Output();
    // The machine's process manager was asked for the point.
    std::string asked;
    EXPECT_TRUE(mPeer.AskedOnlyFor("Tank", &asked)) << asked << "\n" << Output();
    // A machine that is not there (127.0.x.4): the part reports an error and
    // reads nothing.
    const std::vector<ts::Bytes> failed =
        Call(ref, {{"String", StringValue("quillon://" + qnraw::Dotted(mPeer.Subnet(), 4) + "/engine/Tank")}}, 3);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_NE(AsI32(failed[2]), 0) << Output();
    EXPECT_EQ(AsDBL(failed[1]), 0.0);
    ASSERT_TRUE(Running()) << Output();
}

} // namespace
