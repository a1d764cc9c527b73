// The RT proxy's doorbells (qxdoorbell.h): a ring wakes a waiter in another
// process; the engine's channel and the host side's channel hand rings over
// whichever side rings; the engine's WinSock runs end to end against the
// in-process host side and the qxhostproxy program with the doorbell off on
// either side (that side polls, the other still rings); resets and
// reconnections complete while callers keep ringing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostproxy/channel.h"
#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "platform/physmem.h"
#include "qxdoorbell.h"
#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxychannel.h"
#include "rtproxy/rtproxysock.h"
#include "tests/rtproxy/rtproxy_test_util.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A fresh RT proxy window of this test.
class Window {
public:
    Window() { EXPECT_TRUE(pl::PhysWindowOpen(nullptr, &mWin)); }
    ~Window() { pl::PhysWindowClose(&mWin); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    uInt8* Base() const { return static_cast<uInt8*>(mWin.base); }
    const char* Name() const { return mWin.name; }

private:
    pl::PhysWindow mWin;
};

// Waits (bounded by seconds) until pred holds, looking every millisecond.
constexpr int kEventuallyMs = 20000;

// ---- the doorbell itself -----------------------------------------------------

TEST(QxDoorbell, SwitchedOffItNeitherRingsNorWaits) {
    uint32_t words[2] = {7, 0};
    QxDoorbell bell(words, true, false);
    EXPECT_FALSE(bell.Enabled());
    bell.Ring();
    EXPECT_EQ(words[0], 7u);
    EXPECT_FALSE(bell.Wait(bell.Ticket(), 1)); // the caller sleeps instead
    EXPECT_EQ(words[1], 0u);
    QxLocalDoorbell local(false);
    EXPECT_FALSE(local.Wait(local.Ticket(), 1));
    // Nor does it spin: the caller sleeps its interval at once.
    uint32_t catches = qxdoorbell::SpinCatches();
    EXPECT_FALSE(bell.Await(bell.Ticket(), 1, kQxSpinPeerBusy));
    EXPECT_FALSE(local.Await(local.Ticket(), 1));
    EXPECT_EQ(qxdoorbell::SpinCatches(), catches);
    EXPECT_EQ(words[1], 0u);
}

TEST(QxDoorbell, AWaitForAnOldTicketReturnsAtOnce) {
    QxLocalDoorbell bell;
    uint32_t ticket = bell.Ticket();
    bell.Ring();
    EXPECT_NE(bell.Ticket(), ticket);
    // Rung already: returns without waiting its (long) bound.
    EXPECT_TRUE(bell.Wait(ticket, 60000));
}

// ---- spinning before the sleep ----------------------------------------------

// Up to kSpinTries waits, each on bellOf(try) at the wait site, while another
// thread rings that doorbell as soon as the wait is announced, until a spin
// sees a ring: both threads must be on a processor at once for that, which
// on a small, loaded or emulated machine can take many tries. Each wait must
// be woken; returns the tries it took, 0 when no spin saw a ring.
constexpr int kSpinTries = 3000;
template <class BellOf> int TriesUntilASpinCatches(BellOf bellOf, uint32_t site) {
    std::atomic<int> announced{-1};
    std::atomic<bool> stop{false};
    std::thread ringer([&] {
        for (int t = 0; t < kSpinTries && !stop.load(); ++t) {
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (announced.load() < t && !stop.load() && Clock::now() < deadline)
                qxdoorbell::CpuRelax();
            bellOf(t).Ring();
        }
    });
    int caught = 0, t = 0;
    for (; t < kSpinTries && caught == 0; ++t) {
        QxDoorbell bell = bellOf(t);
        const uint32_t ticket = bell.Ticket();
        const uint32_t before = qxdoorbell::SpinCatches();
        announced.store(t);
        EXPECT_TRUE(bell.Await(ticket, 20000, site));
        EXPECT_NE(bell.Ticket(), ticket);
        caught += int(qxdoorbell::SpinCatches() - before);
    }
    stop.store(true);
    ringer.join();
    return caught > 0 ? t : 0;
}

// A waiter spins while its peer is about to ring: the ring is seen without a
// sleep. The ringer runs at once after the waiter announces its wait, so on a
// machine with two processors at least one of many tries is caught within
// the spin (a try the ringer was late for sleeps and is woken as before).
TEST(QxDoorbellSpin, ASpinSeesARingThatComesWhileItSpins) {
    if (!qxdoorbell::SpinPossible()) GTEST_SKIP() << "one processor online: waits never spin";
    // A doorbell per try: each is a wait site of its own, new to this thread.
    std::vector<uint32_t> words(2 * kSpinTries, 0);
    const int tries =
        TriesUntilASpinCatches([&](int t) { return QxDoorbell(&words[2 * size_t(t)], false, true); }, kQxSpinPeerBusy);
    EXPECT_GT(tries, 0) << "no ring was seen by a spin in " << kSpinTries << " tries";
}

// Nobody rings within the spin: the waiter gives up spinning, sleeps as a
// counted waiter, and the ring that comes then wakes it.
TEST(QxDoorbellSpin, ASpinThatSeesNothingSleepsAndTheRingWakesIt) {
    for (uint32_t site : {kQxSpinLearn, kQxSpinPeerBusy}) {
        uint32_t words[2] = {};
        QxDoorbell bell(words, false, true);
        uint32_t ticket = bell.Ticket();
        uint32_t before = qxdoorbell::SpinCatches();
        std::atomic<bool> woken{false};
        std::thread waiter([&] {
            uint32_t mine = qxdoorbell::SpinCatches();
            bool waited = bell.Await(ticket, 60000, site);
            woken.store(waited && qxdoorbell::SpinCatches() == mine);
        });
        // Asleep: the waiter counts itself before its futex wait.
        EXPECT_TRUE(qxtest::WaitUntil([&] { return __atomic_load_n(&words[1], __ATOMIC_SEQ_CST) == 1; }, kEventuallyMs))
            << "site " << site;
        bell.Ring();
        waiter.join();
        EXPECT_TRUE(woken.load()) << "site " << site;
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(qxdoorbell::SpinCatches(), before);
    }
    // A look without a wait returns at once, unrung, without spinning.
    uint32_t words[2] = {};
    QxDoorbell bell(words, false, true);
    uint32_t before = qxdoorbell::SpinCatches();
    EXPECT_TRUE(bell.Await(bell.Ticket(), 0, kQxSpinPeerBusy));
    EXPECT_EQ(qxdoorbell::SpinCatches(), before);
    EXPECT_EQ(words[0], 0u);
}

// What a thread learns about a site: spins as long as about twice the recent
// rings took; none while they take longer than the limit, except one try in
// sixteen after a ring (none at all while its waits only time out); a peer
// known to be busy gets the whole limit.
// Waits that slept tell only an upper bound (the sleeper's own wake-up
// included): however long they measure, they stop the spin no more firmly
// than "just beyond the limit", and the next probe that catches a ring
// brings the spin back at once, so that a site whose rings come within
// microseconds does not stay asleep because its wake-ups are slow.
TEST(QxDoorbellSpin, SlowWakeUpsDoNotKeepASiteFromSpinning) {
    uint32_t key = 0;
    qxdoorbell::SpinSite& site = qxdoorbell::SiteFor(&key);
    for (int i = 0; i < 40; ++i)
        qxdoorbell::LearnSlept(site, 400000); // rung, woken long after
    EXPECT_GE(site.estimateNs, kQxDoorbellSpinLimitNs);
    EXPECT_LE(site.estimateNs, qxdoorbell::kSleptCapNs);
    int spins = 0;
    for (int i = 0; i < 32 && spins == 0; ++i)
        spins += qxdoorbell::SpinBudget(site, false) != 0;
    ASSERT_EQ(spins, 1) << "a probe every sixteen waits";
    qxdoorbell::LearnCaught(site, 4000); // the probe saw the ring after 4 us
    EXPECT_EQ(site.estimateNs, 4000u);
    const uint64_t budget = qxdoorbell::SpinBudget(site, false);
    EXPECT_GE(budget, 8000u);
    EXPECT_LT(budget, uint64_t(kQxDoorbellSpinLimitNs));
    // A sleep rung within the limit counts as what it measured.
    qxdoorbell::LearnSlept(site, 20000);
    EXPECT_EQ(site.estimateNs, 4000u + (20000u - 4000u) / 4);
    // Timed-out waits still stop it: nobody rings there.
    for (int i = 0; i < 40; ++i)
        qxdoorbell::Learn(site, ~0ull);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(qxdoorbell::SpinBudget(site, false), 0u);
}

TEST(QxDoorbellSpin, ASiteSpinsAsLongAsItsRingsTook) {
    uint32_t key = 0;
    qxdoorbell::SpinSite& site = qxdoorbell::SiteFor(&key);
    EXPECT_GT(qxdoorbell::SpinBudget(site, false), 0u); // a new site tries
    EXPECT_LE(qxdoorbell::SpinBudget(site, false), uint64_t(kQxDoorbellSpinLimitNs));
    for (int i = 0; i < 40; ++i)
        qxdoorbell::Learn(site, 1000); // rings after a microsecond
    EXPECT_GE(qxdoorbell::SpinBudget(site, false), 2000u);
    EXPECT_LE(qxdoorbell::SpinBudget(site, false), 6000u);
    EXPECT_EQ(qxdoorbell::SpinBudget(site, true), uint64_t(kQxDoorbellSpinLimitNs));
    for (int i = 0; i < 40; ++i)
        qxdoorbell::Learn(site, ~0ull); // timed-out polls
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(qxdoorbell::SpinBudget(site, i % 2 == 0), 0u);
    qxdoorbell::Learn(site, 400000); // rung, but long after the limit
    int spins = 0;
    for (int i = 0; i < 64; ++i) {
        uint64_t budget = qxdoorbell::SpinBudget(site, i % 2 == 0);
        EXPECT_TRUE(budget == 0 || budget == kQxDoorbellSpinLimitNs);
        spins += budget != 0;
    }
    EXPECT_EQ(spins, 4);
    // The same key is the same site; rings quick again bring the spin back.
    EXPECT_EQ(&qxdoorbell::SiteFor(&key), &site);
    for (int i = 0; i < 40; ++i)
        qxdoorbell::Learn(site, 3000);
    EXPECT_GT(qxdoorbell::SpinBudget(site, false), 0u);
}

// A thread's note of an answer due is its own and is taken once. Its waits
// then learn at a site of their own: the same doorbell's idle waits, which
// end at their bound and stop the spin there, leave it spinning for an
// answer due, and a ring that comes while it spins is caught.
TEST(QxDoorbellSpin, AnAnswerDueSpinsApartFromTheDoorbellsIdleWaits) {
    // On a thread of its own: this program's main thread may still hold the
    // note of a read an earlier test asked for ahead.
    std::thread([] {
        EXPECT_FALSE(QxTakeAnswerDue());
        QxNoteAnswerDue();
        QxNoteAnswerDue();
        bool otherThread = true;
        std::thread([&] { otherThread = QxTakeAnswerDue(); }).join();
        EXPECT_FALSE(otherThread);
        EXPECT_TRUE(QxTakeAnswerDue());
        EXPECT_FALSE(QxTakeAnswerDue());
    }).join();

    if (!qxdoorbell::SpinPossible()) GTEST_SKIP() << "one processor online: waits never spin";
    uint32_t words[2] = {};
    QxDoorbell bell(words, false, true);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(bell.Await(bell.Ticket(), 1)); // idle: nobody rings
    const char* key = reinterpret_cast<const char*>(words);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(qxdoorbell::SpinBudget(qxdoorbell::SiteFor(key + kQxSpinLearn), false), 0u);
    const int tries = TriesUntilASpinCatches([&](int) { return bell; }, kQxSpinAnswerDue);
    EXPECT_GT(tries, 0) << "no ring was seen by a spin in " << kSpinTries << " tries";
}

// A site of waits between a peer's bursts (the host-side reader between
// request batches): the first ring after a quiet spell, slept for and long,
// is kept out of what the site learns, so the spin stays for the next ring
// of the burst; a run of long waits in a row is the peer being slow and is
// learnt; a wait that ends at its bound (idle) stops the spin until the
// next ring without moving the estimate. The same rings at a plain learning
// site make it spin as long as the quiet spells.
TEST(QxDoorbellSpin, ABurstSiteKeepsTheFirstRingAfterAQuietSpellApart) {
    uint32_t keys[2] = {};
    qxdoorbell::SpinSite& burst = qxdoorbell::SiteFor(reinterpret_cast<const char*>(&keys[0]) + kQxSpinBurst);
    qxdoorbell::SpinSite& plain = qxdoorbell::SiteFor(reinterpret_cast<const char*>(&keys[1]) + kQxSpinLearn);
    EXPECT_EQ(qxdoorbell::BurstSpinBudget(burst), 0u); // nothing rang here yet
    qxdoorbell::LearnBurstSleep(burst, true, 4000);
    for (int i = 0; i < 40; ++i) {
        qxdoorbell::LearnCaught(burst, 3000);
        qxdoorbell::LearnCaught(plain, 3000);
    }
    const uint64_t quick = qxdoorbell::BurstSpinBudget(burst);
    EXPECT_GE(quick, 6000u);
    EXPECT_LE(quick, 10000u);
    // A get after a quiet spell: its first request found the reader asleep
    // (a few hundred microseconds), the second came while it spun.
    for (uint64_t quiet : {60000ull, 400000ull, 900000ull}) {
        for (int i = 0; i < 20; ++i) {
            qxdoorbell::LearnBurstSleep(burst, true, quiet);
            EXPECT_EQ(qxdoorbell::BurstSpinBudget(burst), quick) << quiet;
            qxdoorbell::LearnCaught(burst, 3000);
            qxdoorbell::LearnSlept(plain, quiet);
            qxdoorbell::LearnCaught(plain, 3000);
        }
    }
    EXPECT_GT(qxdoorbell::SpinBudget(plain, false), 4 * quick);
    // Idle: the spin stops, the estimate stays; the next ring brings it back.
    const uint32_t estimate = burst.estimateNs;
    qxdoorbell::LearnBurstSleep(burst, false, 0);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(qxdoorbell::BurstSpinBudget(burst), 0u);
    EXPECT_EQ(burst.estimateNs, estimate);
    qxdoorbell::LearnBurstSleep(burst, true, 5000000);
    EXPECT_EQ(qxdoorbell::BurstSpinBudget(burst), quick);
    // A slow peer: long waits in a row beyond the quiet run are learnt, and
    // the spin stops (but for a probe now and then).
    for (uint32_t i = 0; i < kQxQuietRunLimit + 12; ++i)
        qxdoorbell::LearnBurstSleep(burst, true, 200000);
    int spins = 0;
    for (int i = 0; i < 32; ++i)
        spins += qxdoorbell::BurstSpinBudget(burst) != 0;
    EXPECT_EQ(spins, 2);
}

// The same with real threads on one doorbell: a ring after a quiet spell (the
// waiter asleep, then rung only well past the spin limit) and one right
// after the waiter comes back to wait. Every wait ends by its ring, and
// within bounded tries the second ring of a pair is caught by the spin the
// quiet spell left in place.
TEST(QxDoorbellSpin, AfterAQuietSpellTheNextRingOfTheBurstIsCaughtBySpinning) {
    if (!qxdoorbell::SpinPossible()) GTEST_SKIP() << "one processor online: waits never spin";
    uint32_t words[2] = {};
    QxDoorbell bell(words, false, true);
    std::atomic<int> announced{-1};
    std::atomic<bool> stop{false};
    constexpr int kPairs = 1500;
    std::thread ringer([&] {
        for (int t = 0; t < 2 * kPairs && !stop.load(); ++t) {
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (announced.load() < t && !stop.load() && Clock::now() < deadline)
                qxdoorbell::CpuRelax();
            if (t % 2 == 0) {
                // The quiet spell: the waiter is asleep, and stays so past
                // the spin limit.
                while (__atomic_load_n(&words[1], __ATOMIC_SEQ_CST) == 0 && !stop.load() && Clock::now() < deadline)
                    qxdoorbell::CpuRelax();
                const auto quietUntil = Clock::now() + std::chrono::nanoseconds(3 * kQxDoorbellSpinLimitNs);
                while (Clock::now() < quietUntil)
                    qxdoorbell::CpuRelax();
            }
            bell.Ring();
        }
    });
    int caught = 0, pairs = 0;
    for (int t = 0; t < 2 * kPairs && caught == 0; ++t) {
        const uint32_t ticket = bell.Ticket();
        const uint32_t before = qxdoorbell::SpinCatches();
        announced.store(t);
        EXPECT_TRUE(bell.Await(ticket, 20000, kQxSpinBurst));
        EXPECT_NE(bell.Ticket(), ticket);
        if (t % 2 == 1) {
            caught += int(qxdoorbell::SpinCatches() - before);
            ++pairs;
        }
    }
    stop.store(true);
    ringer.join();
    EXPECT_GT(caught, 0) << "no second ring was seen by a spin in " << pairs << " pairs";
}

// A waiter in a child process, bounded by a minute, wakes on the parent's
// ring through the shared mapping.
TEST(QxDoorbell, ARingWakesAWaiterInAnotherProcess) {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    uint32_t* words = static_cast<uint32_t*>(p);
    QxDoorbell bell(words, true, true);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t ticket = bell.Ticket();
        bool waited = bell.Wait(ticket, 60000);
        _exit(waited && bell.Ticket() != ticket ? 0 : 1);
    }
    // The child counts itself a waiter just before it waits.
    EXPECT_TRUE(qxtest::WaitUntil([&] { return __atomic_load_n(&words[1], __ATOMIC_SEQ_CST) == 1; }, kEventuallyMs));
    bell.Ring();
    int wstatus = 0;
    const bool ended = qxtest::ReapChild(child, &wstatus, kEventuallyMs);
    EXPECT_TRUE(ended) << "the ring did not wake the waiter";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    munmap(p, 4096);
}

