// The client-side packet queue: the drop rule under its packet and byte
// limits, the retained last value, the diagnostic attributes, the 64-bit
// byte sum, and the reader of the queue's URL options.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes its allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/tlbuffering.h"

namespace {

CZPFlex* Long(int32 n) {
    return new CZPFlex(n);
}

int32 LongOf(CZPFlex* v) {
    int32 n = -1;
    v->GetLong(&n);
    return n;
}

struct QueueCase {
    const char* name;
    int32 maxBytes;
    int32 maxPackets;
    std::vector<int32> in;
    std::vector<int32> out; // dequeued in order
    int32 hasDataAfter;
};

TEST(TLBuffering, DropsTheOldestBeyondItsLimits) {
    const QueueCase cases[] = {
        {"defaults keep only the latest", TLBuffering::kDefaultMaxBytes, 1, {1, 2, 3}, {3, 3}, 0},
        {"three packets", TLBuffering::kDefaultMaxBytes, 3, {1, 2, 3, 4}, {2, 3, 4, 4}, 0},
        {"room left", TLBuffering::kDefaultMaxBytes, 5, {1, 2}, {1}, 1},
        {"nothing queued gives the retained start value", TLBuffering::kDefaultMaxBytes, 3, {}, {0}, 0},
    };
    for (const QueueCase& c : cases) {
        TLBuffering q;
        q.SetOptions(c.maxBytes, c.maxPackets, 0);
        for (int32 n : c.in) {
            CZPFlex* v = Long(n);
            EXPECT_EQ(q.Enqueue(v), kS_OK) << c.name;
            v->Release();
        }
        CZPFlex* out = Long(-7);
        for (int32 expect : c.out) {
            EXPECT_EQ(q.Dequeue(out), kS_OK) << c.name;
            EXPECT_EQ(LongOf(out), expect) << c.name;
        }
        EXPECT_EQ(q.HasData(), c.hasDataAfter) << c.name;
        out->Release();
    }
}

TEST(TLBuffering, AValueOverTheByteLimitStaysAlone) {
    TLBuffering q;
    q.SetOptions(16, 10, 0);
    CZPFlex* small = Long(1);
    q.Enqueue(small);
    small->Release();
    CZPFlex* big = new CZPFlex();
    CKQStr text(std::string(200, 'x').c_str());
    big->SetString(&text);
    q.Enqueue(big);
    EXPECT_EQ(q.GetPackets(), 1);
    EXPECT_GT(q.GetBytes(), 16);
    CZPFlex* out = Long(0);
    q.Dequeue(out);
    CKQStr got;
    out->GetString(&got);
    EXPECT_EQ(got.Length(), 200);
    EXPECT_EQ(q.HasData(), 0);
    out->Release();
    big->Release();
}

TEST(TLBuffering, DiagStampsUtilisationOnDequeuedValues) {
    TLBuffering q;
    q.SetOptions(1000, 4, 1);
    EXPECT_EQ(q.GetDiag(), 1);
    for (int32 n : {5, 6}) {
        CZPFlex* v = Long(n);
        q.Enqueue(v);
        v->Release();
    }
    CZPFlex* out = Long(0);
    q.Dequeue(out);
    EXPECT_EQ(LongOf(out), 5);
    CKQStr packets("Utilization (Packets)"), bytes("Utilization (Bytes)");
    IFlexData* view = nullptr;
    ASSERT_EQ(out->GetAttribute(&packets, &view), kS_OK);
    double d = 0;
    view->GetDouble(&d);
    EXPECT_DOUBLE_EQ(d, 0.25); // one packet left of four, counted after the take
    view->Release();
    view = nullptr;
    ASSERT_EQ(out->GetAttribute(&bytes, &view), kS_OK);
    view->GetDouble(&d);
    EXPECT_DOUBLE_EQ(d, double(q.GetBytes()) / 1000.0);
    view->Release();
    out->Release();
}

TEST(TLBuffering, FullResetLeavesOneRetainedValue) {
    TLBuffering q;
    q.SetOptions(TLBuffering::kDefaultMaxBytes, 5, 0);
    for (int32 n : {1, 2, 3}) {
        CZPFlex* v = Long(n);
        q.Enqueue(v);
        v->Release();
    }
    q.Reset(1);
    EXPECT_EQ(q.HasData(), 0);
    EXPECT_EQ(q.GetPackets(), 1);
    CZPFlex* out = Long(9);
    q.Dequeue(out);
    EXPECT_EQ(LongOf(out), 0);
    out->Release();
    EXPECT_DOUBLE_EQ(q.GetPacketUtilization(), 0.2);
}

// Sizes no test can allocate: every value counts as 1 GiB.
KQResult GiBSize(CZPFlex* value, int32* out) {
    *out = value ? 0x40000000 : 0;
    return kS_OK;
}
constexpr KQTLFlexServices kGiBServices{&KQTLCZPFlexCreate, &KQTLCZPFlexCopy, &KQTLCZPFlexDelete, &GiBSize,
                                        &KQTLCZPFlexSetAttribute};

TEST(TLBuffering, ByteSumDoesNotWrapUnderATwoGiBLimit) {
    KQTLBindFlexServices(&kGiBServices);
    {
        TLBuffering q;
        q.SetOptions(0x7FFFFFFF, 10, 0);
        for (int32 n : {1, 2}) {
            CZPFlex* v = Long(n);
            q.Enqueue(v);
            v->Release();
        }
        // 2 GiB does not fit under the limit: the first value was dropped.
        EXPECT_EQ(q.GetPackets(), 1);
        EXPECT_EQ(q.GetBytes(), 0x40000000);
        CZPFlex* out = Long(0);
        q.Dequeue(out);
        EXPECT_EQ(LongOf(out), 2);
        out->Release();
    }
    KQTLBindFlexServices();
}

// The memory the heap has handed out and not taken back, where the build
// can tell (the address sanitizer's allocator); -1 elsewhere.
int64 HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return int64(__sanitizer_get_current_allocated_bytes());
#else
    return -1;
#endif
}

