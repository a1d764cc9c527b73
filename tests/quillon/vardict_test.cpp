// The networking library's ordered dictionary: its slots called by position
// as external code calls them, the text form, the order between
// dictionaries, and a random operation sequence checked against std::map.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillon/valuetext.h"
#include "quillon/vardata.h"
#include "quillon/vardict.h"
#include "slotcall.h"
#include "tests/qxsource/base/engine_exports.h"

namespace {

VarData Double(double d) {
    VarData v;
    v.SetDouble(d);
    return v;
}
VarData Bool(bool b) {
    VarData v;
    v.SetBool(b);
    return v;
}

// The text arrives as an array that the caller owns, so it is copied and then freed with delete[],
// which accepts null as well.
std::u16string TextOf(IVarDataDictionary* dict) {
    char16_t* text = dict->ToText();
    std::u16string out = text == nullptr ? u"<null>" : text;
    delete[] text;
    return out;
}

// A dictionary released at the end of a test.
struct Dict {
    // Creation hands over one reference. The destructor returns it even when a failed assertion
    // leaves the test early.
    IVarDataDictionary* d = NewVarDataDictionary();
    ~Dict() { d->Release(); }
};

TEST(VarDataDictionary, NewDictionaryIsEmpty) {
    Dict dict;
    ASSERT_NE(dict.d, nullptr);
    EXPECT_EQ(dict.d->Count(), 0);
    EXPECT_FALSE(dict.d->ToBool());
    EXPECT_EQ(dict.d->ToDouble(), 0.0);
    // Iterators are separate objects owned by the caller and are ended with Destroy, not with a
    // release.
    IVarDataIterator* begin = dict.d->Begin();
    IVarDataIterator* end = dict.d->End();
    EXPECT_TRUE(begin->Equals(end));
    EXPECT_EQ(begin->Key(), nullptr); // reading at the end answers null
    begin->Next();                    // and moving past it does nothing
    // With no entry before the end, stepping back also leaves the iterator where it is.
    begin->Prev();
    EXPECT_TRUE(begin->Equals(end));
    begin->Destroy();
    end->Destroy();
    EXPECT_EQ(TextOf(dict.d), u"{}");
}

struct TextFormCase {
    const char* name;
    void (*fill)(IVarDataDictionary*);
    const char16_t* text;
};

// Callers pass temporaries that are gone once the call returns, while the entries are read later,
// so the dictionary must hold values of its own. A failed assertion returns only from this helper,
// not from the calling test.
void Put(IVarDataDictionary* d, const VarData& k, const VarData& v) {
    ASSERT_NE(d->Set(&k, &v), nullptr);
}

TEST(VarDataDictionary, WritesItsTextForm) {
    // Entries come out in key order, not in the order they were set: the boolean key precedes "a"
    // although it is added second. Bytes, times and missing values leave nothing after the colon.
    // Text keys and values are quoted, while boolean and number keys stand bare.
    const TextFormCase cases[] = {
        {"empty", [](IVarDataDictionary*) {}, u"{}"},
        {"boolean key first",
         [](IVarDataDictionary* d) {
             Put(d, VarData("a"), Double(1));
             Put(d, Bool(true), VarData("x"));
         },
         u"{on:\"x\",\"a\":1}"},
        {"wide, bytes, time and no value",
         [](IVarDataDictionary* d) {
             const uint8_t b[] = {1};
             VarData time;
             time.SetTime(5);
             Put(d, VarData(u"w"), VarData(b, 1));
             Put(d, Double(2.5), time);
             Put(d, Bool(false), VarData());
         },
         u"{off:,2.5:,\"w\":}"},
        {"nested",
         [](IVarDataDictionary* d) {
             VarData inner = NewDictionaryValue();
             Put(inner.GetDictionary(), VarData("i"), Double(1e20));
             Put(d, VarData("o"), inner);
         },
         u"{\"o\":{\"i\":1E+20}}"},
        {"quotes are not escaped", [](IVarDataDictionary* d) { Put(d, VarData("q\"q"), VarData("")); },
         u"{\"q\"q\":\"\"}"},
    };
    for (const auto& c : cases) {
        Dict dict;
        c.fill(dict.d);
        EXPECT_EQ(TextOf(dict.d), std::u16string(c.text)) << c.name;
    }
}

TEST(VarDataDictionary, KeysFoldCaseAndItemInserts) {
    Dict dict;
    Put(dict.d, VarData("A"), Double(1));
    Put(dict.d, VarData("a"), Double(2));
    // "A" and "a" are one key, so the second call replaced the value and added no entry.
    EXPECT_EQ(dict.d->Count(), 1);
    VarData lower("a");
    double d = 0;
    ASSERT_TRUE(dict.d->Get(&lower)->GetDouble(&d));
    EXPECT_EQ(d, 2);
    VarData missing("m");
    EXPECT_FALSE(dict.d->Contains(&missing));
    // Item inserts a missing key with an empty value and returns that value, whereas Get and
    // Contains leave the dictionary as it was.
    VarData* item = dict.d->Item(&missing);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Tag(), kVarDataNone);
    EXPECT_TRUE(dict.d->Contains(&missing));
    VarData absent("zz");
    // Erasing a key that is not there does nothing, so the count stays at 2 for "a" and "m".
    dict.d->Erase(&absent);
    EXPECT_EQ(dict.d->Count(), 2);
    dict.d->Erase(&missing);
    EXPECT_EQ(dict.d->Count(), 1);
    EXPECT_TRUE(dict.d->ToBool());
    // A dictionary read as a number gives its count of entries, and as a boolean whether it has
    // any.
    EXPECT_EQ(dict.d->ToDouble(), 1.0);
}

