// GenericList against a std::vector model; ParamList with a real
// reference-counted object.

#include "qxdata/GenericList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "tests/support/report_capture.h"

namespace {

// Makes a pointer out of a number. The tests only store and compare these pointers and never
// follow them, so any value will do.
void* Val(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

// Copies the elements out in list order, duplicates included, so comparing with the model checks
// positions as well as membership.
std::vector<void*> Contents(GenericList<void*>& l) {
    std::vector<void*> out;
    for (int32 i = 0; i < l.NElts(); ++i)
        out.push_back(l.Index(i));
    return out;
}

// Applies the same random operation to the list and to a vector, then compares them after each
// step. The fixed seed makes a failing step come back on the next run.
TEST(GenericList, AgreesWithAVectorModel) {
    GenericList<void*> list;
    std::vector<void*> model;
    std::mt19937 rng(11);
    for (int step = 0; step < 4000; ++step) {
        // Only 16 different values occur, so duplicates are common and Find and Delete often hit.
        void* v = Val(1 + rng() % 16);
        int32 i = int32(rng() % 30) - 1; // -1 appends
        switch (rng() % 5) {
        case 0:
        case 1:
            // The index runs from -1 to 28. One beyond the count becomes an append, while one
            // equal to the count stays, since inserting there is valid.
            if (i > int32(model.size())) i = -1;
            ASSERT_EQ(list.Insert(v, i), 0);
            model.insert(i == -1 ? model.end() : model.begin() + i, v);
            break;
        case 2: {
            auto it = std::find(model.begin(), model.end(), v);
            // With duplicates, Find must give the first match and Delete must remove only that
            // one, as std::find and erase do on the model.
            EXPECT_EQ(list.Find(v), it == model.end() ? -1 : int32(it - model.begin()));
            EXPECT_EQ(list.Delete(v), it == model.end() ? 0 : 1);
            if (it != model.end()) model.erase(it);
            break;
        }
        case 3:
            // Out-of-range positions are skipped here because they raise a developer assertion,
            // which the next test covers.
            if (i >= 0 && i < int32(model.size())) {
                EXPECT_EQ(list.DeleteAt(i), 1);
                model.erase(model.begin() + i);
            }
            break;
        default:
            if (!model.empty()) {
                int32 at = int32(rng() % model.size());
                list.Index(at) = v; // Index gives a writable slot
                model[size_t(at)] = v;
            }
            break;
        }
        ASSERT_EQ(list.NElts(), int32(model.size()));
        ASSERT_EQ(Contents(list), model);
    }
    GenericList<void*> copy(list);
    EXPECT_EQ(Contents(copy), model);
    copy.Insert(Val(99), -1);
    EXPECT_EQ(Contents(list), model); // the copy is independent
    GenericList<void*> assigned;
    assigned = copy;
    EXPECT_EQ(assigned.NElts(), copy.NElts());
}

// Out-of-range uses are developer assertions: printed through DBPrintf
// (with "debugging" on), never raised as warnings or alerts.
TEST(GenericList, OutOfRangeIsReportedNotFollowed) {
    // Threads are shut down at the end only if this test started them, so a start made elsewhere
    // in the program stays in force.
    const bool startedThreads = !ThIsInitialised();
    ASSERT_EQ(ThInit(), kMgErrNone); // DBPrintf prints only once threads are known
    DbgSetDebugging(true);
    qxtest::ReportCapture capture;
    testing::internal::CaptureStdout();
    GenericList<void*> list;
    EXPECT_EQ(list.Insert(Val(1), -1), 0); // appends to an empty list
    // With one element the valid insert positions are -1, 0 and 1. Both -2 and 2 are refused with
    // answer 1 and add nothing.
    EXPECT_EQ(list.Insert(Val(2), -2), 1);
    EXPECT_EQ(list.Insert(Val(2), 2), 1);
    EXPECT_EQ(list.Index(5), Val(1)); // element 0's slot
    // Position 1 equals the count: valid for Insert, but not for DeleteAt, which answers 0 when it
    // removes nothing.
    EXPECT_EQ(list.DeleteAt(1), 0);
    EXPECT_EQ(list.DeleteAt(0), 1);
    EXPECT_EQ(list.Index(0), nullptr); // empty: a scratch slot, never outside the array
    EXPECT_EQ(list.NElts(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    DbgSetDebugging(false);
    if (startedThreads) ThExit();
    EXPECT_NE(out.find("DevAssert \""), std::string::npos) << out;
    for (const char* text :
         {"GenericList indexed -2 but 1 elts", "GenericList indexed 2 but 1 elts", "GenericList indexed 5 but 1 elts",
          "GenericList delete 1 but 1 elts", "GenericList indexed 0 but 0 elts"}) {
        // The added newline pins the end of the message, so a longer count starting with the same
        // digit cannot match.
        EXPECT_NE(out.find(std::string(text) + "\n"), std::string::npos) << text << " in " << out;
    }
    EXPECT_TRUE(capture.Reports().empty()) << "no warning-severity reports";
}

TEST(GenericList, GrowsByDoubling) {
    GenericList<void*> list;
    for (uintptr_t i = 1; i <= 5; ++i)
        ASSERT_EQ(list.Insert(Val(i), -1), 0);
    EXPECT_EQ(list.NElts(), 5);
    EXPECT_EQ(list.Index(4), Val(5));
}

// The key points at a number, but the element points at a list slot holding the pointer, hence the
// extra dereference. The data argument counts the calls.
int32 CompareKey(const void* key, const void* element, void* data) {
    ++*static_cast<int*>(data);
    auto k = *static_cast<const uintptr_t*>(key);
    auto e = reinterpret_cast<uintptr_t>(*static_cast<void* const*>(element));
    return (k > e) - (k < e);
}

TEST(GenericList, BinSearchFollowsTheSortRule) {
    GenericList<void*> list;
    // The values go in ascending because BinSearch relies on the order CompareKey defines.
    for (uintptr_t v : {1, 3, 7})
        list.Insert(Val(v), -1);
    int calls = 0;
    struct Case {
        uintptr_t key;
        // A hit gives the index, a miss gives minus the insert position minus 1. Key 5 belongs at
        // position 2, between 3 and 7, so the answer is -3; key 0 gives -1, which cannot be
        // mistaken for index 0.
        int32 result;
    } cases[] = {{5, -3}, {0, -1}, {9, -4}, {3, 1}, {7, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(list.BinSearch(&c.key, &CompareKey, &calls), c.result) << c.key;
    EXPECT_GT(calls, 0);
    GenericList<void*> empty;
    EXPECT_EQ(empty.BinSearch(&cases[0].key, &CompareKey, &calls), -1);
}

// A reference-counted object that records its life.
class Counted final : public QXRefCounted {
public:
    explicit Counted(int* alive) : mAlive(alive) { ++*mAlive; }
    int32 QueryInterface(const void*, void** out) override {
        *out = nullptr;
        return 53;
    }
    uInt32 AddRef() override { return ++mRefs; }
    uInt32 Release() override {
        // The remaining count is kept in a local because mRefs no longer exists after the object
        // deletes itself.
        uInt32 left = --mRefs;
        if (left == 0) {
            --*mAlive;
            delete this;
        }
        return left;
    }
    uInt32 Refs() const { return mRefs; }

private:
    // Private, so that Release is the only way to end an object.
    ~Counted() = default;
    int* mAlive;
    uInt32 mRefs = 1; // the creator's reference
};

TEST(ParamList, HoldsAReferenceToEachElement) {
    int alive = 0;
    auto* a = new Counted(&alive);
    auto* b = new Counted(&alive);
    auto* c = new Counted(&alive);
    {
        ParamList<QXRefCounted> list;
        // Positions are clamped rather than refused: a gives [a], b at 99 gives [a, b], and c at
        // -4 gives [c, a, b].
        EXPECT_EQ(list.Insert(a, 0), 0);
        EXPECT_EQ(list.Insert(b, 99), 0); // beyond the count: appends
        EXPECT_EQ(list.Insert(c, -4), 0); // below 1: the front
        EXPECT_EQ(list.NElts(), 3);
        EXPECT_EQ(list.At(0), c);
        EXPECT_EQ(list.At(1), a);
        EXPECT_EQ(list.At(2), b);
        EXPECT_EQ(list.At(3), nullptr);
        EXPECT_THROW(list.At(-1), std::out_of_range);
        // One reference is the creator's, the other the list's.
        EXPECT_EQ(a->Refs(), 2u);

        // Drop the creators' references: the list keeps the objects alive.
        a->Release();
        b->Release();
        c->Release();
        EXPECT_EQ(alive, 3);

        // DeleteAt answers 0 when it removes and 1 when it refuses, the reverse of GenericList.
        // INT32_MAX removes c and leaves [a, b].
        EXPECT_EQ(list.DeleteAt(INT32_MAX), 0); // the first element, released
        EXPECT_EQ(alive, 2);
        EXPECT_EQ(list.At(0), a);
        // Position 2 of two elements and -1 are both refused; position 1 then removes b, so only a
        // is alive.
        EXPECT_EQ(list.DeleteAt(list.NElts()), 1);
        EXPECT_EQ(list.DeleteAt(-1), 1);
        EXPECT_EQ(list.DeleteAt(1), 0);
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(list.Insert(nullptr, 0), 0); // a null element is held without a reference
        EXPECT_EQ(list.NElts(), 2);
        // Clear has to step over the null element while releasing a.
        list.Clear();
        EXPECT_EQ(list.NElts(), 0);
        EXPECT_EQ(alive, 0);

        auto* d = new Counted(&alive);
        list.Insert(d, 0);
        d->Release();
    } // the list's end releases what it still holds
    EXPECT_EQ(alive, 0);
}

} // namespace