// ---- one side rings, the other polls ----------------------------------------

struct Sides {
    bool engine; // the engine's doorbell
    bool host;   // the host side's doorbell
};

std::string SidesName(const testing::TestParamInfo<Sides>& info) {
    return std::string(info.param.engine ? "EngineRings" : "EnginePolls") +
           (info.param.host ? "HostRings" : "HostPolls");
}

const Sides kSides[] = {{true, true}, {false, true}, {true, false}, {false, false}};

class DoorbellChannels : public testing::TestWithParam<Sides> {};

// Pieces longer than a ring cross it in several turns, both ways, between
// the engine's channel and the host side's.
TEST_P(DoorbellChannels, LongPiecesCrossTheRingsBothWays) {
    Window w;
    std::unique_ptr<RTProxyChannel> client(RTProxyChannel::Create(kRTProxyClientSide, -1, w.Base(), 0x8000, "LOCAL"));
    ASSERT_TRUE(client);
    client->SetDoorbell(GetParam().engine);
    hostproxy::ServerChannel server(w.Base(), 0x8000, 20000, 20000, nullptr, GetParam().host);
    EXPECT_EQ(client->Doorbell(), GetParam().engine);
    EXPECT_EQ(server.Doorbell(), GetParam().host);

    std::vector<uInt8> up(40000), down(40000);
    for (size_t i = 0; i < up.size(); ++i) {
        up[i] = uInt8(i * 7 + 1);
        down[i] = uInt8(i * 13 + 5);
    }
    std::vector<uInt8> gotUp(up.size()), gotDown(down.size());
    int32_t serverStatus = 0;
    std::thread host([&] {
        server.Connect(serverStatus);
        for (int round = 0; round < 3 && serverStatus == 0; ++round) {
            server.BeginRead(serverStatus);
            server.ReadFramed(serverStatus, gotUp.data(), uint32_t(gotUp.size()));
            if (serverStatus == 0) server.EndRead();
            server.BeginWrite(serverStatus);
            server.WriteFramed(serverStatus, down.data(), uint32_t(down.size()));
            if (serverStatus == 0) server.EndWrite();
        }
    });
    int32 status = 0;
    client->Connect(&status);
    for (int round = 0; round < 3 && status == 0; ++round) {
        client->BeginWrite(&status);
        client->WriteFramed(&status, up.data(), uInt32(up.size()), nullptr, 0);
        client->EndWrite(&status);
        client->BeginRead(&status);
        client->ReadFramed(&status, gotDown.data(), uInt32(gotDown.size()));
        client->EndRead(&status);
        EXPECT_EQ(gotDown, down) << "round " << round;
    }
    host.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(serverStatus, 0);
    EXPECT_EQ(gotUp, up);
}

