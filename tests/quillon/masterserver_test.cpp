// The machine directory on real sockets: this test process's classified-ads
// server at 127.0.x.2 with its master servers, raw peers and qnpeer
// services at 127.0.x.3 to 127.0.x.5 playing the other machines. Ticks are
// given to the master servers by the test (those it makes itself are in no
// server's list, so nothing else ticks them).

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillon/buffer.h"
#include "quillon/classifieds.h"
#include "quillon/mainsocket.h"
#include "quillon/masterserver.h"
#include "quillon/packedstring.h"
#include "quillon/quillonad.h"
#include "quillon/realsocket.h"
#include "quillon_machine.h"
#include "tests/support/qnpeer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qntest::Eventually;
using qntest::Machine;

Bytes ToBytes(const Buffer& b) {
    return b.Size() == 0 ? Bytes{} : Bytes(b.Data(), b.Data() + b.Size());
}

Bytes Packed(const std::u16string& name) {
    Buffer b;
    PackedString(name.c_str()).AppendTo(b);
    return ToBytes(b);
}

Bytes NameMessage(uint8_t command, const std::u16string& name) {
    Bytes m{command};
    const Bytes p = Packed(name);
    m.insert(m.end(), p.begin(), p.end());
    return m;
}

// A broadcast datagram carrying a message.
Bytes Broadcast(const Bytes& message) {
    Bytes d{QUILLON_BROADCAST, 'Q', 'V', 'Z'};
    d.insert(d.end(), message.begin(), message.end());
    return d;
}

