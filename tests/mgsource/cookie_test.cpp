// Cookie jars: cookies, pages, generations, lists, sizes and concurrent
// readers and writers on real threads.

#include "mgsource/memory/cookie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"

namespace {

// Disposes the jar at the end of a test.
struct Jar {
    // MCCookieJar points to a pointer to the record, which is why operator-> dereferences it once.
    // Tests assert that jar is not null before they reach through it.
    MCCookieJar jar;
    explicit Jar(int32 recordSize = 4) : jar(MCNewBigJar(recordSize)) {}
    ~Jar() { MCDisposeJar(jar); }
    // Fields are read without taking the jar's lock, so use this only while no other thread is
    // working on the jar.
    MCJarRec* operator->() const { return *jar; }
};

// A cookie carries its generation in the bits above its slot index. The index finds the record,
// and the generation tells whether the cookie still owns it.
int32 Gen(MCCookie c) {
    return int32(c >> kMCGenerationShift);
}
// Indexes run on across pages of 1024 slots, so index 1025 is the second slot of page 1.
int32 Index(MCCookie c) {
    return int32(c & kMCIndexMask);
}

TEST(MCNewJar, FreshJarRecord) {
    Jar j;
    ASSERT_NE(j.jar, nullptr);
    EXPECT_NE(j->lock, nullptr);
    // The starting generation is only known to lie in this range, so other tests compare
    // generations with each other or set the counter themselves. Zero is excluded because no live
    // cookie may carry it.
    EXPECT_GE(j->genCounter, 1);
    EXPECT_LE(j->genCounter, 4095);
    // The first page exists before any cookie is made, with slot 0 at the head of the free list.
    EXPECT_EQ(j->pageCount, 1);
    EXPECT_EQ(j->recordSize, 4);
    EXPECT_EQ(j->slotSize, 12);
    EXPECT_EQ(j->freeHead, 0);
    MCCookieJar plain = MCNewJar();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ((*plain)->recordSize, 4);
    MCDisposeJar(plain);
    MCDisposeJar(nullptr); // ignored
}

TEST(MCNewBigJar, SlotSizesAndRefusedRecordSizes) {
    struct Case {
        int32 recordSize;
        int32 slotSize;
    };
    // A slot is 8 bytes of header plus the record rounded up to a multiple of 4: 5 becomes 8 and
    // gives 16, 13 becomes 16 and gives 24.
    for (Case c : {Case{0, 8}, Case{1, 12}, Case{4, 12}, Case{5, 16}, Case{8, 16}, Case{13, 24}}) {
        Jar j(c.recordSize);
        ASSERT_NE(j.jar, nullptr) << c.recordSize;
        EXPECT_EQ(j->slotSize, c.slotSize) << c.recordSize;
    }
    // A page is one block of 1024 slots: sizes whose page would overflow an
    // int32 size are refused before anything is allocated.
    EXPECT_EQ(MCNewBigJar(-1), nullptr);
    EXPECT_EQ(MCNewBigJar(kMCMaxRecordSize + 1), nullptr);
    // Adding 11, the header plus the rounding, gives 0x80000000, one past the int32 range. A limit
    // checked only after that sum would see a negative size.
    EXPECT_EQ(MCNewBigJar(0x7FFFFFF5), nullptr); // + 11 would wrap
    EXPECT_EQ(MCNewBigJar(0x7FFFFFFF), nullptr);
    // The slot would be 4194312 bytes, and 1024 of them wrap to 8192 in 32 bits, which would pass
    // for a small page.
    EXPECT_EQ(MCNewBigJar(4 * 1024 * 1024), nullptr);
    // The cast comes before the multiplication so that the check itself cannot overflow.
    EXPECT_LE(int64(kMCMaxRecordSize + kMCSlotHeader + 3) * kMCPageSlots, int64(0x7FFFFFFF));
}

TEST(MCNewCookie, RecordsRoundTripAndStaleCookiesFail) {
    Jar j;
    int32 v = 1234, out = 0;
    MCCookie a = MCNewCookie(j.jar, &v);
    ASSERT_NE(a, 0u);
    // A nonzero generation above the index bits makes every valid cookie larger than the mask,
    // even the one for slot 0.
    EXPECT_GT(a, kMCIndexMask);
    EXPECT_EQ(Index(a), 0);
    EXPECT_TRUE(MCIsACookie(j.jar, a));
    EXPECT_EQ(MCGetCookieInfo(j.jar, a, &out), kMgErrNone);
    EXPECT_EQ(out, 1234);
    v = 99;
    EXPECT_EQ(MCSetCookieInfo(j.jar, a, &v), kMgErrNone);
    void* p = nullptr;
    // The pointer leads to the jar's own storage, so it shows the value that MCSetCookieInfo has
    // just written.
    ASSERT_EQ(MCGetCookieInfoPtr(j.jar, a, &p), kMgErrNone);
    int32 inJar;
    std::memcpy(&inJar, p, 4);
    EXPECT_EQ(inJar, 99);

    // Disposing hands back the last stored record, here 99, before the slot is given up.
    EXPECT_EQ(MCDisposeCookie(j.jar, a, &out), kMgErrNone);
    EXPECT_EQ(out, 99);
    // The slot is reused by the next cookie under another generation.
    v = 7;
    MCCookie b = MCNewCookie(j.jar, &v);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(Index(b), Index(a));
    EXPECT_NE(Gen(b), Gen(a));

    // The output starts at 55 to prove that a failed read overwrites it and does not leave the old
    // value.
    out = 55;
    EXPECT_EQ(MCGetCookieInfo(j.jar, a, &out), kMgErrArg);
    EXPECT_EQ(out, 0); // a dead 4-byte cookie reads as 0
    EXPECT_EQ(MCSetCookieInfo(j.jar, a, &v), kMgErrArg);
    // A non-null start shows that failure resets the pointer, so a caller cannot go on using an
    // earlier one.
    p = &out;
    EXPECT_EQ(MCGetCookieInfoPtr(j.jar, a, &p), kMgErrArg);
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(MCIsACookie(j.jar, a));
    // The slot is live again under b, so accepting the old cookie here would free b's record.
    EXPECT_EQ(MCDisposeCookie(j.jar, a, nullptr), kMgErrArg);

    EXPECT_EQ(MCGetCookieInfo(j.jar, b, &out), kMgErrNone);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(MCDisposeCookie(j.jar, b, nullptr), kMgErrNone);
    EXPECT_EQ(MCDisposeCookie(j.jar, b, nullptr), kMgErrArg);
}

// The forms for a caller holding the jar's lock: the same cookies and
// records, and the locking forms work again once the lock is left.
TEST(MCNewCookieHeld, UnderTheJarsLockAsTheLockingForms) {
    Jar j;
    ThMutex lock = MCJarMutex(j.jar);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(MCJarMutex(nullptr), nullptr);
    int32 v = 41, out = 0;
    MCCookie a = 0, b = 0;
    {
        // The inner block ends the hold before the locking forms are called below. Inside it only
        // the Held forms are used.
        ThMutexLock hold(lock);
        a = MCNewCookieHeld(j.jar, &v);
        ASSERT_NE(a, 0u);
        v = 42;
        b = MCNewCookieHeld(j.jar, &v);
        ASSERT_NE(b, 0u);
        EXPECT_NE(a, b);
        EXPECT_EQ(MCDisposeCookieHeld(j.jar, a, &out), kMgErrNone);
        EXPECT_EQ(out, 41);
        EXPECT_EQ(MCDisposeCookieHeld(j.jar, a, nullptr), kMgErrArg); // stale
        EXPECT_EQ(MCNewCookieHeld(nullptr, &v), 0u);
        EXPECT_EQ(MCDisposeCookieHeld(nullptr, b, nullptr), kMgErrArg);
    }
    EXPECT_FALSE(MCIsACookie(j.jar, a));
    EXPECT_EQ(MCGetCookieInfo(j.jar, b, &out), kMgErrNone);
    EXPECT_EQ(out, 42);
    MCCookie c = MCNewCookie(j.jar, &v);
    EXPECT_EQ(Index(c), Index(a)); // the slot freed under the lock is reused
    EXPECT_NE(Gen(c), Gen(a));
    // MCJarSize adds to this variable, so it must start at 0 to give the plain count of b and c.
    int32 n = 0;
    EXPECT_EQ(MCJarSize(j.jar, &n), kMgErrNone);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(MCDisposeCookie(j.jar, b, nullptr), kMgErrNone);
    EXPECT_EQ(MCDisposeCookie(j.jar, c, nullptr), kMgErrNone);
}

TEST(MCNewCookie, NullJarAndBadCookies) {
    int32 v = 1;
    EXPECT_EQ(MCNewCookie(nullptr, &v), 0u);
    EXPECT_EQ(MCDisposeCookie(nullptr, 0x100000, nullptr), kMgErrArg);
    EXPECT_EQ(MCGetCookieInfo(nullptr, 0x100000, &v), kMgErrArg);
    EXPECT_FALSE(MCIsACookie(nullptr, 0x100000));

    Jar j;
    // The first cookie takes slot 0, so or-ing an index into its generation yields exactly that
    // index. 5000 would fall on page 4, while only page 0 exists.
    MCCookie c = MCNewCookie(j.jar, &v);
    ASSERT_NE(c, 0u);
    // Generation 0: the index of a live slot, but never a live cookie.
    EXPECT_FALSE(MCIsACookie(j.jar, c & kMCIndexMask));
    EXPECT_EQ(MCGetCookieInfo(j.jar, c & kMCIndexMask, &v), kMgErrArg);
    EXPECT_FALSE(MCIsACookie(j.jar, 0));
    // An index on a page that does not exist, and a free slot on page 0.
    EXPECT_FALSE(MCIsACookie(j.jar, (c & ~kMCIndexMask) | 5000));
    EXPECT_FALSE(MCIsACookie(j.jar, (c & ~kMCIndexMask) | 3));
    // Flipping the lowest generation bit keeps the slot right and makes the generation wrong,
    // which alone must be enough to refuse the cookie.
    EXPECT_FALSE(MCIsACookie(j.jar, c ^ (1u << kMCGenerationShift)));
}

TEST(MCNewCookie, BigRecordsAreCopiedAndZeroedOnDispose) {
    struct Rec {
        int32 a;
        double b;
        char name[12];
    };
    Jar j(int32(sizeof(Rec)));
    Rec r{42, 2.5, "cookie"};
    MCCookie c = MCNewCookie(j.jar, &r);
    ASSERT_NE(c, 0u);
    Rec out{};
    EXPECT_EQ(MCGetCookieInfo(j.jar, c, &out), kMgErrNone);
    EXPECT_EQ(out.a, 42);
    EXPECT_EQ(out.b, 2.5);
    EXPECT_STREQ(out.name, "cookie");
    void* p = nullptr;
    ASSERT_EQ(MCGetCookieInfoPtr(j.jar, c, &p), kMgErrNone);
    // The comparison covers any padding inside Rec as well, so the record has to be stored byte
    // for byte.
    EXPECT_EQ(std::memcmp(p, &r, sizeof r), 0);
    r.a = -1;
    EXPECT_EQ(MCSetCookieInfo(j.jar, c, &r), kMgErrNone);
    // Clearing the copy first ensures that the -1 checked below comes from the dispose call.
    std::memset(&out, 0, sizeof out);
    EXPECT_EQ(MCDisposeCookie(j.jar, c, &out), kMgErrNone);
    EXPECT_EQ(out.a, -1);
    // The record bytes in the slot are cleared.
    const uChar* bytes = static_cast<const uChar*>(p);
    // Reading through p after the dispose relies on the page staying allocated while the jar
    // lives.
    for (size_t i = 0; i < sizeof(Rec); ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    // A null record gives zeros.
    MCCookie z = MCNewCookie(j.jar, nullptr);
    ASSERT_NE(z, 0u);
    out.a = 5;
    EXPECT_EQ(MCGetCookieInfo(j.jar, z, &out), kMgErrNone);
    EXPECT_EQ(out.a, 0);
}

TEST(MCNewCookie, PageOneStartsAtTheCookie1025) {
    Jar j;
    std::vector<MCCookie> cookies;
    for (int32 i = 0; i < kMCPageSlots; ++i) {
        cookies.push_back(MCNewCookie(j.jar, &i));
        // Unused slots are handed out in index order.
        ASSERT_EQ(Index(cookies.back()), i);
    }
    EXPECT_EQ(j->pageCount, 1);
    // The head now names slot 1024, on a page that does not exist yet. The page is added only when
    // the next cookie needs it.
    EXPECT_EQ(j->freeHead, kMCPageSlots);
    int32 v = 1024;
    MCCookie c = MCNewCookie(j.jar, &v);
    EXPECT_EQ(Index(c), 1024);
    EXPECT_EQ(j->pageCount, 2);
    EXPECT_EQ(j->freeHead, 1025);
    // Disposed slots form a stack: the last freed is reused first.
    EXPECT_EQ(MCDisposeCookie(j.jar, cookies[10], nullptr), kMgErrNone);
    EXPECT_EQ(MCDisposeCookie(j.jar, cookies[700], nullptr), kMgErrNone);
    // Slot 10 was freed first and 700 second, so the free list runs 700, 10, and then back to the
    // untouched slot 1025.
    EXPECT_EQ(Index(MCNewCookie(j.jar, &v)), 700);
    EXPECT_EQ(Index(MCNewCookie(j.jar, &v)), 10);
    EXPECT_EQ(Index(MCNewCookie(j.jar, &v)), 1025);
}

TEST(MCNewCookie, GenerationsSkipZeroWhenTheCounterWraps) {
    Jar j;
    // Setting the counter by hand brings the wrap within the next four cookies, whatever value the
    // jar started with.
    j->genCounter = 4094;
    int32 v = 0;
    std::vector<int32> gens;
    for (int i = 0; i < 4; ++i)
        gens.push_back(Gen(MCNewCookie(j.jar, &v)));
    EXPECT_EQ(gens, (std::vector<int32>{4094, 4095, 1, 2}));
    // The counter holds the generation that the next cookie will get, so first below receives 3.
    EXPECT_EQ(j->genCounter, 3);
    // A whole cycle of generations on one slot: every one is live in turn and
    // the stale ones stay dead.
    MCCookie first = MCNewCookie(j.jar, &v);
    MCCookie prev = first;
    ASSERT_EQ(MCDisposeCookie(j.jar, prev, nullptr), kMgErrNone);
    // These 4094 cookies take generations 4 to 4095 and then 1 and 2, which leaves 3 for the
    // cookie after the loop.
    for (int i = 0; i < 4094; ++i) {
        MCCookie c = MCNewCookie(j.jar, &v);
        // Each cookie is disposed before the next is made, so the same slot is on top of the free
        // list every time.
        ASSERT_EQ(Index(c), Index(first));
        ASSERT_NE(Gen(c), 0);
        ASSERT_FALSE(MCIsACookie(j.jar, prev));
        ASSERT_EQ(MCDisposeCookie(j.jar, c, nullptr), kMgErrNone);
        prev = c;
    }
    MCCookie again = MCNewCookie(j.jar, &v);
    // A cookie kept through a full cycle becomes equal to a live one, so staleness is detected
    // only within 4095 creations.
    EXPECT_EQ(Gen(again), Gen(first)); // 4095 generations later
}

TEST(MCNewCookie, FullJarRefusesAndRecovers) {
    // Empty records keep each slot to its 8-byte header, which limits the memory a full jar takes.
    Jar j(0);
    int32 made = 0;
    MCCookie some = 0;
    for (int32 i = 0; i < kMCPageSlots * kMCMaxPages; ++i) {
        MCCookie c = MCNewCookie(j.jar, nullptr);
        if (!c) break;
        // One cookie from the middle is kept so that a known slot can be freed once the jar is
        // full.
        if (i == 123456) some = c;
        ++made;
    }
    EXPECT_EQ(made, kMCPageSlots * kMCMaxPages);
    EXPECT_EQ(j->pageCount, kMCMaxPages);
    EXPECT_EQ(MCNewCookie(j.jar, nullptr), 0u);
    int32 count = 0;
    EXPECT_EQ(MCJarSize(j.jar, &count), kMgErrNone);
    EXPECT_EQ(count, kMCPageSlots * kMCMaxPages);
    ASSERT_EQ(MCDisposeCookie(j.jar, some, nullptr), kMgErrNone);
    MCCookie c = MCNewCookie(j.jar, nullptr);
    EXPECT_EQ(Index(c), 123456);
    // The single freed slot allowed exactly one more cookie, and the jar is full again.
    EXPECT_EQ(MCNewCookie(j.jar, nullptr), 0u);
}

TEST(MCJarSize, AddsToTheCallersCount) {
    Jar j;
    int32 v = 0;
    for (int i = 0; i < 3; ++i)
        MCNewCookie(j.jar, &v);
    int32 count = 5;
    EXPECT_EQ(MCJarSize(j.jar, &count), kMgErrNone);
    EXPECT_EQ(count, 8);
    count = 5;
    // On a null jar the count is set to 0; the caller's 5 is not kept.
    EXPECT_EQ(MCJarSize(nullptr, &count), kMgErrArg);
    EXPECT_EQ(count, 0);
}

TEST(MCGetCookieList, LiveCookiesInSlotOrder) {
    Jar j;
    std::vector<MCCookie> all;
    for (int32 i = 0; i < 1030; ++i)
        all.push_back(MCNewCookie(j.jar, &i));
    // The gaps cover the edges: the first slot of each page, one inside page 0, and the last
    // cookie made.
    for (int32 i : {0, 5, 1024, 1029})
        ASSERT_EQ(MCDisposeCookie(j.jar, all[size_t(i)], nullptr), kMgErrNone);
    std::vector<MCCookie> expected;
    for (int32 i = 0; i < 1030; ++i)
        if (i != 0 && i != 5 && i != 1024 && i != 1029) expected.push_back(all[size_t(i)]);

    // Starting from null makes the call allocate the handle, which the caller then owns and must
    // dispose.
    UHandle list = nullptr;
    ASSERT_EQ(MCGetCookieList(j.jar, &list), kMgErrNone);
    ASSERT_NE(list, nullptr);
    int32 n;
    // The block is an int32 count followed by that many 4-byte cookies. With 1026 live cookies it
    // holds 4 + 4104 = 4108 bytes.
    std::memcpy(&n, *list, 4);
    ASSERT_EQ(n, int32(expected.size()));
    EXPECT_EQ(AZGetHandleSize(list), 4 + 4 * n);
    std::vector<MCCookie> got(static_cast<size_t>(n));
    std::memcpy(got.data(), *list + 4, size_t(n) * 4);
    EXPECT_EQ(got, expected);

    // An existing handle is resized; a null jar gives count 0.
    ASSERT_EQ(MCGetCookieList(nullptr, &list), kMgErrNone);
    std::memcpy(&n, *list, 4);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(AZGetHandleSize(list), 4);
    AZDisposeHandle(list);
}

// Readers check every value they get against the cookie it was stored
// under, while writers replace cookies (so slots are reused under new
// generations) and other threads create and dispose their own.
TEST(MCGetCookieInfo, ConcurrentReadersNeverSeeAnotherCookiesRecord) {
    Jar j;
    // Generations have 12 bits: after 4095 more cookies a stale cookie can
    // name a live one again, and a reader still holding it would rightly get
    // the new record. Everything this test makes stays below that.
    constexpr int kSlots = 64;
    constexpr int kWriterRounds = 2500;
    constexpr int kChurnRounds = 700;
    // The total is 64 + 2500 + 1400 = 3964 cookies. Raising a round count must keep the sum below
    // the mask, or correct reads could be counted as wrong.
    static_assert(kSlots + kWriterRounds + 2 * kChurnRounds < kMCGenerationMask);
    // The cookie sits in the high 32 bits and its value in the low 32, so one load gets a matching
    // pair. Two separate atomics could pair an old cookie with a new value.
    std::atomic<uint64_t> published[kSlots];
    uint32_t seq = 1;
    for (auto& p : published) {
        int32 v = int32(seq);
        MCCookie c = MCNewCookie(j.jar, &v);
        p.store(uint64_t(c) << 32 | seq++);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> goodReads{0}, staleReads{0}, wrong{0};

    std::atomic<int> readersIn{0};
    auto reader = [&] {
        uint32_t i = 0;
        while (!stop.load()) {
            if (i == 1) readersIn++; // the writer starts once every reader has read once
            uint64_t pair = published[i++ % kSlots].load();
            MCCookie c = MCCookie(pair >> 32);
            int32 out = -1;
            MgErr err = MCGetCookieInfo(j.jar, c, &out);
            if (err == kMgErrNone) {
                // A live cookie must return the value published with it; any other number belongs
                // to another cookie's record.
                if (uint32_t(out) != uint32_t(pair)) wrong++;
                goodReads++;
            } else {
                // Failure is normal here, since the writer may dispose the cookie between the load
                // and the lookup. The output must then be 0, neither the preset -1 nor another
                // record's bytes.
                if (out != 0) wrong++;
                staleReads++;
            }
        }
    };
    auto churner = [&](int32 base) {
        std::vector<MCCookie> mine;
        for (int32 round = 0; round < kChurnRounds; ++round) {
            int32 v = base + round;
            MCCookie c = MCNewCookie(j.jar, &v);
            if (!c) {
                wrong++;
                continue;
            }
            mine.push_back(c);
            // About 50 cookies are kept and the oldest is disposed, so freed slots keep moving
            // between the churners and the writer.
            if (mine.size() > 50) {
                int32 out = 0;
                if (MCDisposeCookie(j.jar, mine.front(), &out) != kMgErrNone) wrong++;
                mine.erase(mine.begin());
            }
        }
        for (MCCookie c : mine)
            MCDisposeCookie(j.jar, c, nullptr);
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r)
        threads.emplace_back(reader);
    // The bases lie far above the published values, which stay below 2565, so a churner's record
    // reaching a reader cannot match by chance.
    threads.emplace_back(churner, 1 << 20);
    threads.emplace_back(churner, 2 << 20);
    while (readersIn.load() < 3)
        std::this_thread::yield();
    for (int round = 0; round < kWriterRounds; ++round) {
        int slot = round % kSlots;
        int32 v = int32(seq);
        MCCookie c = MCNewCookie(j.jar, &v);
        ASSERT_NE(c, 0u);
        // The new pair is published before the old cookie is disposed, so the table holds a live
        // cookie at every moment. In the reverse order readers could load one that is already
        // dead.
        uint64_t old = published[slot].exchange(uint64_t(c) << 32 | seq++);
        ASSERT_EQ(MCDisposeCookie(j.jar, MCCookie(old >> 32), nullptr), kMgErrNone);
    }
    // Only the readers wait for this flag; the churners end after their own rounds. The counters
    // are checked after all have been joined.
    stop.store(true);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(goodReads.load(), 0);
    int32 count = 0;
    EXPECT_EQ(MCJarSize(j.jar, &count), kMgErrNone);
    // Each writer round replaces one cookie and the churners dispose all of theirs, so only the
    // published ones remain.
    EXPECT_EQ(count, kSlots);
}

TEST(MCNewCookie, ConcurrentCreatorsGetDistinctCookies) {
    Jar j;
    constexpr int kThreads = 4, kEach = 3000;
    // The outer vector has its full size before the threads start, and each thread appends only to
    // its own entry, so no lock is needed.
    std::vector<std::vector<MCCookie>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int32 i = 0; i < kEach; ++i)
                made[size_t(t)].push_back(MCNewCookie(j.jar, &i));
        });
    for (auto& t : threads)
        t.join();
    std::set<MCCookie> all;
    std::set<int32> indexes;
    for (auto& v : made)
        for (MCCookie c : v) {
            EXPECT_NE(c, 0u);
            all.insert(c);
            indexes.insert(Index(c));
        }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    // Distinct cookies alone would not prove distinct slots, because two generations could share
    // an index. Nothing is disposed here, so each cookie needs its own slot.
    EXPECT_EQ(indexes.size(), size_t(kThreads * kEach));
    // The division rounds up: 12000 cookies need 12 pages, as 11 pages hold only 11264.
    EXPECT_EQ(j->pageCount, (kThreads * kEach + kMCPageSlots - 1) / kMCPageSlots);
}

} // namespace
