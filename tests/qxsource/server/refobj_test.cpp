// Tests of refnum objects: the case rules of VISA and IVI names, one name in
// two generic classes, long generic class names, empty names, use counts,
// "Invalid position in list", disposal (positions of unnamed and named
// records against a model of the lists), two threads sharing the lists, the
// locked counts, and the compiled-code routines of slots 362 to 367.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mgsource/text/support.h"
#include "qxapi/memory.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"

namespace {

using namespace omtest;
using qxtest::PStrBuf;

class RefObjTest : public ::testing::Test {
protected:
    void TearDown() override { RefObjDisposeAll(); }
    RefObj* Find(const std::string& name, const Bytes& td, bool create = false) {
        RefObj* o = nullptr;
        MgErr err = create ? RefObjFindOrCreate(PStrBuf(name), &o, AsTD(td)) : RefObjFind(PStrBuf(name), &o, AsTD(td));
        EXPECT_EQ(err, kMgErrNone) << name;
        return o;
    }
    Bytes mVisa = RefTD(NameId(kRefVISA, "Instr"));
    Bytes mIVI = RefTD(NameId(kRefIVI, "DMM"));
};

std::string NameOf(RefObj* o) {
    LStrHandle h = RefObjNameHandle(o);
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "<none>";
}

struct CaseRule {
    const char* what;
    bool ivi;
    std::string a, b;
    bool same;
};

TEST_F(RefObjTest, NameCaseRules) {
    const std::vector<CaseRule> rules = {
        {"VISA names differing in case", false, "GPIB0::1", "gpib0::1", true},
        {"IVI names differing in case", true, "Scope", "SCOPE", false},
        {"IVI names equal", true, "Scope", "Scope", true},
        {"VISA names differ", false, "ASRL1", "ASRL2", false},
    };
    for (const CaseRule& r : rules) {
        const Bytes& td = r.ivi ? mIVI : mVisa;
        RefObj* a = Find(r.a, td);
        RefObj* b = Find(r.b, td);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a == b, r.same) << r.what;
    }
    // A VISA and an IVI object of one name are two objects.
    EXPECT_NE(Find("Same", mVisa), Find("Same", mIVI));
}

TEST_F(RefObjTest, UseCountsAndNames) {
    RefObj* a = Find("Dev1", mVisa);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, kRefObjVISA);
    EXPECT_EQ(LockedCountGet(&a->useCount), 2); // new: 1, then raised
    EXPECT_EQ(Find("DEV1", mVisa), a);
    EXPECT_EQ(LockedCountGet(&a->useCount), 3);
    EXPECT_EQ(NameOf(a), "Dev1");
    EXPECT_EQ(RefObjNameLength(a), 4);
    LStrHandle out = nullptr;
    ASSERT_EQ(RefObjGetName(a, &out, 2), kMgErrNone);
    EXPECT_EQ(LStrLenH(out), 2);
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
    EXPECT_EQ(RefObjGetName(nullptr, &out, -1), kMgErrArg);
    int32 index = -2;
    EXPECT_TRUE(RefObjIsRegistered(a, true, &index));
    EXPECT_EQ(RefObjListGet(index, true), a);
    ASSERT_EQ(RefObjDispose(a), kMgErrNone);
    EXPECT_FALSE(RefObjIsRegistered(a, true, &index));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(RefObjListCount(true), 0);
}

