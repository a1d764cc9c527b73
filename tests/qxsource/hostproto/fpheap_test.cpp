// Remote panels on a full heap: the engine's thread is refused blocks from a
// few sizes up from each step of a client's visit on (it connects, asks for
// the protocol, shakes hands, opens a panel, attaches, takes control and asks
// for the tag list); the engine survives, and with memory back the next
// client is served.

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tests/qxsource/hostproto/fpmsg_fixture.h"
#include "tests/support/failalloc.h"

namespace qxtest {
namespace {

// A client's usual visit: "served", or the step at which it failed. Before
// step `from` (0 the connection, 1 the protocol request, ...) dry() runs
// once.
std::string Visit(RPClient& c, uint16_t port, int ms, int from = -1, const std::function<void()>& dry = {}) {
    int step = 0;
    auto at = [&] {
        if (step++ == from) dry();
    };
    RPPacket p;
    at();
    if (!c.Connect(kLoop, port, 0, ms)) return "connect";
    at();
    if (!c.RequestFPP(nullptr, ms)) return "FPP";
    at();
    if (!c.Handshake(kFPServerVersion, kFPServerVersion, 9, "client", &p, ms)) return "handshake";
    if (p.Word(5) != 0) return "handshake error " + std::to_string(p.Word(5));
    at();
    c.Send(2, 0, {}, PStrBytes("fpv.vi"));
    do {
        if (!c.Read(&p, ms)) return "open";
    } while (p.Op() != 17 && p.Op() != 24);
    if (p.Op() != 17) return "open refused";
    const int32_t ref = p.Word(0);
    at();
    c.Send(3, ref);
    if (!c.WaitFor(22, &p, ms)) return "attach";
    at();
    c.Send(10, ref);
    if (!c.WaitFor(26, &p, ms)) return "control";
    at();
    static const std::vector<uint8_t> kTags = {0, 0, 0, 1, 3, 't', 'a', 'g'};
    c.Send(kFPOpTagList, 0, {}, kTags);
    if (!c.WaitFor(kFPOpTagListReply, &p, ms)) return "tag list";
    return "served";
}

class FPHeapTest : public FPMsgTest {};

// Each step of a visit in turn is the first one this thread (the engine's)
// serves on a dry heap: the visit goes on or ends there, the server neither
// stops nor hangs, and with memory back the next client is served.
TEST_F(FPHeapTest, AFullHeapEndsAVisitNotThePanelServer) {
    ASSERT_NE(PanelVI("fpv.vi"), nullptr);
    {
        RPClient first; // what the server makes for its first client is made
        EXPECT_EQ(C([&] { return Visit(first, mPort, kWaitMs); }), "served");
        first.Close();
        ASSERT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
    }
    for (size_t atLeast : {size_t(1), size_t(24), size_t(200), size_t(4096)}) {
        for (int from = 0; from <= 6; ++from) {
            RPClient c;
            std::atomic<bool> wanted{false}, dried{false};
            auto visit = std::async(std::launch::async, [&] {
                return Visit(c, mPort, 3000, from, [&] {
                    wanted.store(true);
                    for (int i = 0; i < 3000 && !dried.load(); ++i)
                        std::this_thread::sleep_for(1ms);
                });
            });
            std::optional<FailAllocs> dry;
            Pump(
                [&] {
                    if (wanted.load() && !dry) {
                        dry.emplace(atLeast);
                        dried.store(true);
                    }
                    return visit.wait_for(0s) == std::future_status::ready;
                },
                kWaitMs);
            dry.reset();
            const std::string starved = visit.get();
            SCOPED_TRACE("dry from " + std::to_string(atLeast) + " at step " + std::to_string(from) +
                         ", the visit: " + starved);
            c.Close();
            EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
            RPClient next;
            EXPECT_EQ(C([&] { return Visit(next, mPort, kWaitMs); }), "served");
            next.Close();
            EXPECT_TRUE(Pump([] { return FPConnectionCount() == 0; }));
        }
    }
}

} // namespace
} // namespace qxtest
