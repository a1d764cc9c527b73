// A hand-driven engine side of the RT proxy channel, for the host side's
// tests and benchmarks: a shared-memory window of its own and a client that
// connects, negotiates, sends request batches and reads reply batches. It is
// written from the window layout alone (tests/support/channel_frames.h): it
// shares no code with hostproxy/ or the engine (its rings are walked as one
// byte stream cut into ring-sized turns), so that they cannot share a
// mistake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/channel_frames.h"
#include "tests/support/wait_until.h"

namespace qxpeer {

// Waits (bounded) until pred holds.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
    return qxtest::WaitUntil(pred, ms);
}

// A fresh shared-memory window (0600, O_EXCL), unlinked and unmapped at the
// end. Without shared memory nothing here can run: the helper then ends the
// program with a message (also used by the benchmark, which has no gtest).
class TestWindow {
public:
    TestWindow() {
        static std::atomic<int> counter{0};
        mName = "/qxhp-test." + std::to_string(getpid()) + "." + std::to_string(counter++);
        int fd = shm_open(mName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ftruncate(fd, kWin) != 0) Fail("cannot make the test window");
        Map(fd);
    }
    // Attaches an object another process made, waiting (bounded) for it;
    // Base() is null when it did not appear.
    explicit TestWindow(const std::string& existing) : mName(existing), mUnlinked(true) {
        int fd = -1;
        // The maker opens the name before it gives the object its size:
        // wait for both, so no page is touched past the object's end.
        WaitFor(
            [&] {
                if (fd < 0) fd = shm_open(existing.c_str(), O_RDWR, 0);
                struct stat st {};
                return fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= off_t(kWin);
            },
            20000); // the maker may be a program starting under an emulator
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= off_t(kWin))
            Map(fd);
        else if (fd >= 0)
            close(fd);
    }
    ~TestWindow() {
        if (mBase) munmap(mBase, kWin);
        Unlink();
    }
    void Unlink() {
        if (!mUnlinked) shm_unlink(mName.c_str());
        mUnlinked = true;
    }
    uint8_t* Base() const { return mBase; }
    const std::string& Name() const { return mName; }

private:
    void Map(int fd) {
        void* p = mmap(nullptr, kWin, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) Fail("cannot map the test window");
        mBase = static_cast<uint8_t*>(p);
    }
    [[noreturn]] static void Fail(const char* what) {
        fprintf(stderr, "%s\n", what);
        abort();
    }

    std::string mName;
    uint8_t* mBase = nullptr;
    bool mUnlinked = false;
};

struct ReplyRecord {
    uint32_t type = 0, id = 0, trailId = 0, trailType = 0;
    std::vector<Bytes> payload;
};

struct ReplyBatch {
    uint32_t seq = 0, count = 0;
    std::vector<uint32_t> lists[3];
    std::vector<ReplyRecord> records;
    bool crcOk = true;
};

class TestClient {
public:
    explicit TestClient(uint8_t* base) : mWin(base) {}
    static constexpr size_t kMaxTake = size_t(16) << 20;

