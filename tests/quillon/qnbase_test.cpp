// The networking library's base: counts under the library lock on real
// threads, the allocator object, strings and duplication, the trace
// formatter, the platform operations and the subscription client's counting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "quillon/qnbase.h"
#include "quillon/qnmemoryseams.h"
#include "quillon/qnstring.h"
#include "quillon/qnsystem.h"
#include "quillon/rtclient.h"
#include "tests/support/seam_scope.h"

namespace {

TEST(QnBaseInit, IsIdempotentAndHoldsTheAllocator) {
    // The library must already be running when this test begins; the test does not start it
    // itself.
    ASSERT_TRUE(QnBaseStarted());
    IMalloc* before = QnAllocator;
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(QnBaseInit()); // a second start changes nothing
    EXPECT_EQ(QnAllocator, before);
    // The count is still 1, so the second start neither replaced the allocator nor took another
    // reference to it. The cast relies on the library's allocator being a StubMalloc.
    EXPECT_EQ(static_cast<StubMalloc*>(before)->Count(), 1);
}

TEST(QnLockedIncrement, CountsFromManyThreadsAddUp) {
    int32_t count = 0;
    constexpr int kThreads = 4, kRounds = 5000;
    std::vector<std::thread> threads;
    // Even threads add one per round; odd threads go up twice and down once, which is also one.
    // The total is 4 * 5000 = 20000, and a lost update in either direction would show. Mixing both
    // calls checks that they exclude each other, not just themselves.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&count, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0) {
                    QnLockedIncrement(&count);
                } else {
                    QnLockedIncrement(&count);
                    QnLockedIncrement(&count);
                    QnLockedDecrement(&count);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    // The plain read is sound because every thread has been joined.
    EXPECT_EQ(count, kThreads * kRounds);
    // Both calls return the count after the change: 20001 here, then 20000.
    EXPECT_EQ(QnLockedIncrement(&count), kThreads * kRounds + 1);
    EXPECT_EQ(QnLockedDecrement(&count), kThreads * kRounds);
}

TEST(QnGlobalLock, IsRecursiveAndExcludesOtherThreads) {
    // The probe needs a second thread because the lock lets its owner in again, so a try from the
    // test's own thread would succeed while it is held. The probe leaves at once if it got in, and
    // is joined before its answer is read.
    auto otherThreadEnters = [] {
        pl::BOOL entered = pl::FALSE;
        std::thread other([&entered] {
            entered = pl::TryEnterCriticalSection(&QnLibraryLock);
            if (entered) pl::LeaveCriticalSection(&QnLibraryLock);
        });
        other.join();
        return entered != pl::FALSE;
    };
    {
        QnGlobalLock outer(&QnLibraryLock);
        {
            QnGlobalLock inner(&QnLibraryLock); // the owner enters again
            EXPECT_TRUE(pl::CriticalSectionHeldByMe(&QnLibraryLock));
        }
        // Leaving the inner guard undoes one entry, not all of them; the lock opens to others when
        // the outer guard ends.
        EXPECT_TRUE(pl::CriticalSectionHeldByMe(&QnLibraryLock));
        EXPECT_FALSE(otherThreadEnters());
    }
    EXPECT_FALSE(pl::CriticalSectionHeldByMe(&QnLibraryLock));
    EXPECT_TRUE(otherThreadEnters());
    // The guard leaves also while an exception unwinds.
    try {
        QnGlobalLock hold(&QnLibraryLock);
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(pl::CriticalSectionHeldByMe(&QnLibraryLock));
}

TEST(StubMalloc, AnswersItsIdentifiersAndTheHeap) {
    IMalloc* m = nullptr;
    // The new object comes with a count of 1 that belongs to the caller; the releases at the end
    // of the test give it back.
    ASSERT_EQ(QnGetMalloc(1234, &m), kQnOk);
    ASSERT_NE(m, nullptr);
    auto* stub = static_cast<StubMalloc*>(m);
    EXPECT_EQ(stub->Count(), 1);

    struct Case {
        const char* name;
        QnGuid iid;
        bool answered;
    };
    // This differs from the allocator's identifier in the last byte alone, 0x38 against 0x37, so a
    // comparison that stops early would wrongly answer it.
    const QnGuid other = {0xE0828EA2, 0x4CB0, 0x11D2, {0x8C, 0x6B, 0x00, 0x60, 0x08, 0xC1, 0x63, 0x38}};
    for (const Case& c : {Case{"published base", kQnIidUnknownPublished, true}, Case{"allocator", kQnIidMalloc, true},
                          Case{"library base", kQnIidUnknown, false}, Case{"last byte off", other, false}}) {
        // A non-null start value shows that a refused query clears the result rather than leaving
        // it.
        void* out = reinterpret_cast<void*>(1);
        int32_t hr = m->QueryInterface(c.iid, &out);
        if (c.answered) {
            EXPECT_EQ(hr, kQnOk) << c.name;
            EXPECT_EQ(out, static_cast<void*>(m)) << c.name;
            // The answered query added a reference, so one release brings the count from 2 back to
            // 1 and each case starts from the same state.
            EXPECT_EQ(m->Release(), 1) << c.name;
        } else {
            EXPECT_EQ(hr, kQnENoInterface) << c.name;
            EXPECT_EQ(out, nullptr) << c.name;
        }
    }
    EXPECT_EQ(m->QueryInterface(kQnIidMalloc, nullptr), kQnEPointer);

    // The stored form of the allocator identifier.
    const uint8_t stored[16] = {0xA2, 0x8E, 0x82, 0xE0, 0xB0, 0x4C, 0xD2, 0x11,
                                0x8C, 0x6B, 0x00, 0x60, 0x08, 0xC1, 0x63, 0x37};
    // On a little-endian machine the first three fields are stored low byte first, so 0xE0828EA2
    // becomes A2 8E 82 E0, while the last eight bytes keep their order. Comparing memory also
    // shows that the structure has no padding.
    EXPECT_EQ(std::memcmp(&kQnIidMalloc, stored, 16), 0);

    void* p = m->Alloc(16);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 16);
    p = m->Realloc(p, 4096);
    ASSERT_NE(p, nullptr);
    // Byte 15 is the last one of the first block, so the whole old content has to survive growing.
    // The block may have moved, which is why p was replaced.
    EXPECT_EQ(static_cast<uint8_t*>(p)[15], 0xAB);
    // The object keeps no record of its blocks: size and ownership questions get -1 for a live
    // block and for null alike.
    EXPECT_EQ(m->GetSize(p), -1);
    EXPECT_EQ(m->GetSize(nullptr), -1);
    EXPECT_EQ(m->DidAlloc(p), -1);
    EXPECT_EQ(m->DidAlloc(nullptr), -1);
    m->HeapMinimize();
    m->Free(p);
    m->Free(nullptr);
    void* fresh = m->Realloc(nullptr, 8); // a null block allocates
    ASSERT_NE(fresh, nullptr);
    // The free function and the object work on the same heap, so a block from one can be given
    // back through the other.
    StubMallocFree(fresh);
    StubMallocFree(nullptr);

    // A count of 2 here also shows that the query with a null result pointer took no reference.
    EXPECT_EQ(m->AddRef(), 2);
    EXPECT_EQ(m->Release(), 1);
    EXPECT_EQ(m->Release(), 0); // freed
    // m and stub point to a freed object from here on, so this check calls just the free function.
    EXPECT_EQ(QnGetMalloc(0, nullptr), kQnEPointer);
}

TEST(AString, TextsAndConcatenation) {
    AString empty;
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_STREQ(AString(nullptr).c_str(), "");
    AString name("Quillon");
    AString copy = name;
    AString joined = name + "Classifieds";
    EXPECT_STREQ(joined.c_str(), "QuillonClassifieds");
    // Adding null adds nothing, and the result also shows that the concatenation above left name
    // unchanged.
    EXPECT_STREQ((name + nullptr).c_str(), "Quillon");
    EXPECT_STREQ(copy.c_str(), "Quillon");
    const AString_Base& base = joined;
    EXPECT_STREQ(base.c_str(), "QuillonClassifieds");
}

TEST(QnWideDup, CopiesTerminatedTexts) {
    // Null stays null, while an empty text gets a real copy holding just the terminator.
    EXPECT_EQ(QnWideDup(nullptr), nullptr);
    for (const char16_t* text : {u"", u"a", u"Z\u00e9\u4e2d"}) {
        char16_t* copy = QnWideDup(text);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::u16string(copy), std::u16string(text));
        EXPECT_NE(copy, text);
        // These copies come from the library's heap and go back through StubMallocFree, not
        // delete[].
        StubMallocFree(copy);
    }
}

