// qnpeer: a remote machine of real-time points on direct Linux UDP sockets,
// written from the datagram layouts and the point messages alone. At one
// loopback address it runs its own classified-ads server (the protocol's
// port), a process manager and a point server (each on a port the system
// picks, advertised by the ads server). The process manager answers every
// PMMSG_LOCATE with the point server's location; the point server selects
// version 2 when offered versions and answers a subscribe with subscribed,
// attributes and a value. Everything it was sent is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/adsmap.h"
#include "quillon/buffer.h"
#include "quillon/packedstring.h"
#include "quillon/realsocket.h"
#include "quillon/serverads.h"
#include "tests/support/qnraw.h"

namespace qnpeer {

using Bytes = std::vector<uint8_t>;

inline Bytes Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
inline uint32_t Get32(const Bytes& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

// One service of the machine: accepts connects, acknowledges messages and
// hands their payloads to a handler that may answer. What it sends is sent
// again until the client end acknowledges it: a receiver whose window is
// full drops what comes beyond it.
class Service {
public:
    using Handler = std::function<void(Service& self, const Bytes& payload)>;
    Service(in_addr_t address, uint16_t port, uint32_t endId, bool extended, Handler handler)
        : mPeer(address, port), mEndId(endId), mExtended(extended), mHandler(std::move(handler)) {
        if (mPeer.Ok()) mThread = std::thread([this] { Loop(); });
    }
    ~Service() { Stop(); }
    void Stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }
    bool Ok() const { return mPeer.Ok(); }
    uint16_t Port() const { return ntohs(mPeer.LocalPort()); }

    // A message to the connected client end.
    void Send(const Bytes& payload) {
        std::lock_guard<std::mutex> l(mLock);
        if (!mConnected) return;
        Bytes d{QUILLON_MESSAGE, 0x06, uint8_t(mTsn), uint8_t(mTsn >> 8), 10, 0, 0xFF, 0xFF};
        Bytes id = Le32(mClientEnd);
        d.insert(d.end(), id.begin(), id.end());
        d.insert(d.end(), payload.begin(), payload.end());
        mUnacked[mTsn] = {d, std::chrono::steady_clock::now()};
        ++mTsn;
        mPeer.SendTo(mClient.sin_addr.s_addr, ntohs(mClient.sin_port), d);
    }
    // Ends the connection from this side, as a server that goes away does.
    void DropClient() {
        std::lock_guard<std::mutex> l(mLock);
        if (!mConnected) return;
        Bytes d{QUILLON_DISCONNECT, 0, 0, 0};
        for (uint8_t x : Le32(mClientEnd))
            d.push_back(x);
        for (uint8_t x : Le32(mEndId))
            d.push_back(x);
        mPeer.SendTo(mClient.sin_addr.s_addr, ntohs(mClient.sin_port), d);
        mConnected = false;
        mSeen.clear();
        mUnacked.clear();
    }
    // What came: payloads of messages, and counts of connects and
    // disconnects.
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
    // Forgets what the client end acknowledged: every number up to acked.
    void Acknowledged(uint16_t acked) {
        std::lock_guard<std::mutex> l(mLock);
        for (auto it = mUnacked.begin(); it != mUnacked.end();)
            it = int16_t(uint16_t(it->first - acked)) <= 0 ? mUnacked.erase(it) : std::next(it);
    }
    // Sends again what waits longer than the retry time for its
    // acknowledgement.
    void SendAgain() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> l(mLock);
        if (!mConnected) return;
        for (auto& entry : mUnacked) {
            if (now - entry.second.sent < std::chrono::milliseconds(100)) continue;
            entry.second.sent = now;
            mPeer.SendTo(mClient.sin_addr.s_addr, ntohs(mClient.sin_port), entry.second.datagram);
        }
    }
    void Loop() {
        while (!mStop) {
            SendAgain();
            qnraw::Datagram d;
            if (!mPeer.Receive(d, 20) || d.bytes.empty()) continue;
            const Bytes& b = d.bytes;
            if (b[0] == QUILLON_MSG_ACK && b.size() >= 6) {
                Acknowledged(uint16_t(b[2] | b[3] << 8));
                continue;
            }
            if (b[0] == QUILLON_CONNECT && b.size() >= 15) {
                Bytes r{QUILLON_CONNECTED, uint8_t(mExtended ? 0x40 : 0), b[2], b[3]};
                for (uint8_t x : Le32(mEndId))
                    r.push_back(x);
                for (uint8_t x : Le32(mEndId + 0x10000))
                    r.push_back(x);
                if (mExtended) r.insert(r.end(), {0x00, 0x01});
                {
                    std::lock_guard<std::mutex> l(mLock);
                    if (!mConnected || mClientEnd != Get32(b, 4)) {
                        mConnected = true;
                        mClientEnd = Get32(b, 4);
                        mClient = d.from;
                        mTsn = 0;
                        mSeen.clear();
                        mUnacked.clear();
                        ++mConnects;
                    }
                }
                mPeer.SendTo(d.from.sin_addr.s_addr, ntohs(d.from.sin_port), r);
            } else if (b[0] == QUILLON_MESSAGE && b.size() >= 12) {
                Acknowledged(uint16_t(b[6] | b[7] << 8)); // the acknowledgement it carries
                mPeer.SendTo(d.from.sin_addr.s_addr, ntohs(d.from.sin_port), {QUILLON_MSG_ACK, 0, b[2], b[3], 10, 0});
                const uint16_t tsn = uint16_t(b[2] | b[3] << 8);
                Bytes payload(b.begin() + 12, b.end());
                {
                    std::lock_guard<std::mutex> l(mLock);
                    if (mSeen.count(tsn) != 0) continue; // a repeat
                    mSeen[tsn] = true;
                    mPayloads.push_back(payload);
                }
                mHandler(*this, payload);
            } else if (b[0] == QUILLON_DISCONNECT) {
                std::lock_guard<std::mutex> l(mLock);
                ++mDisconnects;
                mConnected = false;
                mSeen.clear();
                mUnacked.clear();
            }
        }
    }