TEST(TLBuffering, TheByteLimitHoldsForTheMemoryTheQueuedValuesTake) {
    // Many small values under a byte limit: each takes its value object and
    // list node besides its flattened bytes, and the queue in all stays
    // within the limit.
    if (HeapInUse() < 0) GTEST_SKIP() << "the heap in use cannot be measured in this build";
    constexpr int32 kLimit = 64 * 1024;
    TLBuffering* q = new TLBuffering;
    q->SetOptions(kLimit, 1 << 20, 0);
    CZPFlex* v = Long(7);
    const int64 before = HeapInUse();
    for (int32 i = 0; i < 20000; ++i)
        ASSERT_EQ(q->Enqueue(v), kS_OK);
    const int64 held = HeapInUse() - before;
    EXPECT_LE(held, kLimit);
    EXPECT_GT(q->GetPackets(), 100); // still a queue, not a single slot
    EXPECT_LE(q->GetBytes(), kLimit);
    // The values come out oldest first, and then the last one again.
    CZPFlex* out = Long(0);
    const int32 packets = q->GetPackets();
    for (int32 i = 0; i < packets + 1; ++i) {
        EXPECT_EQ(q->Dequeue(out), kS_OK);
        EXPECT_EQ(LongOf(out), 7);
    }
    EXPECT_EQ(q->HasData(), 0);
    out->Release();
    v->Release();
    delete q;
}

struct OptionCase {
    const char* url;
    int32 result;
    int32 maxBytes;
    int32 maxPackets;
    int32 diag;
    int32 noblock; // starts at 7: unchanged shows as 7
    const char* rest;
};

TEST(KQTLReadBufferOptions, ReadsAndRemovesTheQueueOptions) {
    const int32 kB = TLBuffering::kDefaultMaxBytes;
    const OptionCase cases[] = {
        {"tltp://h/x?maxbytes=1000&a=1&MaxPackets=5&diag=true&noblock=true&b", 1, 1000, 5, 1, 1, "tltp://h/x?a=1&b"},
        {"tltp://h/x?maxbytes=0", 1, kB, 1, 0, 7, "tltp://h/x"},
        {"tltp://h/x?maxpackets=-3&q=2", 1, kB, 1, 0, 7, "tltp://h/x?q=2"},
        {"x?DIAG=false&NoBlock=no", 0, kB, 1, 0, 0, "x"},
        {"tltp://h/x", 0, kB, 1, 0, 7, "tltp://h/x"},
        {"", 0, kB, 1, 0, 7, ""},
        {"x?a&b=c=d", 0, kB, 1, 0, 7, "x?a&b=c=d"},
    };
    for (const OptionCase& c : cases) {
        KQTLBufferOptions o;
        std::string rest = "junk";
        int32 noblock = 7;
        EXPECT_EQ(KQTLReadBufferOptions(c.url, &o, &rest, &noblock), c.result) << c.url;
        EXPECT_EQ(o.maxBytes, c.maxBytes) << c.url;
        EXPECT_EQ(o.maxPackets, c.maxPackets) << c.url;
        EXPECT_EQ(o.diag, c.diag) << c.url;
        EXPECT_EQ(noblock, c.noblock) << c.url;
        EXPECT_EQ(rest, c.rest) << c.url;
    }
}

TEST(KQTLCZPFlex, ExportsAnswerNullValues) {
    int32 size = 5;
    EXPECT_EQ(KQTLCZPFlexGetSize(nullptr, &size), kE_FAIL);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(KQTLCZPFlexDelete(nullptr), kE_FAIL);
    CZPFlex* v = nullptr;
    ASSERT_EQ(KQTLCZPFlexCopy(nullptr, &v), kS_OK);
    EXPECT_EQ(LongOf(v), 0);
    EXPECT_EQ(KQTLCZPFlexGetSize(v, &size), kS_OK);
    EXPECT_EQ(size, v->Blob()->GetSize());
    EXPECT_EQ(KQTLCZPFlexDelete(v), kS_OK);
}

} // namespace