// Registration among many records of every kind, named and unnamed: each
// live record is registered and found at its place on its list, a disposed
// one is not (nor is a record that was never on a list), and disposing it
// again, or disposing that record, changes nothing.
TEST_F(RefObjTest, ManyRecordsComeAndGoAndEachIsRegisteredWhileItLives) {
    Bytes generic = RefTD(GenericId(kRefGenericTag, "Motor", ""));
    std::vector<RefObj*> all;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = i % 10 == 0 ? "" : "Dev" + std::to_string(i * 7919 % 3001);
        all.push_back(Find(name, i % 3 == 0 ? mVisa : i % 3 == 1 ? mIVI : generic, true));
        ASSERT_NE(all.back(), nullptr) << i;
    }
    for (size_t i = 0; i < all.size(); i += 4)
        ASSERT_EQ(RefObjDispose(all[i]), kMgErrNone);
    auto* never = static_cast<RefObj*>(static_cast<void*>(DSNewPClr(int32(sizeof(RefObj)))));
    ASSERT_NE(never, nullptr);
    never->kind = kRefObjVISA;
    EXPECT_FALSE(RefObjIsRegistered(never, true, nullptr));
    EXPECT_EQ(RefObjDispose(never), kMgErrNone);
    DSDisposePtr(static_cast<UPtr>(static_cast<void*>(never)));
    int32 live = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        int32 index = -2;
        const bool alive = i % 4 != 0;
        EXPECT_EQ(RefObjIsRegistered(all[i], true, nullptr), alive) << i;
        if (!alive) continue;
        ++live;
        ASSERT_TRUE(RefObjIsRegistered(all[i], true, &index)) << i;
        EXPECT_EQ(RefObjListGet(index, all[i]->kind != kRefObjGeneric), all[i]) << i;
    }
    EXPECT_EQ(RefObjListCount(true) + RefObjListCount(false), live);
    for (size_t i = 1; i < all.size(); i += 4) {
        ASSERT_EQ(RefObjDispose(all[i]), kMgErrNone);
        EXPECT_FALSE(RefObjIsRegistered(all[i], true, nullptr)) << i;
        --live;
    }
    EXPECT_EQ(RefObjListCount(true) + RefObjListCount(false), live);
}

// Both lists as the order of the records defines them: unnamed records at
// the front, the newest first, then named ones by name (the names here are
// distinct in lower case, so no further rule applies).
struct ListModel {
    std::vector<RefObj*> lists[2]; // generic, VISA and IVI
    std::vector<std::string> names;
    std::vector<RefObj*> records;
    // The name of the latest record made at an address (a disposed one's
    // address may be given to a new one).
    std::unordered_map<const RefObj*, std::string> latest;

    static int Of(const RefObj* o) { return o->kind == kRefObjGeneric ? 0 : 1; }
    const std::string& NameOf(const RefObj* o) const {
        const auto it = latest.find(o);
        static const std::string none;
        return it == latest.end() ? none : it->second;
    }
    void Add(RefObj* o, const std::string& name) {
        records.push_back(o);
        names.push_back(name);
        latest[o] = name;
        std::vector<RefObj*>& l = lists[Of(o)];
        if (name.empty()) {
            l.insert(l.begin(), o);
            return;
        }
        auto at = l.begin();
        while (at != l.end() && (NameOf(*at).empty() || NameOf(*at) < name))
            ++at;
        l.insert(at, o);
    }
    void Remove(RefObj* o) {
        std::vector<RefObj*>& l = lists[Of(o)];
        l.erase(std::find(l.begin(), l.end(), o));
    }
    // Every record's position and every list entry agree with the model.
    void Check(const std::string& when) const {
        for (int v = 0; v < 2; ++v) {
            const std::vector<RefObj*>& l = lists[v];
            ASSERT_EQ(RefObjListCount(v == 1), int32(l.size())) << when;
            for (size_t i = 0; i < l.size(); ++i) {
                int32 index = -2;
                ASSERT_TRUE(RefObjIsRegistered(l[i], true, &index)) << when << ", item " << i;
                ASSERT_EQ(index, int32(i)) << when;
                ASSERT_EQ(RefObjListGet(int32(i), v == 1), l[i]) << when << ", item " << i;
            }
        }
    }
};

struct DisposeOrder {
    const char* what;
    std::vector<size_t> (*order)(size_t n);
};