// A machine record, alone and with its count.
Bytes Record(const std::u16string& name, uint32_t services) {
    Buffer b;
    BufferAppendWideText(b, name.c_str());
    Bytes r = ToBytes(b);
    for (uint8_t x : qnpeer::Le32(services))
        r.push_back(x);
    return r;
}
Bytes Counted(const Bytes& record) {
    Bytes c = qnpeer::Le32(uint32_t(record.size()));
    c.insert(c.end(), record.begin(), record.end());
    return c;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes QueryReply(uint32_t interval, const Bytes& list) {
    return Cat({{QUERY_RSP}, qnpeer::Le32(interval), list});
}

Buffer ToBuffer(const Bytes& b) {
    Buffer out;
    out.Append(b.data(), uint32_t(b.size()));
    return out;
}

std::vector<std::u16string> Names(const std::vector<MachineEntry>& entries) {
    std::vector<std::u16string> out;
    for (const MachineEntry& e : entries)
        out.push_back(e.name);
    return out;
}

std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A machine's classified-ads service on a raw socket for any number of
// client ends, as several share one channel from one client transport (the
// ads cache's own and a master server's): one message numbering per
// channel, each end answered at its own id. Every message's payload is
// recorded and handed to the handler, which may answer the end it came
// from; a subscription is answered with an empty table.
class DirectoryPeer {
public:
    using Handler = std::function<void(DirectoryPeer& self, uint32_t end, const Bytes& payload)>;
    DirectoryPeer(in_addr_t address, Handler handler) : mPeer(address, qnraw::kPort), mHandler(std::move(handler)) {
        if (mPeer.Ok()) mThread = std::thread([this] { Loop(); });
    }
    ~DirectoryPeer() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    bool Ok() const { return mPeer.Ok(); }
    // A message to the client end of server end id end.
    void Send(uint32_t end, const Bytes& payload) {
        std::lock_guard<std::mutex> l(mLock);
        auto it = mEnds.find(end);
        if (it == mEnds.end()) return;
        Bytes d{QUILLON_MESSAGE, 0x06, uint8_t(mTsn), uint8_t(mTsn >> 8), 10, 0, 0xFF, 0xFF};
        ++mTsn;
        for (uint8_t x : qnpeer::Le32(it->second))
            d.push_back(x);
        d.insert(d.end(), payload.begin(), payload.end());
        mPeer.SendTo(mClient.sin_addr.s_addr, ntohs(mClient.sin_port), d);
    }
    // To the end that sent the last master-server command.
    void SendToLastAsker(const Bytes& payload) { Send(mLastAsker.load(), payload); }
    std::vector<Bytes> Payloads() {
        std::lock_guard<std::mutex> l(mLock);
        return mPayloads;
    }
    int Connects() {
        std::lock_guard<std::mutex> l(mLock);
        return mConnects;
    }
    int Disconnects() {
        std::lock_guard<std::mutex> l(mLock);
        return mDisconnects;
    }

private:
    static constexpr uint32_t kFirstEnd = 0x7100;
    void Loop() {
        for (int i = 0; !mStop && i < 100000000; ++i) {
            qnraw::Datagram d;
            if (!mPeer.Receive(d, 20) || d.bytes.empty()) continue;
            const Bytes& b = d.bytes;
            if (b[0] == QUILLON_CONNECT && b.size() >= 15) {
                const uint32_t client = qnpeer::Get32(b, 4);
                uint32_t end = 0;
                {
                    std::lock_guard<std::mutex> l(mLock);
                    const uint32_t channel = qnpeer::Get32(b, 8);
                    if (!SameSender(d.from) || channel != mClientChannel) {
                        // A new client transport or channel: numbering
                        // starts afresh on both sides.
                        mClient = d.from;
                        mClientChannel = channel;
                        mTsn = 0;
                        mSeen.clear();
                        mEnds.clear();
                        ++mChannel;
                    }
                    for (const auto& [server, c] : mEnds)
                        if (c == client) end = server;
                    if (end == 0) {
                        end = mNextEnd++;
                        mEnds[end] = client;
                        ++mConnects;
                    }
                }
                Bytes r{QUILLON_CONNECTED, 0x40, b[2], b[3]};
                for (uint8_t x : qnpeer::Le32(end))
                    r.push_back(x);
                uint32_t channel = 0;
                {
                    std::lock_guard<std::mutex> l(mLock);
                    channel = mChannel;
                }
                for (uint8_t x : qnpeer::Le32(channel))
                    r.push_back(x);
                r.insert(r.end(), {0x00, 0x01});
                mPeer.SendTo(d.from.sin_addr.s_addr, ntohs(d.from.sin_port), r);
            } else if (b[0] == QUILLON_MESSAGE && b.size() >= 12) {
                mPeer.SendTo(d.from.sin_addr.s_addr, ntohs(d.from.sin_port), {QUILLON_MSG_ACK, 0, b[2], b[3], 10, 0});
                const uint16_t tsn = uint16_t(b[2] | b[3] << 8);
                const uint32_t end = qnpeer::Get32(b, 8);
                Bytes payload(b.begin() + 12, b.end());
                {
                    std::lock_guard<std::mutex> l(mLock);
                    if (!SameSender(d.from) || mSeen.count(tsn) != 0) continue;
                    mSeen.insert(tsn);
                    // The asker is known before its message is seen
                    // recorded: a test answers it as soon as it sees it.
                    if (Asks(payload)) mLastAsker = end;
                    mPayloads.push_back(payload);
                }
                if (payload == Bytes{SUBSCRIBE_CMD})
                    Send(end, {ALL_ADS_RSP});
                else if (Asks(payload))
                    mHandler(*this, end, payload);
            } else if (b[0] == QUILLON_DISCONNECT) {
                std::lock_guard<std::mutex> l(mLock);
                ++mDisconnects;
            }
        }
    }
    static bool Asks(const Bytes& payload) {
        return !payload.empty() && payload[0] != 0 && payload != Bytes{SUBSCRIBE_CMD};
    }
    bool SameSender(const sockaddr_in& from) const {
        return from.sin_addr.s_addr == mClient.sin_addr.s_addr && from.sin_port == mClient.sin_port;
    }

    qnraw::Peer mPeer;
    Handler mHandler;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mLock;
    sockaddr_in mClient{};
    uint32_t mClientChannel = 0;
    uint32_t mChannel = 0x17100;
    uint16_t mTsn = 0;
    std::set<uint16_t> mSeen;
    std::map<uint32_t, uint32_t> mEnds; // server end -> client end
    uint32_t mNextEnd = kFirstEnd;
    std::atomic<uint32_t> mLastAsker{0};
    std::vector<Bytes> mPayloads;
    int mConnects = 0, mDisconnects = 0;
};

// The master servers the classified-ads server makes, captured for the
// test (valid while the server holds them).
std::atomic<LocalMasterServer*> gLocal{nullptr};
std::atomic<RemoteMasterServer*> gRemote{nullptr};
const QnMasterServerMakers kCapture{
    [](QuillonClassifieds* server, const char16_t* machine) -> IQnMasterServer* {
        LocalMasterServer* m = QnNewLocalMasterServer(server, machine);
        gLocal = m;
        return m;
    },
    [](QuillonClassifieds* server, const char16_t* machine, bool) -> IQnMasterServer* {
        RemoteMasterServer* m = QnNewRemoteMasterServer(server, machine);
        gRemote = m;
        return m;
    },
    QnReadMasterSettings,
};

// A settings source naming one remote master server (gRemoteName).
std::mutex gSettingsLock;
std::string gRemoteName;
const QnMasterSettings kOneRemote{
    [](int32_t* handle) -> int32_t {
        *handle = 7;
        return 0;
    },
    [](int32_t, bool* on) -> int32_t {
        *on = true;
        return 0;
    },
    [](int32_t, bool) -> int32_t { return 0; },
    [](int32_t, int32_t* index, char* name, uint32_t size) -> bool {
        std::lock_guard<std::mutex> hold(gSettingsLock);
        if (*index != 0 || gRemoteName.size() + 1 > size) return false;
        ++*index;
        std::memcpy(name, gRemoteName.c_str(), gRemoteName.size() + 1);
        return true;
    },
    [](int32_t) {},
};

class MasterTest : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        if (HasFatalFailure()) return;
        QnSetAdvertiseWait(10000);
        QnMasterServerParams params;
        params.withdrawWaitMs = 10000;
        params.maxBroadcastMachines = 3;
        params.maxKnownMachines = 3;
        QnSetMasterServerParams(params);
        if (remoteHost != 0) {
            std::lock_guard<std::mutex> hold(gSettingsLock);
            gRemoteName = qnraw::Dotted(x, remoteHost);
            QnSetMasterSettings(&kOneRemote);
        }
        QnSetMasterServerMakers(&kCapture);
        StartRemoteSide();
        if (HasFatalFailure()) return;
        ASSERT_EQ(QuillonClassifieds::Create(&server), 0);
        ownName = server->CurrentMachineName();
        ASSERT_FALSE(ownName.empty());
    }
    void TearDown() override {
        if (server != nullptr) server->Release();
        server = nullptr;
        QnSetMasterServerMakers(nullptr);
        QnSetMasterSettings(nullptr);
        QnSetMasterServerParams(QnMasterServerParams{});
        gLocal = nullptr;
        gRemote = nullptr;
        MainSocket::Shutdown();
        MainSocket::SetTickForTests(0);
        QnSetAdvertiseWait(pl::INFINITE);
        Machine::TearDown();
    }

    // The machines this server is to reach, up before the server starts
    // connecting to them.
    virtual void StartRemoteSide() {}

    // The next broadcast message the raw peer receives with this command
    // (others are passed over); empty when none came.
    Bytes NextBroadcast(uint8_t command) {
        for (int i = 0; i < 100; ++i) {
            qnraw::Datagram d;
            if (!peer->Receive(d, 10000)) return {};
            if (d.bytes.size() > 4 && d.bytes[0] == QUILLON_BROADCAST && d.bytes[4] == command)
                return Bytes(d.bytes.begin() + 4, d.bytes.end());
        }
        return {};
    }
    // Sends the raw peer's broadcast datagram to this machine and returns
    // the broadcast messages that came back before a probe's answer.
    std::vector<Bytes> Exchange(const Bytes& message) {
        std::vector<Bytes> got;
        if (!Send(Broadcast(message))) return {{0xEE}};
        std::vector<qnraw::Datagram> before;
        if (!Probe(++mTag, &before)) return {{0xEE}};
        for (const qnraw::Datagram& d : before)
            if (d.bytes.size() > 4 && d.bytes[0] == QUILLON_BROADCAST && d.bytes[4] != BROADCAST_ANNOUNCE_CMD)
                got.push_back(Bytes(d.bytes.begin() + 4, d.bytes.end()));
        return got;
    }

    QuillonClassifieds* server = nullptr;
    std::u16string ownName;
    int remoteHost = 0;
    uint16_t mTag = 0x4D00;
};