    uint32_t Load(uint32_t off) const {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(mWin + off), __ATOMIC_ACQUIRE);
    }
    void Store(uint32_t off, uint32_t v) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(mWin + off), v, __ATOMIC_RELEASE);
    }

    // The engine's connect: raise our flag and wait until the server lowers it.
    bool Connect(int ms = 10000) {
        Store(kClientFlag, 1);
        return WaitFor([&] { return Load(kClientFlag) == 0; }, ms);
    }
    bool Broken() const { return Load(kClientFlag) != 0 || Load(kServerFlag) == 1; }
    bool WaitOwner(uint32_t ownerOff, int ms) {
        bool ok = WaitFor([&] { return Broken() || Load(ownerOff) == 0; }, ms);
        return ok && !Broken();
    }

    // Writes a whole message into ring B, ring-sized turn by turn.
    bool Send(const Bytes& stream, int ms = 5000) {
        if (!WaitOwner(kOwnerB, ms)) return false;
        size_t done = 0;
        while (stream.size() - done > kRing) {
            memcpy(mWin + kRingB, stream.data() + done, kRing);
            done += kRing;
            Store(kOwnerB, 1);
            if (!WaitOwner(kOwnerB, ms)) return false;
        }
        memcpy(mWin + kRingB, stream.data() + done, stream.size() - done);
        Store(kOwnerB, 1);
        return true;
    }
    bool Send(Message& m, int ms = 5000) { return Send(m.Stream(), ms); }
    // An engine that stops half-way: only the first ring of a message longer
    // than one ring is handed over, and nothing follows.
    bool SendFirstRingOnly(const Bytes& stream, int ms = 5000) {
        if (stream.size() <= kRing || !WaitOwner(kOwnerB, ms)) return false;
        memcpy(mWin + kRingB, stream.data(), kRing);
        Store(kOwnerB, 1);
        return true;
    }
    // A request batch (the next sequence number) whose one record, a send of
    // 20000 bytes, spans two rings.
    Bytes LongBatch() {
        Message m;
        m.Word(mClientSeq + 1).Word(1);
        m.Record(0x10022, 1, {LE(3), LE(0), LE(20000), Bytes(20000, 7)});
        return m.Stream();
    }

    // Reading ring A.
    bool BeginRead(int ms = 5000) {
        mPos = 0;
        mFailed = !WaitOwner(kOwnerA, ms);
        return !mFailed;
    }
    Bytes Take(size_t n) {
        Bytes out;
        // A length read from a garbled stream must not keep the test reading
        // ring turns for ever.
        if (n > kMaxTake) mFailed = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.size() < n && !mFailed) {
            if (std::chrono::steady_clock::now() > end) {
                mFailed = true;
                break;
            }
            if (mPos == kRing) {
                Store(kOwnerA, 1);
                if (!WaitOwner(kOwnerA, 5000)) {
                    mFailed = true;
                    break;
                }
                mPos = 0;
            }
            size_t piece = std::min(n - out.size(), size_t(kRing - mPos));
            out.insert(out.end(), mWin + kRingA + mPos, mWin + kRingA + mPos + piece);
            mPos += uint32_t(piece);
        }
        return out;
    }
    // A framed piece of n bytes; mCrcOk turns false on a mismatch.
    Bytes Framed(size_t n) {
        if (n == 0) return {};
        Bytes data = Take((n + 3) & ~size_t(3));
        Bytes crc = Take(4);
        if (mFailed) return {};
        data.resize(n);
        if (BitCrc(data) != FromLE(crc.data())) mCrcOk = false;
        return data;
    }
    uint32_t Word() {
        Bytes b = Framed(4);
        return b.size() == 4 ? FromLE(b.data()) : 0;
    }
    void EndRead() { Store(kOwnerA, 1); }
    bool Failed() const { return mFailed; }

    // Negotiation as the engine runs it; false when a step fails. The
    // server's answer is left in major/minor, its sequence adopted.
    bool Negotiate(const Bytes& replay = {}, uint32_t major = 2, uint32_t minor = 2) {
        Message hello;
        hello.Word(major).Word(minor);
        if (!Send(hello) || !BeginRead()) return false;
        mServerMajor = Word();
        mServerMinor = Word();
        EndRead();
        if (mFailed || mServerMajor != major) return false;
        Message seq;
        seq.Word(mClientSeq);
        if (!Send(seq) || !BeginRead()) return false;
        mServerSeq = Word();
        EndRead();
        if (mFailed) return false;
        Message tail;
        if (replay.empty())
            tail.Word(0).Word(0xFFFFFFFFu);
        else
            tail.Stream() = replay;
        return Send(tail);
    }
    bool ConnectAndNegotiate(const Bytes& replay = {}) { return Connect() && Negotiate(replay); }

    // Sends one request batch with the next sequence number.
    bool SendBatch(Message& records, uint32_t count, uint32_t seqDelta = 1) {
        Message m;
        mClientSeq += 1;
        m.Word(mClientSeq + seqDelta - 1).Word(count);
        m.Stream().insert(m.Stream().end(), records.Stream().begin(), records.Stream().end());
        return Send(m);
    }

    // Reads one reply batch. shapes gives the payload piece sizes by type;
    // records whose type has the top bit carry none.
    bool ReadBatch(ReplyBatch& out, const std::map<uint32_t, std::vector<size_t>>& shapes = {}, int ms = 5000) {
        out = ReplyBatch{};
        mCrcOk = true;
        if (!BeginRead(ms)) return false;
        out.seq = Word();
        out.count = Word();
        for (auto& l : out.lists) {
            uint32_t n = Word();
            if (n > 256) return false;
            Bytes b = Framed(size_t(n) * 4);
            for (uint32_t i = 0; i < n && b.size() == n * 4; ++i)
                l.push_back(FromLE(&b[i * 4]));
        }
        for (uint32_t i = 0; i < out.count && !mFailed; ++i) {
            ReplyRecord r;
            r.type = Word();
            r.id = Word();
            if (!(r.type & 0x80000000u)) {
                auto it = shapes.find(r.type);
                if (it != shapes.end())
                    for (size_t n : it->second)
                        r.payload.push_back(Framed(n));
            }
            r.trailId = Word();
            r.trailType = Word();
            out.records.push_back(r);
        }
        out.crcOk = mCrcOk;
        EndRead();
        if (!mFailed) mLastServerSeq = out.seq;
        return !mFailed;
    }
    // Reads batches until one carries records (bounded).
    bool ReadReplies(ReplyBatch& out, const std::map<uint32_t, std::vector<size_t>>& shapes = {}, int tries = 50) {
        for (int i = 0; i < tries; ++i) {
            if (!ReadBatch(out, shapes)) return false;
            if (out.count > 0) return true;
        }
        return false;
    }

    uint32_t mClientSeq = 100;
    uint32_t mServerSeq = 0;
    uint32_t mLastServerSeq = 0;
    uint32_t mServerMajor = 0, mServerMinor = 0;

private:
    uint8_t* mWin;
    uint32_t mPos = 0;
    bool mFailed = false;
    bool mCrcOk = true;
};

} // namespace qxpeer