// Many messages of many turns each way, of lengths that end anywhere in a
// ring, between two threads that each spin and sleep as their waits go: every
// byte arrives, and every CRC holds.
TEST_P(DoorbellChannels, ManyMessagesOfManyTurnsKeepEveryByte) {
    Window w;
    std::unique_ptr<RTProxyChannel> client(RTProxyChannel::Create(kRTProxyClientSide, -1, w.Base(), 0x8000, "LOCAL"));
    ASSERT_TRUE(client);
    client->SetDoorbell(GetParam().engine);
    hostproxy::ServerChannel server(w.Base(), 0x8000, 20000, 20000, nullptr, GetParam().host);
    constexpr int kRounds = 60;
    auto length = [](int round) { return uint32_t(1 + (round * 7919) % 70000); };
    auto fill = [](std::vector<uInt8>& v, int round, int salt) {
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = uInt8(i * (salt + 2 * round + 1) + uInt32(round));
    };
    int32_t serverStatus = 0;
    int serverBad = 0;
    std::thread host([&] {
        server.Connect(serverStatus);
        std::vector<uInt8> got, want, reply;
        for (int round = 0; round < kRounds && serverStatus == 0; ++round) {
            got.assign(length(round), 0);
            want.assign(got.size(), 0);
            fill(want, round, 3);
            server.BeginRead(serverStatus);
            server.ReadFramed(serverStatus, got.data(), uint32_t(got.size()));
            uint32_t tail = server.ReadWord(serverStatus);
            if (serverStatus == 0) server.EndRead();
            serverBad += got != want || tail != uint32_t(round);
            reply.assign(length(kRounds - round), 0);
            fill(reply, round, 5);
            server.BeginWrite(serverStatus);
            server.WriteFramed(serverStatus, reply.data(), uint32_t(reply.size()));
            if (serverStatus == 0) server.EndWrite();
        }
    });
    int32 status = 0;
    client->Connect(&status);
    std::vector<uInt8> out, in, want;
    for (int round = 0; round < kRounds && status == 0; ++round) {
        out.assign(length(round), 0);
        fill(out, round, 3);
        client->BeginWrite(&status);
        client->WriteFramed(&status, out.data(), uInt32(out.size()), nullptr, 0);
        client->WriteU32(&status, uInt32(round));
        client->EndWrite(&status);
        in.assign(length(kRounds - round), 0);
        want.assign(in.size(), 0);
        fill(want, round, 5);
        client->BeginRead(&status);
        client->ReadFramed(&status, in.data(), uInt32(in.size()));
        client->EndRead(&status);
        EXPECT_EQ(in, want) << "round " << round;
    }
    host.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(serverStatus, 0);
    EXPECT_EQ(serverBad, 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, DoorbellChannels, testing::ValuesIn(kSides), SidesName);

// The ring counter of the doorbell "ring to side" in the window.
uInt32 Rings(const Window& w, uInt32 ring, uInt32 side) {
    return __atomic_load_n(reinterpret_cast<uInt32*>(w.Base() + QxDoorbellOffset(ring, side)), __ATOMIC_ACQUIRE);
}

// A ring handed over rings only the doorbell of the side that receives it:
// the engine's waits for ring A are not woken when it hands ring A back, nor
// the host side's when it hands ring B back. A second engine thread waiting
// for ring A the whole time is woken by the host side's hand-over.
TEST(DoorbellDirections, AHandOverRingsOnlyTheSideThatReceivesTheRing) {
    Window w;
    std::unique_ptr<RTProxyChannel> client(RTProxyChannel::Create(kRTProxyClientSide, -1, w.Base(), 0x8000, "LOCAL"));
    ASSERT_TRUE(client);
    hostproxy::ServerChannel server(w.Base(), 0x8000, 20000, 20000, nullptr, true);
    int32_t serverStatus = 0;
    std::thread connect([&] { server.Connect(serverStatus); });
    int32 status = 0;
    client->Connect(&status);
    connect.join();
    ASSERT_EQ(status, 0);
    ASSERT_EQ(serverStatus, 0);
    constexpr uInt32 kA = 0, kB = 1, kEngine = 0, kHost = 1;

    // The engine's request: ring B to the host side, and back.
    uInt32 bHost = Rings(w, kB, kHost), bEngine = Rings(w, kB, kEngine);
    uInt32 aHost = Rings(w, kA, kHost), aEngine = Rings(w, kA, kEngine);
    client->BeginWrite(&status);
    client->WriteU32(&status, 0x51);
    client->EndWrite(&status);
    EXPECT_EQ(Rings(w, kB, kHost), bHost + 1);
    EXPECT_EQ(Rings(w, kB, kEngine), bEngine);
    server.BeginRead(serverStatus);
    EXPECT_EQ(server.ReadWord(serverStatus), 0x51u);
    server.EndRead();
    EXPECT_EQ(Rings(w, kB, kEngine), bEngine + 1);
    EXPECT_EQ(Rings(w, kB, kHost), bHost + 1);
    EXPECT_EQ(Rings(w, kA, kHost), aHost);
    EXPECT_EQ(Rings(w, kA, kEngine), aEngine);

    // The reply: a waiter of the engine (another thread) is woken by ring A
    // coming to the engine; handing ring A back rings only the host side.
    std::atomic<bool> seen{false};
    std::thread waiter([&] {
        for (int i = 0; i < 60 && !seen.load(); ++i) {
            uInt32 ticket = client->ReadTicket();
            if (client->ReadRingReady()) {
                seen.store(true);
                break;
            }
            client->WaitRead(ticket, 1000);
        }
    });
    server.BeginWrite(serverStatus);
    server.WriteWord(serverStatus, 0x52);
    server.EndWrite();
    waiter.join();
    EXPECT_TRUE(seen.load());
    EXPECT_EQ(Rings(w, kA, kEngine), aEngine + 1);
    EXPECT_EQ(Rings(w, kA, kHost), aHost);
    client->BeginRead(&status);
    EXPECT_EQ(client->ReadU32(&status), 0x52u);
    client->EndRead(&status);
    EXPECT_EQ(Rings(w, kA, kHost), aHost + 1);
    EXPECT_EQ(Rings(w, kA, kEngine), aEngine + 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(serverStatus, 0);

    // A connect flag rings every doorbell: every wait watches the flags.
    client->SignalReset(&status);
    EXPECT_EQ(Rings(w, kA, kEngine), aEngine + 2);
    EXPECT_EQ(Rings(w, kA, kHost), aHost + 2);
    EXPECT_EQ(Rings(w, kB, kEngine), bEngine + 2);
    EXPECT_EQ(Rings(w, kB, kHost), bHost + 2);
}

// ---- the engine's WinSock end to end ----------------------------------------

// A Linux echo peer on 127.0.0.1: echoes each connection until it closes.
class EchoPeer {
public:
    EchoPeer() {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(mFd, 4) != 0 ||
            getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] {
            for (;;) {
                int c = accept(mFd, nullptr, nullptr);
                if (c < 0) return; // the listener was shut down
                timeval tv{20, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                char buf[8192];
                for (;;) {
                    ssize_t n = recv(c, buf, sizeof(buf), 0);
                    if (n <= 0 || send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
                }
                close(c);
            }
        });
    }
    ~EchoPeer() {
        if (mFd >= 0) shutdown(mFd, SHUT_RDWR);
        if (mThread.joinable()) mThread.join();
        if (mFd >= 0) close(mFd);
    }
    uint16_t Port() const { return mPort; }

private:
    int mFd = -1;
    uint16_t mPort = 0;
    std::thread mThread;
};

// Sends n bytes through a proxied connection to the echo peer and checks
// that the same bytes come back.
void ExpectEcho(uint16_t port, size_t n) {
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    ASSERT_NE(s, kQXInvalidSocket);
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = QXWS_htons(port);
    to.sin_addr.s_addr = QXWS_inet_addr("127.0.0.1");
    ASSERT_EQ(QXWS_connect(s, reinterpret_cast<QXSockAddr*>(&to), 16), 0);
    std::vector<char> out(n), in(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = char(i * 31 + 3);
    size_t sent = 0, got = 0;
    // Interleaved, so that neither side's socket buffers fill up.
    while (got < n) {
        if (sent < n) {
            int32 w = QXWS_send(s, out.data() + sent, int32(std::min<size_t>(n - sent, 16384)), 0);
            ASSERT_GT(w, 0);
            sent += size_t(w);
        }
        int32 r = QXWS_recv(s, in.data() + got, int32(n - got), 0);
        ASSERT_GT(r, 0);
        got += size_t(r);
    }
    EXPECT_EQ(in, out);
    EXPECT_EQ(QXWS_closesocket(s), 0);
}

// The engine's transport and WinSock over the window (the host side is
// started by the caller); its output is captured until EngineDown.
void EngineUp(uInt8* window, bool doorbell, int32 connectMs) {
    RTProxyConfig cfg;
    cfg.window = window;
    cfg.connectTimeoutMs = connectMs;
    cfg.heartbeatMs = 100;
    cfg.doorbell = doorbell;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(RTProxyStart(&cfg));
    ASSERT_EQ(ProxyInit(), 1);
    QXWSAData wsa;
    ASSERT_EQ(QXWS_WSAStartup(kQXWinSockVersion, &wsa), 0);
}

void EngineDown(bool failed) {
    QXWS_WSACleanup();
    ProxyShutdown();
    std::string out = testing::internal::GetCapturedStdout();
    if (failed) printf("%s", out.c_str());
}

// The in-process host side with real sockets and the engine's transport,
// each with its doorbell as the parameter says.
class DoorbellEndToEnd : public testing::TestWithParam<Sides> {
protected:
    void SetUp() override {
        hostproxy::Options opts;
        opts.connectTimeoutMs = 300;
        opts.doorbell = GetParam().host;
        opts.handler = std::make_shared<hostproxy::HostHandler>();
        ASSERT_EQ(server.Start(window.Name(), opts), 0);
        EngineUp(window.Base(), GetParam().engine, 5000);
    }
    void TearDown() override {
        EngineDown(HasFailure());
        server.Stop();
    }
    Window window;
    hostproxy::Server server;
};

TEST_P(DoorbellEndToEnd, SmallAndLongExchangesFromSeveralThreads) {
    EchoPeer peer;
    ASSERT_NE(peer.Port(), 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&, t] {
            ExpectEcho(peer.Port(), 64);
            ExpectEcho(peer.Port(), t == 0 ? 100000 : 5000); // longer than a ring
        });
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(RTProxyGetClient()->Resets(), 0u);
}

// select waits for the reply batch that reports the echo readable, whether
// the table's doorbell rings (engine side on) or select polls.
TEST_P(DoorbellEndToEnd, SelectSeesTheEchoBecomeReadable) {
    EchoPeer peer;
    ASSERT_NE(peer.Port(), 0);
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    ASSERT_NE(s, kQXInvalidSocket);
    QXSockAddrIn to{};
    to.sin_family = int16(kQXAfInet);
    to.sin_port = QXWS_htons(peer.Port());
    to.sin_addr.s_addr = QXWS_inet_addr("127.0.0.1");
    ASSERT_EQ(QXWS_connect(s, reinterpret_cast<QXSockAddr*>(&to), 16), 0);
    for (int round = 0; round < 5; ++round) {
        char out[10] = "bell";
        out[4] = char('0' + round);
        ASSERT_EQ(QXWS_send(s, out, sizeof(out), 0), int32(sizeof(out)));
        QXFdSet readable{};
        readable.fd_count = 1;
        readable.fd_array[0] = s;
        QXTimeVal limit{20, 0};
        ASSERT_EQ(QXWS_select(0, &readable, nullptr, nullptr, &limit), 1) << "round " << round;
        char in[10] = {};
        size_t got = 0;
        while (got < sizeof(in)) {
            int32 r = QXWS_recv(s, in + got, int32(sizeof(in) - got), 0);
            ASSERT_GT(r, 0);
            got += size_t(r);
        }
        EXPECT_EQ(std::string(in, sizeof(in)), std::string(out, sizeof(out)));
    }
    EXPECT_EQ(QXWS_closesocket(s), 0);
}

// Host-side faults reset the connection while callers keep submitting (and
// ringing): the reset procedure parks the send thread, reconnects, replays
// and reissues, and every call is answered.
TEST_P(DoorbellEndToEnd, ResetsCompleteWhileCallersRing) {
    ASSERT_TRUE(server.WaitNegotiations(1, 10000));
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0}, failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                char name[256] = {};
                if (QXWS_gethostname(name, sizeof(name)) != 0 || name[0] == 0) failures.fetch_add(1);
                calls.fetch_add(1);
            }
        });
    const hostproxy::Fault faults[] = {hostproxy::Fault::kRestart, hostproxy::Fault::kCorruptCrc,
                                       hostproxy::Fault::kWrongSequence, hostproxy::Fault::kRestart};
    uInt32 resets = 0;
    for (hostproxy::Fault f : faults) {
        int before = calls.load();
        ASSERT_TRUE(qxtest::WaitUntil([&] { return calls.load() >= before + 5; }, kEventuallyMs));
        server.InjectFault(f);
        ASSERT_TRUE(qxtest::WaitUntil([&] { return RTProxyGetClient()->Resets() > resets; }, kEventuallyMs));
        resets = RTProxyGetClient()->Resets();
    }
    int before = calls.load();
    EXPECT_TRUE(qxtest::WaitUntil([&] { return calls.load() >= before + 5; },
                                  kEventuallyMs)); // calls flow after the last reset
    stop.store(true);
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(RTProxyGetClient()->Resets(), 4u);
}