TEST(NarrowToWideDup, FirstCharactersTerminatedOrNull) {
    struct Case {
        const char* text;
        int32_t n;
        const char16_t* want; // null: no copy
    };
    // n is a limit on characters, not a promise: "ab" with 5 copies two. Bytes widen by value, so
    // 0xE9 becomes U+00E9. An empty or null text, and an n of 0 or less, give no copy.
    for (const Case& c : {Case{"12.5", 4, u"12.5"}, Case{"12.5", 2, u"12"}, Case{"ab", 5, u"ab"},
                          Case{"\xe9t\xe9", 3, u"\u00e9t\u00e9"}, Case{"", 3, nullptr}, Case{nullptr, 3, nullptr},
                          Case{"abc", 0, nullptr}, Case{"abc", -1, nullptr}}) {
        char16_t* old = QnWideDup(u"old");
        char16_t* wide = NarrowToWideDup(old, c.text, c.n);
        if (c.want == nullptr) {
            EXPECT_EQ(wide, nullptr) << c.n;
            StubMallocFree(old); // left alone on failure
            continue;
        }
        ASSERT_NE(wide, nullptr) << c.text;
        EXPECT_EQ(std::u16string(wide), std::u16string(c.want)) << c.text;
        // The result has room for n + 1 characters even when the text is shorter: for "ab" with 5,
        // index 5 is read and must be zero.
        EXPECT_EQ(wide[c.n], 0) << c.text; // terminated after the n-th character
        // After a success just the result is freed, since old was handed to the function; after a
        // failure the caller still owns old.
        StubMallocFree(wide);
    }
}

