// Tests of the session's reconciliation plan: how the host's sockets follow
// the engine's replay after a reconnect.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "hostproxy/session.h"

using namespace hostproxy;

namespace {

// Sets just the four identifying fields and leaves the rest at their defaults, so a test states
// explicitly whatever else it needs.
ReplaySocket Tcp(int32_t n) {
    ReplaySocket r;
    r.number = n;
    r.family = 2;
    r.type = 1;
    r.protocol = 6;
    return r;
}

// What the host holds for a record, in the given state.
SessionSocket Held(const ReplaySocket& r, SocketState state = SocketState::kCreated) {
    // Going through FromRecord makes the held side match the record field for field; a planned
    // difference can then come only from the state or from a later change to the record.
    SessionSocket s = FromRecord(r);
    s.state = state;
    return s;
}

// One row of the table below. Rows are brace-initialised by position, so adding or moving a field
// means editing each row.
struct PlanCase {
    const char* name;
    // What the host holds under number 5 (nothing when held is false) ...
    bool held;
    // Read only when held is true; the row that holds nothing passes kFree as a filler.
    SocketState state;
    // ... and how the engine's replayed record differs from it.
    std::function<void(ReplaySocket&)> change;
    // When false the replay stays empty and change is not called.
    bool replayed;
    ReconcileAction expect;
};

class SessionPlanTest : public ::testing::TestWithParam<PlanCase> {};

} // namespace