// ---- the local master server ------------------------------------------------------------

class LocalMasterTest : public MasterTest {};

// The local master server announces this machine when the server starts,
// answers an announcement once and an answer never, records both, ignores
// empty names and truncated messages, keeps one entry for names differing
// in case, takes a withdrawn machine out, and ignores new names past its
// cap.
TEST_F(LocalMasterTest, BroadcastsAreRecordedAndAnnouncementsAnsweredOnce) {
    LocalMasterServer* local = gLocal.load();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(NextBroadcast(BROADCAST_ANNOUNCE_CMD), NameMessage(BROADCAST_ANNOUNCE_CMD, ownName));
    ASSERT_TRUE(local->HasBroadcastSocket());

    const Bytes answer = NameMessage(BROADCAST_ANNOUNCE_RSP, ownName);
    struct Row {
        const char* what;
        Bytes message;
        std::vector<Bytes> replies;
        std::vector<std::u16string> table;
    };
    const Row rows[] = {
        {"an announcement", NameMessage(BROADCAST_ANNOUNCE_CMD, u"PeerA"), {answer}, {u"PeerA"}},
        {"an answer", NameMessage(BROADCAST_ANNOUNCE_RSP, u"PeerB"), {}, {u"PeerA", u"PeerB"}},
        {"an empty name", NameMessage(BROADCAST_ANNOUNCE_CMD, u""), {}, {u"PeerA", u"PeerB"}},
        {"a command alone", {BROADCAST_ANNOUNCE_CMD}, {}, {u"PeerA", u"PeerB"}},
        {"a name past the end", {BROADCAST_ANNOUNCE_CMD, 9 << 3, 'P', 'e'}, {}, {u"PeerA", u"PeerB"}},
        {"a withdrawal past the end", {REMOVEME_CMD, 5 << 3, 'P'}, {}, {u"PeerA", u"PeerB"}},
        {"the same name in capitals", NameMessage(BROADCAST_ANNOUNCE_CMD, u"PEERA"), {answer}, {u"PEERA", u"PeerB"}},
        {"a third machine", NameMessage(BROADCAST_ANNOUNCE_RSP, u"PeerC"), {}, {u"PEERA", u"PeerB", u"PeerC"}},
        {"a name past the cap",
         NameMessage(BROADCAST_ANNOUNCE_CMD, u"PeerD"),
         {answer},
         {u"PEERA", u"PeerB", u"PeerC"}},
        {"a withdrawal", NameMessage(REMOVEME_CMD, u"peera"), {}, {u"PeerB", u"PeerC"}},
        {"an unknown command", NameMessage(0x42, u"PeerE"), {}, {u"PeerB", u"PeerC"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Exchange(row.message), row.replies);
        EXPECT_EQ(Names(local->Broadcast()), row.table);
    }
    for (const MachineEntry& e : local->Broadcast()) {
        EXPECT_EQ(e.timeout, kQnNeverExpires);
        EXPECT_EQ(e.services, kQnServicesUnknown);
    }
    // Listed after the known machines, each with its count.
    ASSERT_TRUE(local->AddMachine(u"Known1", 5, 1020));
    Buffer list;
    EXPECT_TRUE(local->ListMachines(list));
    EXPECT_EQ(ToBytes(list), Cat({Counted(Record(u"Known1", 5)), Counted(Record(u"PeerB", kQnServicesUnknown)),
                                  Counted(Record(u"PeerC", kQnServicesUnknown))}));
}

// Switched off, the local master server forgets the broadcast machines and
// withdraws this machine, but still answers announcements; a query
// announces again; at shutdown it withdraws this machine and from then on
// records nothing.
TEST_F(LocalMasterTest, ModeQueryAndShutdown) {
    LocalMasterServer* local = gLocal.load();
    ASSERT_NE(local, nullptr);
    local->AddRef();
    ASSERT_EQ(NextBroadcast(BROADCAST_ANNOUNCE_CMD), NameMessage(BROADCAST_ANNOUNCE_CMD, ownName));
    EXPECT_EQ(Exchange(NameMessage(BROADCAST_ANNOUNCE_RSP, u"PeerA")), std::vector<Bytes>{});
    local->SetBroadcastMode(false);
    EXPECT_EQ(NextBroadcast(REMOVEME_CMD), NameMessage(REMOVEME_CMD, ownName));
    EXPECT_TRUE(local->Broadcast().empty());
    EXPECT_EQ(Exchange(NameMessage(BROADCAST_ANNOUNCE_CMD, u"PeerB")),
              std::vector<Bytes>{NameMessage(BROADCAST_ANNOUNCE_RSP, ownName)});
    local->Query(); // mode off: nothing
    local->SetBroadcastMode(true);
    EXPECT_EQ(NextBroadcast(BROADCAST_ANNOUNCE_CMD), NameMessage(BROADCAST_ANNOUNCE_CMD, ownName));
    local->Query();
    EXPECT_EQ(NextBroadcast(BROADCAST_ANNOUNCE_CMD), NameMessage(BROADCAST_ANNOUNCE_CMD, ownName));
    EXPECT_TRUE(local->Broadcast().empty()) << "a query starts the broadcast table afresh";

    // The test's reference keeps the server: stopping need not wait for it.
    server->SetStopWait(0);
    EXPECT_EQ(server->Release(), 0);
    server = nullptr;
    EXPECT_EQ(NextBroadcast(REMOVEME_CMD), NameMessage(REMOVEME_CMD, ownName));
    EXPECT_TRUE(local->ShuttingDown());
    EXPECT_FALSE(local->HasBroadcastSocket());
    Buffer late = ToBuffer(NameMessage(BROADCAST_ANNOUNCE_CMD, u"Late"));
    local->Receive(late);
    EXPECT_TRUE(local->Broadcast().empty());
    EXPECT_FALSE(local->AddMachine(u"Late", 1, 1020));
    EXPECT_EQ(local->RemoveMachine(u"Late"), 0);
    local->Release();
}

// Announced machines expire by ticks: one with time-out 1020 goes at the
// 1020th tick of one second, one with -1 never; a second announcement
// replaces the first; removal answers whether the name was there; new
// names past the cap are refused.
TEST_F(LocalMasterTest, AnnouncedMachinesExpireAtTheirTick) {
    LocalMasterServer* m = QnNewLocalMasterServer(server, ownName.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->AddMachine(u"Ten20", 1, 1020));
    ASSERT_TRUE(m->AddMachine(u"Never", 2, 0xFFFFFFFF));
    ASSERT_TRUE(m->AddMachine(u"gone", 4, 30));
    EXPECT_FALSE(m->AddMachine(u"Fourth", 4, 30)) << "past the cap";
    ASSERT_TRUE(m->AddMachine(u"GONE", 8, 5)) << "a known name is replaced at the cap";
    ASSERT_EQ(Names(m->Known()), (std::vector<std::u16string>{u"GONE", u"Never", u"Ten20"}));
    EXPECT_EQ(m->Known()[0].services, 8u);
    EXPECT_EQ(m->RemoveMachine(u"gone"), 0);
    EXPECT_EQ(m->RemoveMachine(u"gone"), kQnErrNoMachine);
    for (int i = 1; i < 1020; ++i)
        ASSERT_EQ(m->DecrementTimeout(1), 0);
    ASSERT_EQ(Names(m->Known()), (std::vector<std::u16string>{u"Never", u"Ten20"}));
    EXPECT_EQ(m->Known()[1].timeout, 1);
    EXPECT_EQ(m->DecrementTimeout(1), 0);
    EXPECT_EQ(Names(m->Known()), std::vector<std::u16string>{u"Never"});
    for (int i = 0; i < 5000; ++i)
        m->DecrementTimeout(1);
    EXPECT_EQ(Names(m->Known()), std::vector<std::u16string>{u"Never"});
    m->SignalShutdown();
    m->Release();
}

// A complaint about a machine: one that answers at its classified-ads port
// stays in the directory, one that was killed leaves it; a machine not
// announced here (or heard only by broadcast) is not known.
TEST_F(LocalMasterTest, ACheckedMachineStaysOnlyWhenReachable) {
    // A connect not answered by the third tick is given up on: the tick is
    // long enough for the reachable machine's answer on a loaded machine.
    MainSocket::SetTickForTests(500);
    const std::u16string alive = Wide(qnraw::Dotted(x, 4));
    const std::u16string killed = Wide(qnraw::Dotted(x, 5));
    auto up = std::make_unique<DirectoryPeer>(qnraw::Address(x, 4), [](DirectoryPeer&, uint32_t, const Bytes&) {});
    {
        auto down = std::make_unique<qnpeer::Service>(qnraw::Address(x, 5), qnraw::kPort, 0x1005, true,
                                                      [](qnpeer::Service&, const Bytes&) {});
        ASSERT_TRUE(up->Ok() && down->Ok());
    }
    LocalMasterServer* m = QnNewLocalMasterServer(server, ownName.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->AddMachine(alive.c_str(), 1, 1020));
    ASSERT_TRUE(m->AddMachine(killed.c_str(), 1, 1020));
    EXPECT_EQ(m->CheckMachine(u"Stranger"), kQnErrNoMachine);
    EXPECT_EQ(m->CheckMachine(alive.c_str()), 0);
    EXPECT_EQ(m->CheckMachine(killed.c_str()), 0);
    ASSERT_TRUE(Eventually([&] { return m->Pending().empty() && !m->HasClientSocket(); }, 60000));
    const std::vector<MachineEntry> known = m->Known();
    EXPECT_EQ(Names(known), std::vector<std::u16string>{alive});
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].timeout, 1020) << "the time-out is kept across the check";
    EXPECT_GE(up->Connects(), 1);
    m->SignalShutdown();
    EXPECT_EQ(m->CheckMachine(alive.c_str()), kQnErrNoMachine);
    m->Release();
}