TEST(WideToNarrowDup, NullGivesAnEmptyTextAndConversionStops) {
    struct Case {
        const char16_t* text;
        const char* want;
    };
    // Conversion ends at the first character without a narrow form, so the cd after U+4E2D is
    // lost. Unlike QnWideDup, null gives an empty text instead of null.
    for (const Case& c : {Case{nullptr, ""}, Case{u"", ""}, Case{u"point", "point"}, Case{u"caf\u00e9", "caf\xe9"},
                          Case{u"ab\u4e2dcd", "ab"}}) {
        char* narrow = WideToNarrowDup(c.text);
        ASSERT_NE(narrow, nullptr);
        EXPECT_STREQ(narrow, c.want);
        // This copy is released with delete[], unlike the wide copies above, which go through
        // StubMallocFree.
        delete[] narrow;
    }
}

TEST(QnTraceFormat, CutsLongTextsWithAnEllipsis) {
    char buf[kQnTraceSize];
    EXPECT_EQ(QnTraceFormat(buf, "socket %d of %s", 7, "peer"), 16u);
    EXPECT_STREQ(buf, "socket 7 of peer");
    std::string longText(2000, 'x');
    // The return value leaves out the terminator. 1020 characters and three dots make 1023, which
    // with the terminator fills the 1024-byte buffer exactly.
    EXPECT_EQ(QnTraceFormat(buf, "%s", longText.c_str()), kQnTraceSize - 1);
    EXPECT_EQ(std::string(buf), std::string(1020, 'x') + "...");
    QnTrace("never written %d", 1); // compiled out: no output, no effect
}