TEST(VarDataDictionary, GetOfAMissingKeyRaisesKeyErrorInsideTheEngine) {
    // The concrete class is used here because the throwing lookup is called on it directly; the
    // interface's Get answers null instead.
    VarDataDictionary* dict = VarDataDictionary::Make();
    VarData key("k");
    try {
        dict->GetOrThrow(key);
        ADD_FAILURE() << "no exception";
    } catch (const KeyErrorException& e) {
        EXPECT_STREQ(e.what(), "key error");
    }
    // The failed lookup must not have inserted the key the way Item would.
    EXPECT_EQ(dict->Count(), 0);
    VarData one = Double(1);
    dict->Set(&key, &one);
    EXPECT_EQ(dict->GetOrThrow(key).Tag(), kVarDataDouble);
    dict->Release();
}

TEST(VarDataDictionary, ComparesEntryByEntry) {
    Dict a, b, c, d;
    Put(a.d, VarData("a"), Double(1));
    Put(b.d, VarData("a"), Double(1));
    Put(c.d, VarData("a"), Double(1));
    Put(c.d, VarData("b"), Double(2));
    Put(d.d, VarData("a"), Double(2));
    EXPECT_EQ(a.d->Compare(b.d), 0);
    // When all shared entries are equal, the dictionary that runs out first is the smaller one.
    EXPECT_EQ(a.d->Compare(c.d), -1);
    EXPECT_EQ(c.d->Compare(a.d), 1);
    EXPECT_EQ(a.d->Compare(a.d), 0);
    EXPECT_EQ(a.d->Compare(d.d), -1);
    // The first differing entry decides before the size does: {"a":2} is greater than
    // {"a":1,"b":2} because 2 exceeds 1, although it has fewer entries.
    EXPECT_EQ(d.d->Compare(c.d), 1);
    IVarDataDictionary* clone = c.d->Clone();
    EXPECT_EQ(clone->Compare(c.d), 0);
    VarData extra("z");
    // Adding a key to the clone must not reach the source. The source keeps two entries against
    // three and therefore compares as smaller.
    clone->Item(&extra);
    EXPECT_EQ(c.d->Compare(clone), -1);
    clone->Release();
    // A payload of another kind is never read as a dictionary.
    AnsiGuts* text = AnsiGuts::Make("x");
    EXPECT_EQ(a.d->Compare(static_cast<IVarDataAnsi*>(text)), 1);
    text->Release();
}