// ---- the remote master server ------------------------------------------------------------

// The remote master-server machine at 127.0.x.3: a classified-ads service
// that answers announcements and queries as the test says.
class RemoteMasterTest : public MasterTest {
protected:
    RemoteMasterTest() { peerHost = 4; }
    // The remote side is bound before the server starts: a remote master
    // server whose connect goes unanswered resets and tries again only
    // after 3600 ticks.
    void StartRemoteSide() override {
        remoteName = Wide(qnraw::Dotted(x, 3));
        service = std::make_unique<DirectoryPeer>(
            qnraw::Address(x, 3), [this](DirectoryPeer& s, uint32_t end, const Bytes& m) { Serve(s, end, m); });
        ASSERT_TRUE(service->Ok());
    }
    void TearDown() override {
        if (remote != nullptr) {
            remote->SignalShutdown();
            remote->Release();
        }
        service.reset();
        MasterTest::TearDown();
    }
    void Serve(DirectoryPeer& s, uint32_t end, const Bytes& m) {
        if (m.empty() || (m[0] != QUERY_CMD && m[0] != ANNOUNCE_CMD)) return;
        Bytes answer;
        {
            std::lock_guard<std::mutex> hold(mLock);
            answer = mAnswer;
        }
        if (!answer.empty()) s.Send(end, answer);
    }
    void Answer(const Bytes& reply) {
        std::lock_guard<std::mutex> hold(mLock);
        mAnswer = reply;
    }
    // The messages of one command the remote side received.
    std::vector<Bytes> Received(uint8_t command) {
        std::vector<Bytes> out;
        for (const Bytes& p : service->Payloads())
            if (!p.empty() && p[0] == command) out.push_back(p);
        return out;
    }
    Bytes OwnAnnouncement() {
        Buffer b;
        b.Append(&ANNOUNCE_CMD, 1);
        server->WriteOwnRecord(b);
        return ToBytes(b);
    }
    RemoteMasterServer* Make(const std::u16string& machine) {
        remote = QnNewRemoteMasterServer(server, machine.c_str());
        return remote;
    }

