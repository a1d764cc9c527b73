// The product settings object and the ads table: settings that last only
// while held, ads keyed without regard to case, and the wire forms of an ad
// read back from every cut of a table without a byte read past its end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guarded.h"
#include "quillon/adsmap.h"
#include "quillon/buffer.h"
#include "quillon/quillonoem.h"

namespace {

using quillon::QuillonOEM;

TEST(QuillonOEMTest, SettingsLastWhileAHolderKeepsTheObject) {
    // The first round ends with the count at 0, so the second can only see u"KQ" and an empty list
    // again if the changes went away with the object.
    for (int round = 0; round < 2; ++round) {
        QuillonOEM* a = QuillonOEM::Instance();
        EXPECT_EQ(a->GetProductName(), u"KQ") << round;
        EXPECT_TRUE(a->GetAcceptedNames().empty()) << round;
        a->SetProductName(u"Other");
        const char16_t* names[] = {u"KQ", u"Sentrel", u"KQ"};
        a->AddAcceptedNames(names, 3);
        // A count of 0 adds nothing even with a valid array, and duplicates are kept: the list
        // checked below has three names, not six and not two.
        a->AddAcceptedNames(names, 0);
        QuillonOEM* b = QuillonOEM::Instance();
        EXPECT_EQ(b, a) << "a second holder shares the object";
        EXPECT_EQ(b->GetProductName(), u"Other");
        EXPECT_EQ(b->GetAcceptedNames(), (std::vector<std::u16string>{u"KQ", u"Sentrel", u"KQ"}));
        std::u16string copy = b->GetProductName();
        b->SetProductName(u"");
        EXPECT_EQ(copy, u"Other") << "a copy shares nothing with the object";
        EXPECT_EQ(a->GetProductName(), u"");
        // Each Instance call took one reference, so the first Release leaves 1 and the second 0. A
        // reference left over here would carry the changed settings into the next round.
        EXPECT_EQ(b->Release(), 1);
        EXPECT_EQ(a->Release(), 0);
    }
}

TEST(QuillonOEMTest, QueryInterfaceAnswersItsTwoIds) {
    QuillonOEM* o = QuillonOEM::Instance();
    struct Row {
        QnGuid iid;
        int32_t result;
    } rows[] = {{kQnIidUnknown, 0}, {quillon::kQnIidQuillonOEM, 0}, {kQnIidMalloc, int32_t(0x80004002)}};
    for (const Row& row : rows) {
        // Starts non-null so that the refused id shows a null being written, not one left over.
        void* out = &rows;
        EXPECT_EQ(o->QueryInterface(row.iid, &out), row.result);
        if (row.result == 0) {
            // Compared as the interface pointer, since that address may differ from the object's
            // own. Success adds a reference, which the Release below gives back.
            EXPECT_EQ(out, static_cast<quillon::IQuillonOEM*>(o));
            EXPECT_EQ(o->Release(), 1);
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(o->Release(), 0);
}

// The attributes arrive in a by-value vector that dies on return, so the entry has to hold its own
// copy. An empty vector is passed as null with size 0.
AdEntry Entry(uint16_t port, const char16_t* product = u"Sentrel", std::vector<uint8_t> attrs = {}) {
    return AdEntry(port, product, u"4.00.00", attrs.empty() ? nullptr : attrs.data(), uint32_t(attrs.size()));
}

TEST(AdsMapTest, KeysIgnoreCaseAndRemoveComparesThePort) {
    AdsMap m;
    m.Place(u"Engine", u"PROCESS", Entry(1));
    // The same key in another case replaces the first ad, so the count stays 1 and the port found
    // is 2.
    m.Place(u"eNGINE", u"process", Entry(2));
    EXPECT_EQ(m.Count(), 1u);
    AdEntry got = Entry(99);
    EXPECT_EQ(m.Find(u"ENGINE", u"Process", &got), 0);
    EXPECT_EQ(got.port, 2);
    // A failed Find leaves the output alone; no ad is placed with port 99, so a write would show.
    AdEntry untouched = Entry(99);
    EXPECT_EQ(m.Find(u"Engine", u"KARNHOLD", &untouched), int32_t(0x8ABC0005));
    EXPECT_EQ(untouched, Entry(99));
    // Port 1 was replaced by 2, so the key matches but the port does not. That gives the same code
    // as an absent key and removes nothing.
    EXPECT_EQ(m.RemoveService(u"engine", u"PROCESS", Entry(1)), int32_t(0x8ABC0005));
    EXPECT_EQ(m.Count(), 1u);
    EXPECT_EQ(m.RemoveService(u"engine", u"PROCESS", Entry(2, u"other")), 0) << "only the port is compared";
    EXPECT_EQ(m.Count(), 0u);
    EXPECT_EQ(m.RemoveService(u"engine", u"PROCESS", Entry(2)), int32_t(0x8ABC0005));
}

TEST(AdsMapTest, KeyOrderTextsAndKinds) {
    AdKeyLess less;
    EXPECT_TRUE(less(u"ab", u"AbC")) << "shorter first";
    // The backquote must not fold as a letter does: moved by 0x20 it would become 0x40 and turn
    // this order round.
    EXPECT_TRUE(less(u"A_", u"a`")) << "folded values decide: '_' 0x5F < '`' 0x60";
    // Keys that differ only in case are not ordered, so a table sorted by this comparison holds
    // them as one key.
    EXPECT_FALSE(less(u"Ab", u"aB"));
    // The whole name must match, in any case: one letter short or two letters more gives 0, as do
    // empty and null.
    struct Kind {
        const char16_t* service;
        uint16_t kind;
    } kinds[] = {{u"PROCESS", 2}, {u"process", 2}, {u"Process", 2},   {u"KarnHold", 9},
                 {u"", 0},        {nullptr, 0},    {u"PROCESSES", 0}, {u"PROCES", 0}};
    for (const Kind& k : kinds)
        EXPECT_EQ(ServiceKind(k.service), k.kind);
    // The search starts at position, yet the result counts from the start of s: u"bc" sought from
    // 2 in u"abcABC" is at 4. A position equal to the length gives -1 even for an empty text,
    // which is found at 2 when sought from 2 in u"abc".
    struct Find {
        std::u16string s;
        const char16_t* text;
        size_t position, length;
        int32_t at;
    } finds[] = {{u"abcABC", u"BC", 0, 2, 1}, {u"abcABC", u"bc", 2, 2, 4}, {u"abcABC", u"cx", 0, 2, -1},
                 {u"abc", u"c", 3, 1, -1},    {u"abc", u"", 2, 0, 2},      {u"abc", u"", 3, 0, -1},
                 {u"ab", u"abc", 0, 3, -1}};
    for (const Find& f : finds)
        EXPECT_EQ(FindNoCase(f.s, f.text, f.position, f.length), f.at) << int(f.position);
    std::u16string name, service;
    // The split is at the first slash, so a slash inside the name moves the rest of the name into
    // the service.
    ASSERT_TRUE(SplitAdKey(MakeAdKey(u"a/b", u"svc"), &name, &service));
    EXPECT_EQ(name, u"a");
    EXPECT_EQ(service, u"b/svc");
    EXPECT_FALSE(SplitAdKey(u"none", &name, &service));
}

TEST(AdsMapTest, AnEntryOwnsItsAttributesOnlyWhenGivenBoth) {
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(AdEntry(1, u"p", u"v", nullptr, 5).AttributeCount(), 0u);
    EXPECT_EQ(AdEntry(1, u"p", u"v", bytes, 0).AttributeCount(), 0u);
    AdEntry e(1, u"p", u"v", bytes, 3);
    AdEntry copy = e;
    e.attributes[0] = 9;
    EXPECT_EQ(copy.attributes, (std::vector<uint8_t>{1, 2, 3}));
    Buffer b;
    // The port takes 2 bytes, each empty text just its 2-byte NUL, and the count 4, which makes
    // 10. The count written is the 0 attributes held, not the 5 passed.
    WriteAdEntry(b, AdEntry(7, u"", u"", nullptr, 5));
    EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + b.Size()),
              (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

std::vector<uint8_t> Bytes(const Buffer& b) {
    return std::vector<uint8_t>(b.Data(), b.Data() + b.Size());
}

// The golden record: name "N", service "S", port 0x0928, product "P",
// version "V", two attribute bytes.
TEST(AdsMapTest, TheRecordsWireForm) {
    Buffer b;
    // The temporary vector lives until the end of the full statement, so its pointer stays valid
    // for the whole call.
    WriteAdRecord(b, u"N", u"S", AdEntry(0x0928, u"P", u"V", std::vector<uint8_t>{0xAA, 0xBB}.data(), 2));
    // Port and count go low byte first and each text ends in a 16-bit NUL: 4 + 4 + 2 + 4 + 4 + 4 +
    // 2 = 24 bytes.
    const std::vector<uint8_t> golden{'N', 0, 0,   0, 'S', 0, 0, 0, 0x28, 0x09, 'P',  0,
                                      0,   0, 'V', 0, 0,   0, 2, 0, 0,    0,    0xAA, 0xBB};
    EXPECT_EQ(Bytes(b), golden);
    AdsMap m;
    Buffer empty;
    // No ads means no bytes: the list carries no leading count.
    m.ListAll(empty);
    EXPECT_EQ(empty.Size(), 0u);
    m.Place(u"", u"", Entry(5));
    ASSERT_TRUE(m.ReplaceAll(golden.data(), golden.data() + golden.size()));
    EXPECT_EQ(m.Count(), 1u) << "the table is replaced";
    AdEntry e;
    ASSERT_EQ(m.Find(u"n", u"s", &e), 0);
    EXPECT_EQ(e, AdEntry(0x0928, u"P", u"V", std::vector<uint8_t>{0xAA, 0xBB}.data(), 2));
    // An empty range is a valid table of no ads, so it succeeds and clears the ad just read.
    EXPECT_TRUE(m.ReplaceAll(golden.data(), golden.data()));
    EXPECT_EQ(m.Count(), 0u);
}

// Two ads written by ListAll; the table read back from every prefix of
// them holds the records that fit, reports the cut, and never reads a byte
// past the end (the bytes end at an unreadable page).
TEST(AdsMapTest, EveryCutOfATwoAdTableKeepsThePrefixAndReadsNothingPastItsEnd) {
    AdsMap source;
    source.Place(u"Alpha", u"PROCESS", Entry(0x1234, u"KQ", {1, 2, 3}));
    source.Place(u"", u"", Entry(7, u""));
    Buffer b;
    source.ListAll(b);
    const std::vector<uint8_t> all = Bytes(b);
    // Key order: "/" before "Alpha/PROCESS".
    Buffer first;
    WriteAdRecord(first, u"", u"", Entry(7, u""));
    // Empty name and service take 2 + 2 bytes, the port 2, the empty product 2, u"4.00.00" 16 and
    // the count 4, so the first record ends at 28.
    const size_t firstEnd = first.Size();
    ASSERT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + ptrdiff_t(firstEnd)), Bytes(first));
    ASSERT_GT(all.size(), firstEnd);
    for (size_t n = 0; n <= all.size(); ++n) {
        GuardedBytes g(all.data(), n);
        AdsMap m;
        m.Place(u"old", u"ad", Entry(1));
        bool whole = m.ReplaceAll(g.begin(), g.end());
        size_t want = n == all.size() ? 2 : n >= firstEnd ? 1 : 0;
        // With no count in front, a cut exactly between records looks like a shorter whole table.
        // So 0, 28 and the full size succeed, while 27 fails with no ads and 29 fails with one.
        EXPECT_EQ(whole, n == 0 || n == firstEnd || n == all.size()) << n;
        EXPECT_EQ(m.Count(), want) << n;
        // The old ad is gone even when the first record is cut. Find takes a null output when only
        // presence matters.
        EXPECT_EQ(m.Find(u"old", u"ad", nullptr), int32_t(0x8ABC0005)) << n;
        if (want >= 1) {
            EXPECT_EQ(m.Find(u"", u"", nullptr), 0) << n;
        }
    }
    AdsMap m;
    m.ReplaceAll(all.data(), all.data() + all.size());
    Buffer again;
    m.ListAll(again);
    EXPECT_EQ(Bytes(again), all);
}

// Counts that pass the bytes left, however large (a 32-bit cursor plus
// such a count wraps), and texts that run to the end fail the entry and
// leave the cursor where it was.
TEST(AdsMapTest, AnEntryThatDoesNotFitIsRefused) {
    // Port, product and version take 10 bytes, then comes the count, low byte first. attrs is how
    // many bytes really follow, so the two can disagree.
    auto entry = [](uint32_t count, size_t attrs) {
        std::vector<uint8_t> d{1, 0, 'P', 0, 0, 0, 'V', 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            d.push_back(uint8_t(count >> (8 * i)));
        d.resize(d.size() + attrs, 0x5A);
        return d;
    };
    // With 0xFFFFFFFD a 32-bit sum would land 3 bytes before the attributes, below the end, and
    // seem to fit. The count has to be held against the bytes left, here 3.
    struct Row {
        std::vector<uint8_t> bytes;
        bool ok;
    } rows[] = {
        {entry(3, 3), true},
        {entry(4, 3), false},
        {entry(0xFFFFFFFF, 3), false},
        {entry(0xFFFFFFFD, 3), false},
        {entry(0x80000000, 3), false},
        {{1, 0, 'P', 0, 'Q', 0}, false},    // product without its NUL
        {{1, 0, 'P', 0, 0, 0, 'V'}, false}, // half a character
        {{1}, false},
    };
    for (const Row& row : rows) {
        GuardedBytes g(row.bytes);
        const uint8_t* cursor = g.begin();
        AdEntry e = Entry(99);
        EXPECT_EQ(ReadAdEntry(&cursor, g.end(), &e), row.ok) << row.bytes.size();
        if (row.ok) {
            EXPECT_EQ(cursor, g.end());
            EXPECT_EQ(e.attributes, (std::vector<uint8_t>{0x5A, 0x5A, 0x5A}));
        } else {
            EXPECT_EQ(cursor, g.begin());
            EXPECT_EQ(e, Entry(99));
        }
    }
}

TEST(AdsMapTest, ProcessAdsAreListedInKeyOrder) {
    AdsMap m;
    m.Place(u"zeta", u"process", Entry(1));
    m.Place(u"Beta", u"PROCESS", Entry(2));
    m.Place(u"alpha", u"CLASSADS", Entry(3));
    m.Place(u"gamma", u"KARNHOLD", Entry(4));
    std::vector<ProcessEntry> list;
    // The two ads of other services are skipped. Both remaining keys have 12 characters, so their
    // letters decide and Beta precedes zeta although it was placed later.
    m.ListProcesses(list);
    ASSERT_EQ(list.size(), 2u);
    const char16_t* names[] = {u"Beta", u"zeta"};
    for (size_t i = 0; i < 2; ++i) {
        const ProcessEntry e = list[i]; // packed: read by value
        // EXPECT_EQ binds references, which a packed member cannot give, so the casts make
        // temporaries to compare.
        EXPECT_EQ(uint32_t(e.code), 143u);
        EXPECT_EQ(std::u16string(e.name), names[i]);
        EXPECT_EQ(int(e.character), 92);
        EXPECT_EQ(int(e.serviceKind), 2);
        EXPECT_EQ(uint32_t(e.zero1 | e.zero2 | e.zero3 | e.zero4 | e.zero5), 0u);
        EXPECT_EQ(std::vector<uint8_t>(e.zero6, e.zero6 + 32), std::vector<uint8_t>(32, 0));
    }
    // The plain sum holds only without padding: 62 bytes with 8-byte pointers.
    static_assert(sizeof(ProcessEntry) == 4 + sizeof(char16_t*) + 2 + 2 + 2 + 4 + 2 + 2 + 4 + 32);
    // The names are raw pointers that the vector would not free by itself, so the list goes
    // through this call, which also empties it.
    FreeProcessEntries(list);
    EXPECT_TRUE(list.empty());
}

} // namespace