    qnraw::Peer mPeer;
    uint32_t mEndId;
    bool mExtended;
    Handler mHandler;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mLock;
    bool mConnected = false;
    uint32_t mClientEnd = 0;
    sockaddr_in mClient{};
    uint16_t mTsn = 0;
    std::map<uint16_t, bool> mSeen;
    struct Unacked {
        Bytes datagram;
        std::chrono::steady_clock::time_point sent;
    };
    std::map<uint16_t, Unacked> mUnacked; // by number
    std::vector<Bytes> mPayloads;
    int mConnects = 0, mDisconnects = 0;
};

inline void AppendText(Bytes& out, const std::u16string& text) {
    Buffer b;
    BufferAppendWideText(b, text.c_str());
    out.insert(out.end(), b.Data(), b.Data() + b.Size());
}

// The names of a PMMSG_LOCATE: the count (16 bits at 2), the computer and
// process texts, then each name as a 32-bit length and its text.
inline std::vector<std::u16string> LocateNames(const Bytes& m) {
    std::vector<std::u16string> names;
    if (m.size() < 4 || m[0] != 18) return names;
    const uint32_t count = uint32_t(m[2] | m[3] << 8);
    const uint8_t* p = m.data() + 4;
    const uint8_t* end = m.data() + m.size();
    std::u16string skip;
    if (!BufferReadPackedString(&p, end, &skip) || !BufferReadPackedString(&p, end, &skip)) return names;
    for (uint32_t i = 0; i < count; ++i) {
        if (end - p < 4) break;
        const uint32_t n = uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
        p += 4;
        if (n > uint32_t(end - p)) break;
        const uint8_t* q = p;
        std::u16string name;
        if (!BufferReadPackedString(&q, p + n, &name)) break;
        names.push_back(name);
        p += n;
    }
    return names;
}