    std::u16string remoteName;
    std::unique_ptr<DirectoryPeer> service;
    RemoteMasterServer* remote = nullptr;

private:
    std::mutex mLock;
    Bytes mAnswer;
};

// Announced, the remote side's list is kept (this machine and a repeated
// name left out) and listed onwards; the connection closes after 120 idle
// ticks; the interval of the reply brings the next announcement; shutdown
// withdraws this machine.
TEST_F(RemoteMasterTest, AnAnnouncementBringsTheRemoteList) {
    const Bytes list = Cat({Counted(Record(u"Alpha", 1)), Counted(Record(ownName, 7)), Counted(Record(u"beta", 2)),
                            Counted(Record(u"ALPHA", 9))});
    Answer(QueryReply(300, list));
    RemoteMasterServer* r = Make(remoteName);
    ASSERT_NE(r, nullptr);
    Buffer before;
    EXPECT_FALSE(r->ListMachines(before));
    EXPECT_EQ(before.Size(), 0u);
    EXPECT_EQ(r->CheckMachine(u"Alpha"), kQnErrNoMachine) << "nothing listed yet";

    r->Query();
    ASSERT_TRUE(Eventually([&] { return server->QueryCount() == 0; }, 30000));
    EXPECT_EQ(Received(ANNOUNCE_CMD), std::vector<Bytes>{OwnAnnouncement()});
    EXPECT_TRUE(r->ListsMachines());
    EXPECT_TRUE(r->Announced());
    EXPECT_EQ(r->RequeryCountdown(), 300);
    EXPECT_EQ(r->PendingCommands(), 0);
    Buffer listed;
    EXPECT_TRUE(r->ListMachines(listed));
    EXPECT_EQ(ToBytes(listed), Cat({Counted(Record(u"Alpha", 1)), Counted(Record(u"beta", 2))}));

    // Idle: the connection closes at the 120th tick.
    ASSERT_TRUE(r->HasClientSocket());
    for (int i = 1; i < 120; ++i)
        ASSERT_EQ(r->DecrementTimeout(1), 0);
    EXPECT_TRUE(r->HasClientSocket());
    EXPECT_EQ(r->DecrementTimeout(1), 0);
    EXPECT_FALSE(r->HasClientSocket());
    EXPECT_TRUE(Eventually([&] { return service->Disconnects() >= 1; }));

    // The re-query: at the 300th tick from the reply.
    for (int i = 121; i < 300; ++i)
        ASSERT_EQ(r->DecrementTimeout(1), 0);
    EXPECT_EQ(server->QueryCount(), 0);
    EXPECT_EQ(r->DecrementTimeout(1), kQnErrTimeout);
    ASSERT_TRUE(Eventually([&] { return Received(ANNOUNCE_CMD).size() == 2 && server->QueryCount() == 0; }, 30000));

    // A complaint about a listed machine goes to the remote side.
    EXPECT_EQ(r->CheckMachine(u"BETA"), 0);
    ASSERT_TRUE(Eventually([&] { return Received(SHENANIGANS_CMD).size() == 1; }));
    EXPECT_EQ(Received(SHENANIGANS_CMD)[0], NameMessage(SHENANIGANS_CMD, u"beta"));
    EXPECT_TRUE(r->Pending().empty());

    r->SignalShutdown();
    ASSERT_TRUE(Eventually([&] { return Received(REMOVEME_CMD).size() == 1; }));
    EXPECT_EQ(Received(REMOVEME_CMD)[0], NameMessage(REMOVEME_CMD, ownName));
}

