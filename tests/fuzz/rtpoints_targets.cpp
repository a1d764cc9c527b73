// Targets of the real-time point messages.
//
//   rtmsg  one message from a point server, read by a real-time connection
//          whose point (hPM 5) is subscribed, has a client that wants
//          everything and is bound to time queue 7, as a live connection
//          would have it; a second message, a batch end, follows so that
//          queued changes are delivered too.
//
// Seeds are the golden messages of the real-time point tests; their named
// words are the entry counts and the 4-byte entry lengths.
#include <memory>
#include <vector>

#include "quillon/qnbase.h"
#include "quillon/rtpoints/rtconn.h"
#include "quillon/rtpoints/rtpoint.h"
#include "tests/fuzz/targets.h"
#include "tests/quillon/rtpoints/rtpoints_golden.h"

namespace qxfuzz {
namespace {

// A connection without a connection end.
class LocalConn : public RealTimeConn {
public:
    using RealTimeConn::RealTimeConn;
    int32_t Connect() override { return 0; }
};

class Sink : public PointSink {
public:
    void OnDataChange(int32_t, uint32_t, const VarData&, int32_t, int64_t) override {}
    void OnStatusChange(int32_t, int32_t, int32_t, int32_t) override {}
    void OnAttributeChange(int32_t, const PointAttributesClient&) override {}
};

class Locator : public PointLocator {
public:
    void Locate(const std::u16string&) override {}
    void Drop(PointMaster* m) override { m->Release(); }
    void Lock() override {}
    void Unlock() override {}
};

class Owner : public PointOwner {
public:
    bool CountingWrites() override { return false; }
    void CountWrites(int32_t) override {}
    int32_t OpenConnection(const std::u16string& computer, const std::u16string& process, const std::u16string& service,
                           RealTimeConn** out, bool* created) override {
        if (!conn) {
            conn = std::make_unique<LocalConn>(computer, process, service);
            conn->Lock(); // as a table holds it
            conn->SetConnected(true);
            for (int i = 1; i < 5; ++i)
                conn->NewHandle(); // the point's hPM is 5
            *created = true;
        } else {
            *created = false;
        }
        *out = conn.get();
        return 0;
    }
    std::unique_ptr<RealTimeConn> conn;
};

void Start() {
    QnBaseInit();
    QnRealTimeInit();
}
void Stop() {
    QnRealTimeUninit();
    QnBaseUninit();
}

void Feed(RealTimeConn* conn, const std::vector<uint8_t>& b) {
    // A block of exactly the message's size: a read past it is a report.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + (b.empty() ? 1 : 0)]);
    std::copy(b.begin(), b.end(), exact.get());
    conn->Receive(exact.get(), uint32_t(b.size()));
}

void RunMessage(const Bytes& in) {
    Sink sink;
    Locator locator;
    Owner owner;
    PointMaster* m = new PointMaster(u"\\\\plc\\engine\\Tank");
    m->AddRef();
    m->Attach(&owner, &locator);
    m->EditConn(u"plc", u"engine", u"svc", u"Tank");
    PointOptions all;
    all.mask = kOptWants;
    all.wants = kWantValue | kWantTime | kWantStatus | kWantFourth;
    QRTPoint* p = new QRTPoint(&sink, 1, all);
    p->Join(m);
    RealTimeConn* conn = owner.conn.get();
    Feed(conn, rtgolden::kSubscribed);
    Feed(conn, rtgolden::kUpdateTbl);
    Feed(conn, in);
    Feed(conn, rtgolden::kBatchEnd);
    p->Release();
    m->Release();
    owner.conn.reset();
}

std::vector<Seed> MessageSeeds() {
    std::vector<Seed> seeds;
    int n = 0;
    for (const auto& msg : rtgolden::ServerMessages()) {
        Seed s;
        s.name = "server message " + std::to_string(n++);
        s.bytes = msg;
        if (msg.size() >= 4 && msg[0] != 0xFE) s.words.push_back({2, 2, true});
        if (msg.size() >= 8 && msg[0] == 0x07) s.words.push_back({4, 4, true});
        seeds.push_back(s);
    }
    // Several entries of each kind in one message.
    Seed many;
    many.name = "three point updates";
    many.bytes = {0x07, 0x00, 0x03, 0x00};
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t>& one = rtgolden::kUpdateStep;
        many.words.push_back({many.bytes.size(), 4, true});
        many.bytes.insert(many.bytes.end(), one.begin() + 4, one.end());
    }
    many.words.push_back({2, 2, true});
    seeds.push_back(many);
    return seeds;
}

} // namespace

void AddRealTimeTargets(std::vector<Target>& out) {
    Target t;
    t.name = "rtmsg";
    t.start = Start;
    t.stop = Stop;
    t.seeds = MessageSeeds;
    t.run = RunMessage;
    t.bigEndian = false;
    out.push_back(t);
}

} // namespace qxfuzz