TEST(VarDataDictionary, HoldingItselfNeitherRecursesForeverNorCrashes) {
    IVarDataDictionary* dict = NewVarDataDictionary();
    VarData self;
    // Adopt takes over a reference without adding one, so an extra one is taken first. Otherwise
    // this pointer and the value would both release the same reference.
    dict->AddRef();
    self.Adopt(kVarDataDictionary, dict);
    Put(dict, VarData("me"), self);
    std::u16string text = TextOf(dict);
    // Only the first seven characters are checked, which shows one level of nesting and leaves
    // open how deep the text goes before it stops.
    EXPECT_EQ(text.substr(0, 7), u"{\"me\":{");
    IVarDataDictionary* clone = dict->Clone();
    // What matters is that the call returns at all; each of the answers -1, 0 and 1 passes.
    EXPECT_NE(clone->Compare(dict), 2);
    clone->Release();
    // Break the cycle so that both go.
    VarData key("me");
    dict->Erase(&key);
    // Erasing the entry and clearing this value leave only the creation reference, so the release
    // below must reach zero. A reference leaked by the text, the clone or the comparison would
    // show up there.
    self.Clear();
    EXPECT_EQ(dict->Release(), 0);
}

// The slots, called through the table of function pointers.
enum DictSlot {
    kQueryInterface = 0,
    kAddRef = 1,
    kRelease = 2,
    kToBool = 3,
    kToDouble = 4,
    kCompare = 5,
    kSet = 6,
    kGet = 7,
    kItem = 8,
    kBegin = 9,
    kEnd = 10,
    kFind = 11,
    kErase = 12,
    kContains = 13,
    kClone = 14,
    kToText = 15,
    kCount = 16,
};
// The numbers are positions in the iterator's own table, which begins with Destroy because
// iterators are not reference counted. Positions 2 and 4 both answer the value.
enum IterSlot { kDestroy = 0, kValue = 2, kKey = 3, kValue2 = 4, kNext = 5, kPrev = 6, kEquals = 7, kIterClone = 8 };