// Both sides start from the same base record and change touches only the replayed copy, so the
// expected action follows from that one difference, from the held state, or from one side being
// absent.
TEST_P(SessionPlanTest, PlansOneStep) {
    const PlanCase& c = GetParam();
    ReplaySocket base = Tcp(5);
    // The base is already bound and has one option, so rows can alter or extend existing settings.
    // BoundElsewhereIsRecreated, for instance, turns address[3] from 80 into 81.
    base.bound = true;
    base.address[0] = 2;
    base.address[3] = 80;
    base.options.push_back({0xFFFF, 4, {1, 0, 0, 0}});
    Session session;
    if (c.held) session.Record(5, Held(base, c.state));
    Replay replay;
    if (c.replayed) {
        ReplaySocket r = base;
        // Rows without a difference pass nullptr, which makes an empty std::function; calling that
        // would throw.
        if (c.change) c.change(r);
        replay.sockets.push_back(r);
    }
    std::vector<ReconcileStep> steps = session.Plan(replay);
    // A fatal assertion, because steps[0] must not be read from an empty vector.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].number, 5);
    EXPECT_EQ(steps[0].action, c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionPlanTest,
    ::testing::Values(PlanCase{"SameRecordIsKept", true, SocketState::kCreated, nullptr, true, ReconcileAction::kKeep},
                      PlanCase{"NewOptionIsApplied", true, SocketState::kCreated,
                               [](ReplaySocket& r) {
                                   // Added behind the base option, which still matches. An extra
                                   // setting can be put on the existing socket, so kUpdate is
                                   // expected and not kRecreate.
                                   r.options.push_back({6, 1, {1, 0, 0, 0}});
                               },
                               true, ReconcileAction::kUpdate},
                      PlanCase{"NewIoctlIsApplied", true, SocketState::kCreated,
                               [](ReplaySocket& r) {
                                   // The hex literal is too large for int32_t and therefore
                                   // unsigned; the cast makes the conversion explicit inside the
                                   // braces, where narrowing is an error.
                                   r.ioctls.push_back({int32_t(0x8004667E), 1});
                               },
                               true, ReconcileAction::kUpdate},
                      PlanCase{"ListenMadeWhileDownIsApplied", true, SocketState::kCreated,
                               [](ReplaySocket& r) {
                                   r.listening = true;
                                   r.backlog = 5;
                               },
                               true, ReconcileAction::kUpdate},
                      PlanCase{"BoundElsewhereIsRecreated", true, SocketState::kCreated,
                               [](ReplaySocket& r) { r.address[3] = 81; }, true, ReconcileAction::kRecreate},
                      PlanCase{"OtherTypeIsRecreated", true, SocketState::kCreated, [](ReplaySocket& r) { r.type = 2; },
                               true, ReconcileAction::kRecreate},
                      PlanCase{"NotHeldIsRecreated", false, SocketState::kFree, nullptr, true,
                               ReconcileAction::kRecreate},
                      PlanCase{"ConnectedUnderTheNumberIsRecreated", true, SocketState::kConnected, nullptr, true,
                               ReconcileAction::kRecreate},
                      PlanCase{"UnconnectedNotReplayedIsClosed", true, SocketState::kCreated, nullptr, false,
                               ReconcileAction::kClose}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The counterpart of UnconnectedNotReplayedIsClosed: with the same empty replay, a kCreated socket
// gets a kClose step while a kConnected one gets no step at all.
TEST(SessionPlan, ConnectedSocketsNotReplayedAreLeftAlone) {
    Session session;
    session.Record(9, Held(Tcp(9), SocketState::kConnected));
    EXPECT_TRUE(session.Plan(Replay{}).empty());
}

TEST(SessionPlan, ApplyRecordsTheOutcome) {
    Session session;
    ReplaySocket r = Tcp(3);
    Replay replay;
    replay.sockets.push_back(r);
    // Nothing is held under 3 yet, so the single step is the re-creation that Apply is then told
    // has succeeded.
    std::vector<ReconcileStep> steps = session.Plan(replay);
    ASSERT_EQ(steps.size(), 1u);
    session.Apply(steps[0], true);
    EXPECT_EQ(session.Get(3).state, SocketState::kCreated);
    // Number 3 is now taken, yet the answer is 0, the lowest number, which is still free.
    EXPECT_EQ(session.FindFree(), 0);
    // The step points into replay.sockets, so replay must outlive it and must not grow meanwhile.
    // A failed outcome empties the slot that the successful one had filled.
    session.Apply({ReconcileAction::kRecreate, 3, &replay.sockets[0]}, false); // re-creation failed
    EXPECT_EQ(session.Get(3).state, SocketState::kFree);
    EXPECT_EQ(session.Get(300).state, SocketState::kFree); // out of range: empty
}

TEST(SessionFromRecord, CarriesEveryFieldOfTheRecord) {
    ReplaySocket r = Tcp(4);
    r.options.push_back({6, 1, {1, 0, 0, 0}});
    r.ioctls.push_back({int32_t(0x8004667E), 1});
    r.bound = true;
    // Gives the bytes the distinct values 1 to 16, so a copy that is cut short or shifted fails
    // the memcmp below.
    for (int i = 0; i < 16; ++i)
        r.address[i] = uint8_t(i + 1);
    r.listening = true;
    r.backlog = 7;
    const SessionSocket s = FromRecord(r);
    EXPECT_EQ(s.state, SocketState::kCreated);
    EXPECT_EQ(s.family, 2);
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.protocol, 6);
    ASSERT_EQ(s.options.size(), 1u);
    EXPECT_EQ(s.options[0].data, r.options[0].data);
    ASSERT_EQ(s.ioctls.size(), 1u);
    EXPECT_EQ(s.ioctls[0].command, r.ioctls[0].command);
    EXPECT_TRUE(s.bound);
    EXPECT_EQ(memcmp(s.address, r.address, 16), 0);
    EXPECT_TRUE(s.listening);
    EXPECT_EQ(s.backlog, 7);
    // A record that plans as kept against what FromRecord made.
    Session session;
    // Stored under 4, the number Tcp gave the record; under another number the plan would not pair
    // the two.
    session.Record(4, s);
    Replay replay;
    replay.sockets.push_back(r);
    std::vector<ReconcileStep> steps = session.Plan(replay);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].action, ReconcileAction::kKeep);
}