// ERROR_RSP, a reply too short for its interval and a connection that fails
// reset the connection: the list is forgotten, the outstanding query ends
// and the next one goes out at the 3600th tick.
TEST_F(RemoteMasterTest, AFailureResetsAndQueriesAgainAfter3600Ticks) {
    MainSocket::SetTickForTests(50);
    struct Row {
        const char* what;
        bool reachable;
        Bytes answer;
    };
    const Row rows[] = {
        {"ERROR_RSP", true, {0xFF, 0x05, 0x00, 0xBC, 0x8A}},
        {"a QUERY_RSP of 3 bytes", true, {QUERY_RSP, 1, 0}},
        {"no machine there", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Answer(row.answer);
        const std::u16string machine = row.reachable ? remoteName : Wide(qnraw::Dotted(x, 5));
        RemoteMasterServer* r = QnNewRemoteMasterServer(server, machine.c_str());
        ASSERT_NE(r, nullptr);
        r->Query();
        ASSERT_TRUE(Eventually([&] { return r->RequeryCountdown() == 3600; }, 60000));
        ASSERT_TRUE(Eventually([&] { return server->QueryCount() == 0; }));
        EXPECT_FALSE(r->ListsMachines());
        EXPECT_FALSE(r->Announced());
        EXPECT_FALSE(r->HasClientSocket());
        EXPECT_EQ(r->PendingCommands(), 0);
        // The next announcement goes unanswered (or again unconnected).
        Answer({});
        const size_t sent = Received(ANNOUNCE_CMD).size();
        for (int i = 1; i < 3600; ++i)
            ASSERT_EQ(r->DecrementTimeout(1), 0);
        EXPECT_FALSE(r->HasClientSocket());
        EXPECT_EQ(r->DecrementTimeout(1), kQnErrTimeout);
        if (row.reachable) {
            ASSERT_TRUE(Eventually([&] { return Received(ANNOUNCE_CMD).size() == sent + 1; }, 30000));
            EXPECT_EQ(server->QueryCount(), 1);
            EXPECT_EQ(r->DecrementTimeout(1), 0);
            EXPECT_EQ(r->RequeryCountdown(), -1) << "the countdown rests";
            r->SignalShutdown();
            EXPECT_EQ(server->QueryCount(), 0) << "shutdown ends the query it left pending";
        } else {
            ASSERT_TRUE(Eventually([&] { return r->RequeryCountdown() == 3600 && server->QueryCount() == 0; }, 60000));
            r->SignalShutdown();
        }
        r->Release();
    }
}

// A query asked for while one is pending is neither sent nor counted again;
// shutting down before any reply sends nothing more and ends the query.
TEST_F(RemoteMasterTest, APendingQueryIsCountedOnce) {
    RemoteMasterServer* r = Make(remoteName);
    ASSERT_NE(r, nullptr);
    r->SetBroadcastMode(false);
    r->Query();
    r->Query();
    EXPECT_EQ(server->QueryCount(), 1);
    EXPECT_EQ(r->PendingCommands(), RemoteMasterServer::kQueryBit);
    ASSERT_TRUE(Eventually([&] { return Received(QUERY_CMD).size() == 1; }));
    r->Query();
    EXPECT_EQ(server->QueryCount(), 1);
    r->SignalShutdown();
    EXPECT_EQ(server->QueryCount(), 0);
    ASSERT_TRUE(Eventually([&] { return service->Disconnects() >= 1; }));
    EXPECT_EQ(Received(QUERY_CMD).size(), 1u);
    EXPECT_TRUE(Received(REMOVEME_CMD).empty()) << "not announced: no withdrawal";
}

// With announcing switched off after an announcement, the next query asks
// without announcing and withdraws this machine.
TEST_F(RemoteMasterTest, AQueryWithAnnouncingOffWithdrawsTheAnnouncement) {
    Answer(QueryReply(uint32_t(-1), {}));
    RemoteMasterServer* r = Make(remoteName);
    ASSERT_NE(r, nullptr);
    r->Query();
    ASSERT_TRUE(Eventually([&] { return r->Announced() && server->QueryCount() == 0; }, 30000));
    EXPECT_EQ(r->RequeryCountdown(), -1);
    r->SetBroadcastMode(false);
    r->Query();
    ASSERT_TRUE(Eventually([&] { return Received(REMOVEME_CMD).size() == 1 && server->QueryCount() == 0; }, 30000));
    std::vector<Bytes> got;
    for (const Bytes& p : service->Payloads())
        if (!p.empty() && (p[0] == ANNOUNCE_CMD || p[0] == QUERY_CMD || p[0] == REMOVEME_CMD)) got.push_back(p);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], OwnAnnouncement());
    EXPECT_EQ(got[1], Bytes{QUERY_CMD});
    EXPECT_EQ(got[2], NameMessage(REMOVEME_CMD, ownName));
    EXPECT_FALSE(r->Announced());
}