TEST(VarDataDictionary, ExternalCodeCallsEverySlotByPosition) {
    void* dict = NewVarDataDictionary();
    void* other = nullptr;
    const QnGuid iid = IID_IVarDataDictionary;
    // The successful query adds a second reference, which is why the next AddRef answers 3 and two
    // releases lead back to 1.
    ASSERT_EQ(CallSlot<int32_t>(dict, kQueryInterface, &iid, &other), kQnOk);
    EXPECT_EQ(other, dict);
    EXPECT_EQ(CallSlot<int32_t>(dict, kAddRef), 3);
    EXPECT_EQ(CallSlot<int32_t>(dict, kRelease), 2);
    EXPECT_EQ(CallSlot<int32_t>(dict, kRelease), 1);
    const QnGuid wrong = IID_IVarDataAnsi;
    EXPECT_EQ(CallSlot<int32_t>(dict, kQueryInterface, &wrong, &other), kQnENoInterface);
    EXPECT_EQ(other, nullptr);

    VarData ka("a"), kb("b"), missing("missing"), one = Double(1), two = Double(2);
    VarData* stored = CallSlot<VarData*>(dict, kSet, &kb, &two);
    ASSERT_NE(stored, nullptr);
    CallSlot<VarData*>(dict, kSet, &ka, &one);
    // The address is still the one Set returned, although "a" was inserted in front of "b" in the
    // meantime. Adding an entry must not move stored values.
    EXPECT_EQ(CallSlot<VarData*>(dict, kGet, &kb), stored);
    // A missing key answers null: no exception crosses this boundary.
    EXPECT_EQ(CallSlot<VarData*>(dict, kGet, &missing), nullptr);
    EXPECT_EQ(CallSlot<VarData*>(dict, kGet, static_cast<VarData*>(nullptr)), nullptr);
    EXPECT_TRUE(CallSlot<bool>(dict, kToBool));
    EXPECT_EQ(CallSlot<double>(dict, kToDouble), 2.0);
    EXPECT_EQ(CallSlot<int32_t>(dict, kCount), 2);
    EXPECT_FALSE(CallSlot<bool>(dict, kContains, &missing));
    EXPECT_NE(CallSlot<VarData*>(dict, kItem, &missing), nullptr);
    EXPECT_TRUE(CallSlot<bool>(dict, kContains, &missing));
    CallSlot<void>(dict, kErase, &missing);
    EXPECT_EQ(CallSlot<int32_t>(dict, kCount), 2);

    // Walk forwards and backwards with the iterator slots.
    void* it = CallSlot<void*>(dict, kBegin);
    void* end = CallSlot<void*>(dict, kEnd);
    // The walk begins at "a" even though "b" was set first.
    EXPECT_EQ(CallSlot<VarData*>(it, kKey)->Compare(ka), 0);
    EXPECT_EQ(CallSlot<VarData*>(it, kValue), CallSlot<VarData*>(it, kValue2));
    void* copy = CallSlot<void*>(it, kIterClone);
    EXPECT_TRUE(CallSlot<bool>(copy, kEquals, it));
    CallSlot<void>(it, kNext);
    EXPECT_EQ(CallSlot<VarData*>(it, kValue), stored);
    // The copy keeps its own position: it remains on "a" after the original has moved to "b".
    EXPECT_FALSE(CallSlot<bool>(copy, kEquals, it));
    CallSlot<void>(it, kNext);
    EXPECT_TRUE(CallSlot<bool>(it, kEquals, end));
    EXPECT_EQ(CallSlot<VarData*>(it, kValue), nullptr);
    // Stepping back from the end reaches the last entry. From here on this iterator stands on "b",
    // and the checks below rely on that.
    CallSlot<void>(end, kPrev);
    EXPECT_EQ(CallSlot<VarData*>(end, kValue), stored);
    void* found = CallSlot<void*>(dict, kFind, &kb);
    // This compares equal because the variable named end was moved onto "b" above; the real end
    // position is now held by the other iterator.
    EXPECT_TRUE(CallSlot<bool>(found, kEquals, end));
    void* notFound = CallSlot<void*>(dict, kFind, &missing);
    // A search that fails gives an iterator at the end position, not null, so it has to be
    // destroyed as well.
    EXPECT_TRUE(CallSlot<bool>(notFound, kEquals, it));
    for (void* i : {it, end, copy, found, notFound})
        CallSlot<void>(i, kDestroy);

    void* clone = CallSlot<void*>(dict, kClone);
    EXPECT_EQ(CallSlot<int32_t>(dict, kCompare, clone), 0);
    char16_t* text = CallSlot<char16_t*>(clone, kToText);
    EXPECT_EQ(std::u16string(text), u"{\"a\":1,\"b\":2}");
    delete[] text;
    // The clone has a count of its own, so one release ends it and the source is still alive for
    // the release that follows.
    EXPECT_EQ(CallSlot<int32_t>(clone, kRelease), 0);
    EXPECT_EQ(CallSlot<int32_t>(dict, kRelease), 0);
}

// A case-folding order for the std::map the dictionary is checked against.
struct FoldLess {
    // The model has to fold case the way the dictionary does, or it would count "a" and "A" as two
    // keys and the sizes would drift apart.
    bool operator()(const std::string& a, const std::string& b) const {
        return QnCompareNoCase(a.c_str(), b.c_str()) < 0;
    }
};