// Answers nobody waits for arrive while callers, each reading its own
// replies, come and go: the service thread, which leaves the replies to a
// reading caller, is woken for them by the caller leaving or by the thread
// that sends them when no reader is left. Three callers and one thread of
// detached look-ups race for a while; every call and every look-up is
// answered.
TEST_P(DoorbellEndToEnd, DetachedAnswersArriveWhileCallersComeAndGo) {
    ASSERT_TRUE(server.WaitNegotiations(1, 10000));
    struct Answers {
        std::atomic<int> count{0}, failed{0};
        static void Done(void* context, int32 error, const QXHostEnt* entry) {
            auto* a = static_cast<Answers*>(context);
            if (error != 0 || entry == nullptr) a->failed.fetch_add(1);
            a->count.fetch_add(1);
        }
    } answers;
    constexpr int kLookUps = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0}, failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                char name[256] = {};
                if (QXWS_gethostname(name, sizeof(name)) != 0 || name[0] == 0) failures.fetch_add(1);
                calls.fetch_add(1);
            }
        });
    int submitted = 0;
    for (int i = 0; i < kLookUps; ++i) {
        // A bounded number are in flight at once: wait for room.
        ASSERT_TRUE(qxtest::WaitUntil([&] { return submitted - answers.count.load() < 32; }, kEventuallyMs));
        ASSERT_TRUE(RTProxyGetHostByAddrDetached(QXWS_inet_addr("127.0.0.1"), &Answers::Done, &answers));
        ++submitted;
    }
    EXPECT_TRUE(qxtest::WaitUntil([&] { return answers.count.load() == kLookUps; }, kEventuallyMs))
        << answers.count.load() << " of " << kLookUps << " look-ups answered";
    stop.store(true);
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(answers.failed.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(RTProxyGetClient()->Resets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, DoorbellEndToEnd, testing::ValuesIn(kSides), SidesName);

#ifdef QX_HOSTPROXY_PROGRAM
// The qxhostproxy program in a process of its own, one side's doorbell off.
class DoorbellProgram : public testing::TestWithParam<Sides> {};

TEST_P(DoorbellProgram, ServesTheEngineAcrossProcesses) {
    Window window;
    EchoPeer peer;
    ASSERT_NE(peer.Port(), 0);
    std::vector<const char*> argv = {QX_HOSTPROXY_PROGRAM, "--window", window.Name(), "--connect-timeout", "300"};
    if (!GetParam().host) argv.push_back("--no-doorbell");
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QX_HOSTPROXY_PROGRAM, nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);
    EngineUp(window.Base(), GetParam().engine, 10000);
    if (!HasFatalFailure()) {
        ExpectEcho(peer.Port(), 64);
        ExpectEcho(peer.Port(), 40000);
    }
    EngineDown(HasFailure());
    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, DoorbellProgram, testing::Values(Sides{true, false}, Sides{false, true}), SidesName);
#endif

} // namespace