// The withdrawal at shutdown reaches the remote side before the connection
// closes, though the host side drops the first of every ten datagrams this
// machine's client transport sends (the withdrawal's first copy among
// them).
TEST_F(RemoteMasterTest, TheWithdrawalIsDeliveredBeforeTheClose) {
    Answer(QueryReply(600, Counted(Record(u"Alpha", 1))));
    RemoteMasterServer* r = Make(remoteName);
    ASSERT_NE(r, nullptr);
    r->Query();
    ASSERT_TRUE(Eventually([&] { return r->Announced() && server->QueryCount() == 0; }, 30000));
    MainSocket* main = MainSocket::Current();
    ASSERT_NE(main, nullptr);
    hostproxy::UdpFault loss;
    loss.port = ntohs(main->Transport()->LocalPort());
    loss.dropPattern = {true, false, false, false, false, false, false, false, false, false};
    handler->Sockets().SetUdpFaults({loss});
    r->SignalShutdown();
    handler->Sockets().SetUdpFaults({});
    EXPECT_FALSE(r->HasClientSocket());
    ASSERT_TRUE(Eventually([&] { return Received(REMOVEME_CMD).size() == 1; }));
    EXPECT_EQ(Received(REMOVEME_CMD)[0], NameMessage(REMOVEME_CMD, ownName));
}

