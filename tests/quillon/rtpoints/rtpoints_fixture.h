// The small fixture of the real-time point tests: a recording sink for the
// clients' callbacks, a process-manager stand-in that records what masters
// ask of it, and an owner that keeps a table of message-side connections.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillon/qnbase.h"
#include "quillon/rtpoints/pointmaster.h"
#include "quillon/rtpoints/rtconn.h"
#include "quillon/rtpoints/rtpoint.h"

namespace rtfixture {

struct Data {
    int32_t cookie;
    uint32_t flags;
    VarData value;
    int32_t status;
    int64_t time;
    double Number() const { return value.ToDouble(); }
};
struct Status {
    int32_t cookie, code, argument, count;
};
struct Attr {
    int32_t cookie;
    uint32_t mask;
    int32_t access;
    std::u16string text;
};

class Sink : public PointSink {
public:
    void OnDataChange(int32_t cookie, uint32_t flags, const VarData& value, int32_t status, int64_t time) override {
        data.push_back({cookie, flags, value, status, time});
        order += 'D';
    }
    void OnStatusChange(int32_t cookie, int32_t code, int32_t argument, int32_t count) override {
        statuses.push_back({cookie, code, argument, count});
        order += 'S';
        if (onStatus) onStatus(cookie, code);
    }
    void OnAttributeChange(int32_t cookie, const PointAttributesClient& a) override {
        attrs.push_back({cookie, a.mask, a.access, a.text != nullptr ? std::u16string(a.text) : std::u16string()});
        order += 'A';
    }
    void Clear() {
        data.clear();
        statuses.clear();
        attrs.clear();
        order.clear();
    }
    std::vector<Data> data;
    std::vector<Status> statuses;
    std::vector<Attr> attrs;
    std::string order; // D data, S status, A attributes, in the order made
    std::function<void(int32_t cookie, int32_t code)> onStatus;
};

class Locator : public PointLocator {
public:
    void Locate(const std::u16string& name) override { located.push_back(name); }
    void Drop(PointMaster* m) override {
        dropped.push_back(m);
        m->Release(); // the map's reference
    }
    void Lock() override { ++uses; }
    void Unlock() override { --uses; }
    std::vector<std::u16string> located;
    std::vector<PointMaster*> dropped;
    int uses = 0; // masters' uses: 0 again once every master is gone
};

// A connection without a connection end: messages are fed and taken by
// hand.
class LocalConn : public RealTimeConn {
public:
    using RealTimeConn::RealTimeConn;
    int32_t Connect() override { return 0; }
};

class Owner : public PointOwner {
public:
    bool CountingWrites() override { return counting; }
    void CountWrites(int32_t delta) override { inFlight += delta; }
    int32_t OpenConnection(const std::u16string& computer, const std::u16string& process, const std::u16string& service,
                           RealTimeConn** out, bool* created) override {
        for (auto& c : conns) {
            if (c->Computer() == computer && c->Process() == process && c->Service() == service) {
                *out = c.get();
                *created = false;
                return 0;
            }
        }
        if (failWith != 0) return failWith;
        if (make)
            conns.push_back(make(computer, process, service));
        else
            conns.push_back(std::make_unique<LocalConn>(computer, process, service));
        conns.back()->Lock(); // the table's hold: never given back, the table destroys it
        conns.back()->SetConnected(connected);
        *out = conns.back().get();
        *created = true;
        return 0;
    }
    bool counting = false;
    int32_t inFlight = 0;
    bool connected = true;
    int32_t failWith = 0;
    std::vector<std::unique_ptr<RealTimeConn>> conns;
    // Makes the connections when set.
    std::function<std::unique_ptr<RealTimeConn>(const std::u16string&, const std::u16string&, const std::u16string&)>
        make;
};

// Masters and points of one test; everything is let go in TearDown in the
// order the library would: clients, then the process manager's references,
// then the connections.
class Fixture : public ::testing::Test {
protected:
    // A master as the process manager holds it (one reference).
    PointMaster* NewMaster(const std::u16string& name = u"\\\\plc\\engine\\Tank") {
        PointMaster* m = new PointMaster(name);
        m->AddRef();
        m->Attach(&owner, &locator);
        masters.push_back(m);
        return m;
    }
    // Located on the connection of "plc\engine\svc"; on a new connection
    // with hPM h (the handles before it are taken).
    RealTimeConn* Locate(PointMaster* m, uint32_t h = 5, const std::u16string& server = u"abc") {
        RealTimeConn* conn = nullptr;
        bool created = false;
        owner.OpenConnection(u"plc", u"engine", u"svc", &conn, &created);
        for (uint32_t i = 1; created && i < h; ++i)
            conn->NewHandle();
        EXPECT_EQ(m->EditConn(u"plc", u"engine", u"svc", server), 0);
        if (created) {
            EXPECT_EQ(m->hPM(), h);
        }
        return conn;
    }
    QRTPoint* Join(PointMaster* m, int32_t cookie, PointOptions opts = {}) {
        QRTPoint* p = new QRTPoint(&sink, cookie, opts);
        p->Join(m);
        points.push_back(p);
        return p;
    }
    void Release(QRTPoint* p) {
        for (auto& q : points)
            if (q == p) q = nullptr;
        p->Release();
    }
    void TearDown() override {
        for (QRTPoint* p : points)
            if (p != nullptr) p->Release();
        for (PointMaster* m : masters) {
            bool dropped = false;
            for (PointMaster* d : locator.dropped)
                dropped = dropped || d == m;
            if (!dropped) m->Release();
        }
        owner.conns.clear();
        EXPECT_EQ(locator.uses, 0); // every master is gone
    }

    Sink sink;
    Locator locator;
    Owner owner;
    std::vector<PointMaster*> masters;
    std::vector<QRTPoint*> points;
};

// A point update for hPM 5 carrying a double and an absolute time.
inline std::vector<uint8_t> ValueAt(double v, int64_t time) {
    std::vector<uint8_t> m = {0x07, 0x00, 0x01, 0x00, 18, 0x00, 0x00, 0x00, 0x14, 0x58};
    uint8_t raw[8];
    std::memcpy(raw, &time, 8);
    m.insert(m.end(), raw, raw + 8);
    std::memcpy(raw, &v, 8);
    m.insert(m.end(), raw, raw + 8);
    return m;
}

inline void Feed(RealTimeConn* conn, const std::vector<uint8_t>& bytes) {
    conn->Receive(bytes.data(), uint32_t(bytes.size()));
}

} // namespace rtfixture