// Unnamed and named records of all three kinds, disposed in every order;
// halfway through more records join. After every change the positions that
// RefObjIsRegistered gives and the entries RefObjListGet returns are those of
// the model, and a disposed record is no longer registered.
TEST_F(RefObjTest, UnnamedAndNamedRecordsKeepTheirPlacesWhateverTheOrderOfDisposal) {
    const std::vector<DisposeOrder> orders = {
        {"first to last",
         [](size_t n) {
             std::vector<size_t> o(n);
             for (size_t i = 0; i < n; ++i)
                 o[i] = i;
             return o;
         }},
        {"last to first",
         [](size_t n) {
             std::vector<size_t> o(n);
             for (size_t i = 0; i < n; ++i)
                 o[i] = n - 1 - i;
             return o;
         }},
        {"middle outwards",
         [](size_t n) {
             std::vector<size_t> o;
             for (size_t d = 0; o.size() < n; ++d) {
                 if (n / 2 + d < n) o.push_back(n / 2 + d);
                 if (d && d <= n / 2) o.push_back(n / 2 - d);
             }
             return o;
         }},
        {"random",
         [](size_t n) {
             std::vector<size_t> o(n);
             for (size_t i = 0; i < n; ++i)
                 o[i] = i;
             uInt32 seed = 12345;
             for (size_t i = n; i > 1; --i) {
                 seed = seed * 1103515245u + 12345u;
                 std::swap(o[i - 1], o[(seed >> 8) % i]);
             }
             return o;
         }},
    };
    const Bytes generic = RefTD(GenericId(kRefGenericTag, "Motor", ""));
    const Bytes* tds[3] = {&mVisa, &mIVI, &generic};
    for (const DisposeOrder& order : orders) {
        SCOPED_TRACE(order.what);
        ListModel model;
        int made = 0;
        auto add = [&](int count) {
            for (int k = 0; k < count; ++k, ++made) {
                const bool unnamed = made * 7 % 5 < 2;
                char name[8];
                std::snprintf(name, sizeof name, "dev%03d", made * 37 % 101);
                RefObj* o = Find(unnamed ? "" : name, *tds[made % 3], true);
                ASSERT_NE(o, nullptr);
                model.Add(o, unnamed ? "" : name);
            }
        };
        add(60);
        model.Check("made");
        std::vector<RefObj*> first = model.records;
        std::vector<size_t> seq = order.order(first.size());
        for (size_t k = 0; k < seq.size(); ++k) {
            RefObj* o = first[seq[k]];
            model.Remove(o);
            ASSERT_EQ(RefObjDispose(o), kMgErrNone);
            int32 index = -2;
            EXPECT_FALSE(RefObjIsRegistered(o, true, &index));
            EXPECT_EQ(index, -1);
            model.Check("disposal " + std::to_string(k));
            if (k == seq.size() / 2) {
                add(30);
                model.Check("more made");
            }
        }
        for (size_t i = first.size(); i < model.records.size(); ++i) {
            model.Remove(model.records[i]);
            ASSERT_EQ(RefObjDispose(model.records[i]), kMgErrNone);
        }
        model.Check("all disposed");
    }
}