TEST(VarDataDictionary, MatchesStdMapUnderARandomOperationSequence) {
    std::mt19937 rng(87);
    std::map<std::string, int, FoldLess> model;
    Dict dict;
    // Eleven spellings fold to seven keys, the empty text among them, so replacing, erasing and
    // missing all happen often within 3000 steps.
    static const char* keys[] = {"a", "A", "b", "B", "ab", "Ab", "c", "", "zz", "Zz", "m"};
    for (int step = 0; step < 3000; ++step) {
        std::string k = keys[rng() % std::size(keys)];
        VarData key(k.c_str());
        int value = int(rng() % 100);
        switch (rng() % 5) {
        case 0: {
            VarData v = Double(value);
            dict.d->Set(&key, &v);
            model[k] = value;
            break;
        }
        case 1:
            dict.d->Erase(&key);
            model.erase(k);
            break;
        case 2: {
            VarData* got = dict.d->Get(&key);
            auto it = model.find(k);
            // Presence must agree on both sides before the value is compared, since either side
            // may lack the key.
            ASSERT_EQ(got != nullptr, it != model.end()) << k;
            double d = -1;
            if (got != nullptr) {
                ASSERT_TRUE(got->GetDouble(&d));
                ASSERT_EQ(d, it->second);
            }
            break;
        }
        case 3:
            ASSERT_EQ(dict.d->Contains(&key), model.count(k) != 0);
            break;
        default: {
            IVarDataIterator* found = dict.d->Find(&key);
            // Find always returns an iterator, and a null key marks the end position, so that is
            // how a miss is recognised. It is destroyed at each step either way.
            ASSERT_EQ(found->Key() != nullptr, model.count(k) != 0);
            found->Destroy();
            break;
        }
        }
        // Comparing the sizes after each step ties a mismatch to the operation that caused it.
        ASSERT_EQ(dict.d->Count(), int32_t(model.size()));
    }
    // The walk visits the model's keys in the model's order.
    IVarDataIterator* it = dict.d->Begin();
    for (const auto& [k, v] : model) {
        ASSERT_NE(it->Key(), nullptr);
        // The spelling is compared without case, because a key set as "A" and then as "a" need not
        // be kept in the same spelling on both sides.
        EXPECT_EQ(QnCompareNoCase(k.c_str(),
                                  [&] {
                                      const char* t = nullptr;
                                      it->Key()->GetText(&t);
                                      return t;
                                  }()),
                  0);
        double d = 0;
        ASSERT_TRUE(it->Value()->GetDouble(&d));
        EXPECT_EQ(d, v);
        it->Next();
    }
    // After the model's last key the iterator must be at its end, otherwise the dictionary holds
    // entries that the model lacks.
    EXPECT_EQ(it->Key(), nullptr);
    it->Destroy();
}

TEST(VarDataDictionary, ValuesSharingItOnManyThreadsCountItExactly) {
    VarData shared = NewDictionaryValue();
    // The getter lends the pointer without adding a reference, so it stays valid only as long as
    // the shared value does.
    IVarDataDictionary* dict = shared.GetDictionary();
    Put(dict, VarData("k"), Double(1));
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < kRounds; ++i) {
                VarData copy(shared);
                VarData again;
                again = copy;
                // One entry makes the number reading 1.0, so this reads the shared payload while
                // other threads are changing its count.
                if (again.ToDouble() != 1.0) std::abort();
            }
        });
    // All threads must have finished before the count is read, because each may still hold up to
    // two references.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(dict->AddRef(), 2); // the shared value's and this one
    EXPECT_EQ(dict->Release(), 1);
}

TEST(VarDataDictionary, TheProgramExportsItsCreatorToExternalCode) {
    std::set<std::string> exported;
    ASSERT_TRUE(qxtest::ReadEngineExports(&exported));
    // The plain name is looked up, so an export under a decorated C++ name would not be found.
    EXPECT_EQ(exported.count("NewVarDataDictionary"), 1u);
}

} // namespace