class Machine {
public:
    // The machine at address; process is the process its manager serves,
    // service the point server's service.
    Machine(in_addr_t address, const std::u16string& computer, const std::u16string& process,
            const std::u16string& service)
        : mComputer(computer), mProcess(process), mService(service) {
        mPoints = std::make_unique<Service>(address, 0, 0x3003, false,
                                            [this](Service& s, const Bytes& m) { ServePoints(s, m); });
        mManager = std::make_unique<Service>(address, 0, 0x2002, false,
                                             [this](Service& s, const Bytes& m) { ServeManager(s, m); });
        mEcho = std::make_unique<Service>(address, 0, 0x4004, false, [](Service& s, const Bytes& m) {
            if (m.size() == 64) s.Send(m);
        });
        mAds = std::make_unique<Service>(address, qnraw::kPort, 0x1001, true,
                                         [this](Service& s, const Bytes& m) { ServeAds(s, m); });
    }
    ~Machine() {
        mAds->Stop();
        mManager->Stop();
        mPoints->Stop();
        mEcho->Stop();
    }
    bool Ok() const { return mAds->Ok() && mManager->Ok() && mPoints->Ok() && mEcho->Ok(); }
    // Sends v as the new value of every point subscribed so far.
    void PushValue(double v) {
        std::vector<uint8_t> handles;
        {
            std::lock_guard<std::mutex> l(mLock);
            handles = mHandles;
        }
        for (uint8_t h : handles)
            mPoints->Send(Update(h, v));
    }
    Service& Ads() { return *mAds; }
    Service& Manager() { return *mManager; }
    Service& Points() { return *mPoints; }
    // Every name the manager was asked for, one list per PMMSG_LOCATE.
    std::vector<std::vector<std::u16string>> Locates() {
        std::vector<std::vector<std::u16string>> out;
        for (const Bytes& m : mManager->Payloads())
            if (!m.empty() && m[0] == 18) out.push_back(LocateNames(m));
        return out;
    }
    // The value the point server sends after a subscribe.
    double value = 10.0;
    // While set the ads server keeps its table back (at most ten seconds),
    // so nobody reaches the machine's services yet.
    std::atomic<bool> holdAds{false};
    // When clear the point server never selects a version.
    std::atomic<bool> selectVersion{true};
    // The value type and access rights (0x10 read, 0x20 write) the point
    // server gives every point.
    std::atomic<uint16_t> valueType{3};
    std::atomic<uint8_t> access{0x30};

private:
    void ServeAds(Service& s, const Bytes& m) {
        if (m != Bytes{4}) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (holdAds && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Buffer table;
        const uint8_t cmd = kQnAllAdsRsp;
        table.Append(&cmd, 1);
        WriteAdRecord(table, mProcess, u"PROCESS", AdEntry(htons(mManager->Port()), u"KQ", u"1.0", nullptr, 0));
        WriteAdRecord(table, mProcess, mService, AdEntry(htons(mPoints->Port()), u"KQ", u"1.0", nullptr, 0));
        // An echo service, for the channel's round trip.
        WriteAdRecord(table, u"Echo", u"PROCESS", AdEntry(htons(mEcho->Port()), u"KQ", u"1.0", nullptr, 0));
        s.Send(Bytes(table.Data(), table.Data() + table.Size()));
    }
    // Every name found at the point server, without a server name.
    void ServeManager(Service& s, const Bytes& m) {
        const std::vector<std::u16string> names = LocateNames(m);
        if (names.empty()) return;
        Bytes r{27, 0, uint8_t(names.size()), uint8_t(names.size() >> 8)};
        for (const std::u16string& name : names) {
            Bytes body;
            AppendText(body, name);
            for (uint8_t x : Le32(0))
                body.push_back(x);
            body.push_back(0);
            AppendText(body, mComputer);
            AppendText(body, mProcess);
            AppendText(body, mService);
            for (uint8_t x : Le32(uint32_t(body.size())))
                r.push_back(x);
            r.insert(r.end(), body.begin(), body.end());
        }
        s.Send(r);
    }
    void ServePoints(Service& s, const Bytes& m) {
        if (m.empty()) return;
        if (m[0] == 0xFD) {
            if (selectVersion) s.Send({0xFE, 0x00, 0x02});
            return;
        }
        if (m[0] != 0 || m.size() < 4) return;
        // Each subscribe entry: a 32-bit length, then the handle in the
        // one-byte number form (the handle times 4; handles stay small
        // here), which also serves as the server's handle.
        const uint32_t count = uint32_t(m[2] | m[3] << 8);
        size_t at = 4;
        for (uint32_t i = 0; i < count && at + 5 <= m.size(); ++i) {
            const uint8_t h = m[at + 4];
            at += 4 + Get32(m, at);
            s.Send({0x03, 0x00, 0x01, 0x00, 0x02, h, h});
            const uint16_t type = valueType;
            s.Send({0x09,   0x00, 0x01, 0x00, 0x11, h,    0x86, 0x00, 0x00, 0x00, uint8_t(type), uint8_t(type >> 8),
                    access, 0x00, 0x00, 0x00, 0x20, 0x54, 0x61, 0x6E, 0x6B, 0x00});
            {
                std::lock_guard<std::mutex> l(mLock);
                mHandles.push_back(h);
            }
            s.Send(Update(h, value));
        }
    }

    // An update of the value (8-byte double) of the point with handle byte h.
    static Bytes Update(uint8_t h, double v) {
        Bytes update{0x07, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00, h, 0x18};
        uint8_t raw[8];
        std::memcpy(raw, &v, 8);
        update.insert(update.end(), raw, raw + 8);
        return update;
    }

    std::u16string mComputer, mProcess, mService;
    std::mutex mLock;
    std::vector<uint8_t> mHandles;
    std::unique_ptr<Service> mPoints, mManager, mEcho, mAds;
};

} // namespace qnpeer