// Many unnamed records among a few named ones, taken from the newest end,
// the oldest end or both in turn, with new ones joining in between, so that
// the lists run out of free room at either end, grow and give room back:
// every position stays that of the model, unnamed records newest first.
TEST_F(RefObjTest, UnnamedRecordsComeAndGoAtBothEndsOfALongList) {
    struct Pattern {
        const char* what;
        bool newest[2]; // which end the disposals take, alternating
    };
    const Pattern patterns[] = {
        {"newest first", {true, true}},
        {"oldest first", {false, false}},
        {"both ends in turn", {true, false}},
    };
    const Bytes generic = RefTD(GenericId(kRefGenericTag, "Motor", ""));
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.what);
        ListModel model;
        std::deque<RefObj*> unnamed; // the generic list's, oldest first
        int made = 0;
        auto add = [&](bool named, const Bytes& td) {
            char name[12];
            std::snprintf(name, sizeof name, "axis%05d", made * 613 % 10007);
            ++made;
            RefObj* o = Find(named ? name : "", td, true);
            ASSERT_NE(o, nullptr);
            model.Add(o, named ? name : "");
            if (!named && o->kind == kRefObjGeneric) unnamed.push_back(o);
        };
        for (int i = 0; i < 1200; ++i)
            ASSERT_NO_FATAL_FAILURE(add(i % 100 == 50, i % 40 == 7 ? mVisa : generic));
        model.Check("made");
        for (int k = 0; RefObjListCount(false) > 30; ++k) {
            ASSERT_FALSE(unnamed.empty());
            RefObj* o;
            if (p.newest[k % 2]) {
                o = unnamed.back();
                unnamed.pop_back();
            } else {
                o = unnamed.front();
                unnamed.pop_front();
            }
            model.Remove(o);
            ASSERT_EQ(RefObjDispose(o), kMgErrNone);
            EXPECT_FALSE(RefObjIsRegistered(o, true, nullptr));
            // Now and then a new one while most go.
            if (k % 5 == 4) {
                ASSERT_NO_FATAL_FAILURE(add(false, generic));
            }
            if (k % 97 == 0) {
                ASSERT_NO_FATAL_FAILURE(model.Check("disposal " + std::to_string(k)));
            }
        }
        model.Check("most disposed");
        for (int i = 0; i < 300; ++i)
            ASSERT_NO_FATAL_FAILURE(add(i % 50 == 25, generic));
        model.Check("made again");
        for (std::vector<RefObj*>& l : model.lists) {
            for (RefObj* o : l)
                ASSERT_EQ(RefObjDispose(o), kMgErrNone);
            l.clear();
        }
        EXPECT_EQ(RefObjListCount(false), 0);
        EXPECT_EQ(RefObjListCount(true), 0);
    }
}

TEST_F(RefObjTest, GenericClassesKeepObjectsApart) {
    Bytes motor = RefTD(GenericId(kRefGenericTag, "Motor", ""));
    Bytes pump = RefTD(GenericId(kRefGenericTag, "PUMP", ""));
    RefObj* m = Find("Axis", motor);
    RefObj* p = Find("Axis", pump);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, p);
    EXPECT_EQ(Find("AXIS", RefTD(GenericId(kRefGeneric, "motor", "x"))), m);
    EXPECT_EQ(m->kind, kRefObjGeneric);
    EXPECT_EQ(RefObjListCount(false), 2);
    // Class names past 252 bytes still tell classes apart.
    std::string longA(254, 'a'), longB(254, 'a');
    longB.back() = 'b';
    RefObj* la = Find("Axis", RefTD(GenericId(kRefGenericTag, longA, "")));
    RefObj* lb = Find("Axis", RefTD(GenericId(kRefGenericTag, longB, "")));
    EXPECT_NE(la, lb);
    EXPECT_NE(la, m);
    // Descriptors of other kinds name no refnum object.
    RefObj* o = reinterpret_cast<RefObj*>(1);
    EXPECT_EQ(RefObjFind(PStrBuf("x"), &o, AsTD(RefTD({5, 0}))), kMgErrArg);
    EXPECT_EQ(o, nullptr);
}

TEST_F(RefObjTest, EmptyNames) {
    RefObj* o = reinterpret_cast<RefObj*>(1);
    EXPECT_EQ(RefObjFind(PStrBuf(""), &o, AsTD(mVisa)), kMgErrNone);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(RefObjFind(nullptr, &o, AsTD(mVisa)), kMgErrNone);
    RefObj* a = Find("", mVisa, true);
    RefObj* b = Find("", mVisa, true);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b); // unnamed objects are never shared
    EXPECT_EQ(RefObjListCount(true), 2);
    EXPECT_EQ(RefObjNameLength(a), 0);
    // Named records still sort and find among unnamed ones.
    RefObj* n = Find("Named", mVisa);
    EXPECT_EQ(Find("named", mVisa), n);
}

TEST_F(RefObjTest, InvalidPositionInList) {
    qxtest::ReportCapture reports;
    EXPECT_EQ(RefObjListGet(0, true), nullptr);
    Find("One", mVisa);
    EXPECT_EQ(RefObjListGet(1, true), nullptr);
    EXPECT_EQ(RefObjListGet(-1, false), nullptr);
    EXPECT_EQ(reports.Count("Invalid position in list"), 3);
    EXPECT_NE(RefObjListGet(0, true), nullptr);
}