// Malformed machine lists: every read stays inside the reply; a list that
// does not parse whole is not listed.
TEST_F(RemoteMasterTest, MalformedListsAreNotListed) {
    RemoteMasterServer* r = Make(remoteName);
    ASSERT_NE(r, nullptr);
    const Bytes a = Counted(Record(u"Alpha", 1));
    const Bytes b = Counted(Record(u"Beta", 2));
    const Bytes whole = QueryReply(900, Cat({a, b}));
    auto listed = [&] {
        Buffer out;
        return r->ListMachines(out) ? ToBytes(out) : Bytes{0xEE};
    };
    // Every truncation: a cut at a record's end is a shorter list; one
    // inside a record is refused; one inside the interval resets.
    for (size_t n = 1; n <= whole.size(); ++n) {
        SCOPED_TRACE(n);
        Buffer m = ToBuffer(Bytes(whole.begin(), whole.begin() + long(n)));
        r->Receive(m);
        if (n < 5)
            EXPECT_EQ(r->RequeryCountdown(), 3600);
        else if (n == 5)
            EXPECT_EQ(listed(), Bytes{});
        else if (n == 5 + a.size())
            EXPECT_EQ(listed(), a);
        else if (n == whole.size())
            EXPECT_EQ(listed(), Cat({a, b}));
        else
            EXPECT_EQ(listed(), Bytes{0xEE});
    }
    struct Row {
        const char* what;
        Bytes list;
        Bytes listed; // {0xEE}: refused
    };
    Bytes beyond = Record(u"Gamma", 3);
    const Row rows[] = {
        {"a count past the end", Cat({a, qnpeer::Le32(0xFFFFFFF0u), Record(u"Gamma", 3)}), {0xEE}},
        {"a count one past the end", Cat({a, qnpeer::Le32(uint32_t(beyond.size() + 1)), beyond}), {0xEE}},
        {"an empty name", Cat({a, Counted(Record(u"", 3))}), {0xEE}},
        {"a name past its record", Cat({qnpeer::Le32(3), Record(u"Gamma", 3)}), {0xEE}},
        {"no services", Cat({qnpeer::Le32(uint32_t(beyond.size() - 4)), beyond}), {0xEE}},
        {"a count alone", qnpeer::Le32(0), {0xEE}},
        {"a record with more after its services", Cat({Counted(Cat({Record(u"Gamma", 3), {1, 2, 3}})), a}),
         Cat({a, Counted(Record(u"Gamma", 3))})},
        {"this machine's name", Cat({Counted(Record(ownName, 3)), a}), a},
        {"a repeated name", Cat({a, Counted(Record(u"ALPHA", 9))}), a},
        {"a name past the cap", Cat({a, b, Counted(Record(u"Gamma", 3)), Counted(Record(u"Delta", 4))}),
         Cat({a, b, Counted(Record(u"Gamma", 3))})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Buffer m = ToBuffer(QueryReply(900, row.list));
        r->Receive(m);
        EXPECT_EQ(listed(), row.listed);
        EXPECT_EQ(r->RequeryCountdown(), 900);
    }
}

// Reading a list into a table: a list in table order, one out of order and
// one with repeated names give the same table (the first of a name stays,
// this machine's name is left out, no new name past the cap).
TEST(MachineList, AListInAnyOrderIsReadIntoTheSameTable) {
    struct M {
        std::u16string name;
        uint32_t services;
    };
    auto list = [](std::initializer_list<M> machines) {
        Bytes out;
        for (const M& m : machines) {
            const Bytes c = Counted(Record(m.name, m.services));
            out.insert(out.end(), c.begin(), c.end());
        }
        return out;
    };
    struct Row {
        const char* what;
        Bytes list;
        size_t cap;
        std::vector<std::pair<std::u16string, uint32_t>> table;
    };
    const std::vector<std::pair<std::u16string, uint32_t>> abc = {{u"Alpha", 1}, {u"beta", 2}, {u"Gamma", 3}};
    const Row rows[] = {
        {"table order", list({{u"Alpha", 1}, {u"beta", 2}, {u"Gamma", 3}}), 10, abc},
        {"reversed", list({{u"Gamma", 3}, {u"beta", 2}, {u"Alpha", 1}}), 10, abc},
        {"one out of order", list({{u"Alpha", 1}, {u"Gamma", 3}, {u"beta", 2}}), 10, abc},
        {"the last again, other case", list({{u"Alpha", 1}, {u"beta", 2}, {u"BETA", 9}, {u"Gamma", 3}}), 10, abc},
        {"an earlier one again", list({{u"Alpha", 1}, {u"beta", 2}, {u"Gamma", 3}, {u"ALPHA", 9}}), 10, abc},
        {"a prefix after its longer name",
         list({{u"Alpha", 1}, {u"Alphabet", 4}, {u"Alph", 5}}),
         10,
         {{u"Alph", 5}, {u"Alpha", 1}, {u"Alphabet", 4}}},
        {"this machine", list({{u"Alpha", 1}, {u"Own", 7}, {u"beta", 2}, {u"Gamma", 3}}), 10, abc},
        {"the cap",
         list({{u"Alpha", 1}, {u"beta", 2}, {u"ALPHA", 9}, {u"Gamma", 3}, {u"Delta", 4}}),
         2,
         {{u"Alpha", 1}, {u"beta", 2}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MachineTable table;
        table.Replace(std::make_unique<MachineEntry>(MachineEntry{u"Stale", 5, 1}));
        ASSERT_TRUE(QnReadMachineList(row.list.data(), row.list.data() + row.list.size(), u"own", row.cap, table));
        std::vector<std::pair<std::u16string, uint32_t>> got;
        for (const auto& [key, e] : table.Entries()) {
            EXPECT_EQ(key, e->name);
            EXPECT_EQ(e->timeout, kQnNeverExpires);
            got.emplace_back(e->name, e->services);
        }
        EXPECT_EQ(got, row.table);
    }
}

// ---- the settings ------------------------------------------------------------------

// The system's settings: broadcasting, no remote master server.
TEST(MasterSettings, TheSystemNamesNoRemoteMasterServer) {
    bool broadcast = false;
    std::vector<std::u16string> names{u"x"};
    QnReadMasterSettings(&broadcast, &names);
    EXPECT_TRUE(broadcast);
    EXPECT_TRUE(names.empty());
}

// A source whose flag cannot be read gets the flag set on; names are read
// up to a bound, each cut at its buffer's end, empty ones passed over.
std::atomic<int> gFlagSets{0};
TEST(MasterSettings, ABrokenSourceIsReadWithinBounds) {
    const QnMasterSettings endless{
        [](int32_t* handle) -> int32_t {
            *handle = 1;
            return 0;
        },
        [](int32_t, bool*) -> int32_t { return int32_t(0x80004005); },
        [](int32_t, bool on) -> int32_t {
            gFlagSets += on ? 1 : 100;
            return 0;
        },
        [](int32_t, int32_t* index, char* name, uint32_t size) -> bool {
            ++*index;
            std::memset(name, *index % 2 == 0 ? 0 : 'm', size); // no terminator
            return true;
        },
        [](int32_t) {},
    };
    gFlagSets = 0; // a repeated run counts afresh
    QnSetMasterSettings(&endless);
    bool broadcast = false;
    std::vector<std::u16string> names;
    QnReadMasterSettings(&broadcast, &names);
    QnSetMasterSettings(nullptr);
    EXPECT_TRUE(broadcast);
    EXPECT_EQ(gFlagSets.load(), 1);
    ASSERT_EQ(names.size(), size_t(kQnMaxMasterServerNames / 2));
    EXPECT_EQ(names[0], std::u16string(255, u'm'));
}

class SettingsTest : public RemoteMasterTest {
protected:
    SettingsTest() { remoteHost = 3; }
};

// A settings source naming 127.0.x.3: the server makes a remote master
// server for it, which announces this machine there; the machines it lists
// come in this server's own answer to a query; the withdrawal goes when
// the server stops.
TEST_F(SettingsTest, TheRemoteMasterServerOfTheSettingsAnnouncesThisMachine) {
    ASSERT_TRUE(Eventually([&] { return Received(ANNOUNCE_CMD).size() == 1; }, 30000));
    EXPECT_EQ(Received(ANNOUNCE_CMD)[0], OwnAnnouncement());
    RemoteMasterServer* r = gRemote.load();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Name(), remoteName);
    ASSERT_TRUE(Eventually([&] { return server->QueryCount() == 1; }));
    // The reply goes to the query still outstanding.
    service->SendToLastAsker(QueryReply(600, Counted(Record(u"Gamma", 4))));
    ASSERT_TRUE(Eventually([&] { return server->QueryCount() == 0; }, 30000));

    IQuillonSocket* s = nullptr;
    ASSERT_EQ(NewQuillonClientSocket(nullptr, ownName.c_str(), kQnClassAdsName, kQnClassAdsService, nullptr, &s), 0);
    Buffer reply;
    ASSERT_EQ(s->Send(ToBuffer({QUERY_CMD}), 10000), 0);
    ASSERT_EQ(s->Receive(reply, 10000), 0);
    s->Release();
    const Bytes got = ToBytes(reply);
    const Bytes gamma = Counted(Record(u"Gamma", 4));
    ASSERT_GE(got.size(), gamma.size());
    EXPECT_EQ(Bytes(got.end() - long(gamma.size()), got.end()), gamma);

    EXPECT_EQ(server->Release(), 0);
    server = nullptr;
    ASSERT_TRUE(Eventually([&] { return Received(REMOVEME_CMD).size() == 1; }));
    EXPECT_EQ(Received(REMOVEME_CMD)[0], NameMessage(REMOVEME_CMD, ownName));
}

} // namespace