TEST(QnPlatformOperations, SettingsAnswerDefaultsAndPostingSucceeds) {
    // The default comes back unchanged, even when it is negative or the names are null.
    EXPECT_EQ(QnProfileGetInt("QuillonSockets", "DisconnectTimeoutSeconds", 12, "quillon.ini"), 12);
    EXPECT_EQ(QnProfileGetInt(nullptr, nullptr, -3, nullptr), -3);
    EXPECT_EQ(QnPostWindowMessage(nullptr, 100, 1, 2), 1);
}

uint64_t EightGiB() {
    return uint64_t(8) << 30;
}
uint64_t JustBelowLimit() {
    return 249999;
}

TEST(QnAvailableMemory, LinuxFigureSaturatedAndHooked) {
    // The real figure is read before a hook is installed, as the hooks below replace it for as
    // long as their scope lasts.
    EXPECT_GT(QnAvailableMemory(), 0u); // this machine's real figure

    static constexpr QnMemorySeams kEightGiB = {&EightGiB}, kJustBelow = {&JustBelowLimit};
    {
        qxtest::SeamScope<QnMemorySeams> figure(gQnMemorySeams, &kEightGiB);
        // 8 GiB is 0x200000000, whose low 32 bits are all zero. Plain truncation would report no
        // memory at all, so the figure is held at the 32-bit maximum.
        EXPECT_EQ(QnAvailableMemory(), 0xFFFFFFFFu);
    }
    {
        qxtest::SeamScope<QnMemorySeams> figure(gQnMemorySeams, &kJustBelow);
        EXPECT_EQ(QnAvailableMemory(), 249999u);
    }
    EXPECT_FALSE(gQnMemorySeams.Installed()); // the real figure again

    struct Case {
        const char* text;
        uint64_t bytes;
    };
    // Figures are in units of 1024 bytes, so 30 gives 30720, and the unit and line end may be
    // missing. MemTotal and MemFree are not used as substitutes: without a MemAvailable line the
    // answer is 0. A number too large for 64 bits is held at the maximum instead of wrapping.
    for (const Case& c : {Case{"MemTotal:  100 kB\nMemFree:    20 kB\nMemAvailable:    30 kB\n", 30 * 1024},
                          Case{"MemAvailable: 5", 5 * 1024}, Case{"MemTotal: 100 kB\n", 0}, Case{"", 0},
                          Case{"MemAvailable: 99999999999999999999999 kB\n", UINT64_MAX}}) {
        EXPECT_EQ(pl::MemAvailableOf(c.text, std::strlen(c.text)), c.bytes) << c.text;
    }
}

// The destructor reports through a flag owned by the test, so destruction can be checked without
// touching the freed client. The flag must outlive the client.
class TestClient final : public CQuillonRTClient {
public:
    explicit TestClient(bool* destroyed) : mDestroyed(destroyed) {}
    ~TestClient() override { *mDestroyed = true; }

private:
    bool* mDestroyed;
};

TEST(CQuillonRTClient, CountsFromOneAndDestroysAtZero) {
    bool destroyed = false;
    auto* client = new TestClient(&destroyed);
    EXPECT_EQ(client->Count(), 1);
    void* out = nullptr;
    EXPECT_EQ(client->QueryInterface(kQnIidRealTimeClient, &out), kQnOk);
    EXPECT_EQ(out, static_cast<IQuillonRealTimeClient*>(client));
    EXPECT_EQ(client->QueryInterface(kQnIidUnknown, &out), kQnOk);
    // The two base identifiers are answered the other way round from StubMalloc: this client knows
    // the library's own and refuses the published one.
    EXPECT_EQ(client->QueryInterface(kQnIidUnknownPublished, &out), kQnENoInterface);
    EXPECT_EQ(out, nullptr);
    // One from creation and one from each of the two answered queries make 3; the refused query
    // adds none.
    EXPECT_EQ(client->Count(), 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([client] {
            // Each thread adds before it releases, so the count never drops below 3 and the client
            // cannot be destroyed while threads use it.
            for (int i = 0; i < 1000; ++i) {
                client->AddRef();
                client->Release();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(client->Release(), 2);
    EXPECT_EQ(client->Release(), 1);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(client->Release(), 0);
    EXPECT_TRUE(destroyed);
}

} // namespace