TEST_F(RefObjTest, TwoThreadsShareObjects) {
    constexpr int kNames = 200;
    std::vector<RefObj*> seen[2];
    auto work = [&](int t) {
        for (int i = 0; i < kNames; ++i) {
            RefObj* o = nullptr;
            std::string name = (t ? "DEV" : "dev") + std::to_string(i);
            EXPECT_EQ(RefObjFind(PStrBuf(name), &o, AsTD(mVisa)), kMgErrNone);
            seen[t].push_back(o);
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(RefObjListCount(true), kNames);
    for (RefObj* o : seen[0])
        EXPECT_EQ(LockedCountGet(&o->useCount), 3);
    // The list stays sorted: every name is found again.
    for (int i = 0; i < kNames; ++i)
        EXPECT_EQ(Find("Dev" + std::to_string(i), mVisa), seen[0][size_t(i)]);
}

TEST(LockedCount, NeverBelowZeroAndFromTwoThreads) {
    LockedCount c;
    ASSERT_EQ(LockedCountInit(&c), kMgErrNone);
    EXPECT_EQ(LockedCountDec(&c), 0);
    constexpr int kIncs = 1000;
    auto inc = [&] {
        for (int i = 0; i < kIncs; ++i)
            LockedCountInc(&c);
    };
    std::thread a(inc), b(inc);
    a.join();
    b.join();
    EXPECT_EQ(LockedCountGet(&c), 2 * kIncs);
    LockedCountDispose(&c);
}

// ---- Slots 362 to 367 ------------------------------------------------------------------

TEST(RefObjSlots, RegisteredAndConverting) {
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    for (int32 slot = 362; slot <= 367; ++slot)
        EXPECT_TRUE(GenCodeSlotFilled(slot)) << slot;
    UHandle strs = nullptr;
    ASSERT_EQ(RefObjResizeStrArray(&strs, 3), kMgErrNone);
    ASSERT_NE(strs, nullptr);
    EXPECT_EQ(*reinterpret_cast<int32*>(*strs), 3);
    EXPECT_EQ(RefObjResizeStrArray(nullptr, 3), kMgErrNone);
    UHandle u32 = nullptr;
    ASSERT_EQ(RefObjResizeU32Array(&u32, 2), kMgErrNone);
    uInt32* words = reinterpret_cast<uInt32*>(*u32 + 4);
    words[0] = 7;
    words[1] = 9;
    // U32 array into a U32 array of another variable, and back.
    UHandle copy = nullptr;
    ASSERT_EQ(RefObjU32ArrayToData(&u32, BuiltinTD(kBTDArrayOfU32), &copy), kMgErrNone);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(reinterpret_cast<uInt32*>(*copy + 4)[1], 9u);
    UHandle back = nullptr;
    ASSERT_EQ(RefObjDataToU32Array(BuiltinTD(kBTDArrayOfU32), &copy, &back), kMgErrNone);
    EXPECT_EQ(reinterpret_cast<uInt32*>(*back + 4)[0], 7u);
    // Strings into strings, and back.
    UHandle strCopy = nullptr;
    ASSERT_EQ(RefObjStrArrayToData(&strs, BuiltinTD(kBTDArrayOfString), &strCopy), kMgErrNone);
    ASSERT_NE(strCopy, nullptr);
    EXPECT_EQ(*reinterpret_cast<int32*>(*strCopy), 3);
    UHandle strBack = nullptr;
    ASSERT_EQ(RefObjDataToStrArray(BuiltinTD(kBTDArrayOfString), &strCopy, &strBack, 0), kMgErrNone);
    EXPECT_EQ(*reinterpret_cast<int32*>(*strBack), 3);
    for (UHandle* h : {&strCopy, &strBack})
        ASSERT_EQ(RefObjResizeStrArray(h, 0), kMgErrNone);
    for (UHandle h : {u32, copy, back, strCopy, strBack})
        DSDisposeHandle(h);
    ASSERT_EQ(RefObjResizeStrArray(&strs, 0), kMgErrNone);
    DSDisposeHandle(strs);
}

} // namespace
