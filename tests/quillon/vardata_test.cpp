// The networking library's tagged value and its payload objects: tags,
// readings, conversions, the order, the narrow text operations called by
// slot position, and payloads shared across threads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillon/vardata.h"
#include "quillon/vardict.h"
#include "slotcall.h"

namespace {

// The cast copies nothing and records no length, so the caller states the byte count itself, as
// the wide conversion table does with 2 for "xy".
const uint8_t* bytes_of(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

// A value without narrow text yields a marker instead of building a string from a null pointer.
// The marker also differs from the empty text that some conversions produce, so a wrong tag cannot
// pass as an empty result.
std::string NarrowOf(const VarData& v) {
    const char* text = nullptr;
    return v.GetText(&text) ? std::string(text) : std::string("<not narrow>");
}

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
VarData Time(uint64_t ns) {
    VarData v;
    v.SetTime(ns);
    return v;
}

TEST(VarData, ConstructorsSetTagsAndEmptyTextsHaveNoPayload) {
    VarData none;
    EXPECT_EQ(none.Tag(), kVarDataNone);
    VarData empty("");
    EXPECT_EQ(empty.Tag(), kVarDataAnsi);
    EXPECT_EQ(NarrowOf(empty), "");
    VarData wide(u"wide");
    const char16_t* w = nullptr;
    ASSERT_TRUE(wide.GetText(&w));
    EXPECT_EQ(std::u16string(w), u"wide");
    const uint8_t bytes[] = {1, 2, 3};
    VarData raw(bytes, 3);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(raw.GetBytes(&data, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
    EXPECT_NE(data, bytes); // an owned copy
    // The stated length of 5 is ignored when there are no bytes to copy. The getter still succeeds
    // because the tag is raw; only the payload is empty.
    VarData noBytes(nullptr, 5);
    ASSERT_TRUE(noBytes.GetBytes(&data, &length));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    // A negative length counts as zero instead of turning into a huge unsigned size.
    VarData negative(bytes, -1);
    ASSERT_TRUE(negative.GetBytes(&data, &length));
    EXPECT_EQ(length, 0u);

    // Getters of another tag answer false and leave the outs alone.
    double d = 7;
    bool b = true;
    const char* n = "keep";
    EXPECT_FALSE(raw.GetDouble(&d));
    EXPECT_FALSE(raw.GetBool(&b));
    EXPECT_FALSE(raw.GetText(&n));
    EXPECT_EQ(d, 7);
    EXPECT_TRUE(b);
    EXPECT_STREQ(n, "keep");
    EXPECT_EQ(raw.GetDictionary(), nullptr);
    VarData t11 = Double(3);
    t11.SetTag11();
    EXPECT_EQ(t11.Tag(), kVarDataTag11);
    // An integer is read back through the double getter, so -5 comes out as -5.0.
    VarData i;
    i.SetInt(-5);
    ASSERT_TRUE(i.GetDouble(&d));
    EXPECT_EQ(d, -5);
}

// A NaN in asDouble means that the reading itself must be NaN.
struct ReadingCase {
    VarData value;
    bool asBool;
    double asDouble;
};

TEST(VarData, ReadsEveryKindAsBooleanAndNumber) {
    // The single byte is zero, yet the raw value must read as true: having bytes decides, not what
    // they hold.
    const uint8_t bytes[] = {0};
    VarData tag8;
    tag8.ConvertTo(8);
    // Times read as days, so 86400000000000 nanoseconds give 1.0. The text "1:30" reads as 90
    // seconds, which is 90 / 86400 of a day. Text that is neither a known word nor a number gives
    // false and zero, and a NaN reads as false.
    const ReadingCase cases[] = {
        {VarData(), false, 0},
        {tag8, false, 0},
        {Bool(true), true, 1},
        {Bool(false), false, 0},
        {Double(2.5), true, 2.5},
        {Double(0), false, 0},
        {Double(std::nan("")), false, std::nan("")},
        {Time(86400000000000ull), true, 1.0},
        {Time(0), false, 0},
        {VarData("Yes"), true, 1},
        {VarData("nil"), false, 0},
        {VarData("2.5"), true, 2.5},
        {VarData("0"), false, 0},
        {VarData("abc"), false, 0},
        {VarData("1:30"), true, 90.0 / 86400},
        {VarData(u"ON"), true, 1},
        {VarData(u"12"), true, 12},
        {VarData(u"\u0100"), false, 0},
        {VarData(bytes, 1), true, 0},
        {VarData(nullptr, 0), false, 0},
        {NewDictionaryValue(), false, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(c.value.ToBool(), c.asBool) << "case " << i;
        // NaN is unequal to itself, so the tolerance check below could not succeed for it.
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(c.value.ToDouble())) << "case " << i;
        } else {
            EXPECT_NEAR(c.value.ToDouble(), c.asDouble, 1e-12) << "case " << i;
        }
    }
    // The largest unsigned time must stay positive; read as a signed number it would be -1 and
    // give a tiny negative count of days.
    EXPECT_EQ(TimeToDays(~0ull), double(~0ull) / 8.64e13);
}

struct ConvertCase {
    VarData value;
    uint16_t target;
    const char* narrow; // expected narrow text when the target is 0x1005
};

TEST(VarData, ConvertsBetweenKinds) {
    VarData dict = NewDictionaryValue();
    VarData key("k");
    VarData one = Double(1);
    dict.GetDictionary()->Set(&key, &one);
    // Numbers keep six significant digits, so 1234567 becomes 1.23457E+6. One character without a
    // narrow form empties the whole text: "x" followed by U+0100 gives "", not "x". A time has no
    // text form and also gives "".
    const ConvertCase toNarrow[] = {
        {Bool(true), kVarDataAnsi, "on"},
        {Bool(false), kVarDataAnsi, "off"},
        {Double(1234567.0), kVarDataAnsi, "1.23457E+6"},
        {Double(0.5), kVarDataAnsi, "0.5"},
        {VarData(u"wide"), kVarDataAnsi, "wide"},
        {VarData(u"x\u0100"), kVarDataAnsi, ""},
        {dict, kVarDataAnsi, "{\"k\":1}"},
        {Time(5), kVarDataAnsi, ""},
        {VarData("same"), kVarDataAnsi, "same"},
    };
    for (const auto& c : toNarrow) {
        // The conversion changes the value in place, so it runs on a copy. The dictionary value
        // appears in both tables and has to remain a dictionary.
        VarData v = c.value;
        v.ConvertTo(c.target);
        EXPECT_EQ(NarrowOf(v), c.narrow);
    }
    // Raw bytes are not taken as characters: the two bytes of "xy" become an empty wide text.
    struct WideCase {
        VarData value;
        const char16_t* wide;
    } toWide[] = {
        {Bool(true), u"on"},  {Double(1234567.0), u"1.23457E+6"}, {VarData("abc"), u"abc"},
        {dict, u"{\"k\":1}"}, {VarData(bytes_of("xy"), 2), u""},
    };
    for (const auto& c : toWide) {
        VarData v = c.value;
        v.ConvertTo(kVarDataUnicode);
        const char16_t* w = nullptr;
        ASSERT_TRUE(v.GetText(&w));
        EXPECT_EQ(std::u16string(w), std::u16string(c.wide));
    }
    VarData text("Yes");
    text.ConvertTo(kVarDataBool);
    bool b = false;
    ASSERT_TRUE(text.GetBool(&b));
    EXPECT_TRUE(b);
    VarData toTime("12");
    toTime.ConvertTo(kVarDataTime);
    // The start value of 99 shows that the getter really wrote the zero. The text "12" is a number
    // but does not become a time of 12.
    uint64_t ns = 99;
    ASSERT_TRUE(toTime.GetTime(&ns));
    EXPECT_EQ(ns, 0u);
    // Text does not turn into entries; the result is a fresh dictionary with nothing in it.
    VarData toDict("x");
    toDict.ConvertTo(kVarDataDictionary);
    ASSERT_NE(toDict.GetDictionary(), nullptr);
    EXPECT_EQ(toDict.GetDictionary()->Count(), 0);
    // Hexadecimal text is accepted as a number, so "0x10" gives 16.
    VarData toDouble(u"0x10");
    toDouble.ConvertTo(kVarDataDouble);
    double d = 0;
    ASSERT_TRUE(toDouble.GetDouble(&d));
    EXPECT_EQ(d, 16);
}

TEST(VarData, AssignmentKeepsSharedPayloadsAlive) {
    VarData a("shared text");
    // The value holds the only reference here. An assignment that released the old payload before
    // taking the new one would free the text it is about to share.
    a = a;
    EXPECT_EQ(NarrowOf(a), "shared text");
    VarData b = a;
    a = b; // the same payload object on both sides
    b = a;
    EXPECT_EQ(NarrowOf(a), "shared text");
    // Clearing drops only this value's reference, so the text stays readable through the other
    // one.
    b.Clear();
    EXPECT_EQ(b.Tag(), kVarDataNone);
    EXPECT_EQ(NarrowOf(a), "shared text");
    // Each call replaces the payload, here going from narrow to wide and back. The cast on the
    // null pointer selects the narrow overload, and null text is stored as empty text, not as no
    // value.
    a.SetText("other");
    a.SetText(u"wide");
    a.SetText(static_cast<const char*>(nullptr));
    EXPECT_EQ(NarrowOf(a), "");
}

TEST(VarData, CopiesOnManyThreadsCountThePayloadExactly) {
    AnsiGuts* guts = AnsiGuts::Make("payload shared by threads");
    VarData original;
    // Adopt takes over the reference that Make returned and adds none. The raw pointer stays
    // usable for probing the count only while the original value lives.
    original.Adopt(kVarDataAnsi, static_cast<IVarDataAnsi*>(guts));
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&original] {
            for (int i = 0; i < kRounds; ++i) {
                // Copy construction and assignment each take a reference, and both are dropped at
                // the end of the round. Four threads with 2000 rounds make 16000 of each, so a
                // count that is not atomic would very likely drift.
                VarData copy(original);
                VarData other;
                other = copy;
                const char* text = nullptr;
                // Aborting ends the whole process, so a damaged text seen in a worker thread
                // cannot go unnoticed.
                if (!other.GetText(&text) || std::strcmp(text, "payload shared by threads") != 0) std::abort();
            }
        });
    for (auto& t : threads)
        t.join();
    // Only the original's reference is left.
    EXPECT_EQ(guts->AddRef(), 2);
    // The count is read from what AddRef and Release return, so the probing reference is given
    // back here. That leaves one for the original, whose destructor frees the payload.
    EXPECT_EQ(guts->Release(), 1);
    EXPECT_EQ(NarrowOf(original), "payload shared by threads");
}

// A pseudo-random value of every kind (fixed seed by the caller).
VarData RandomValue(std::mt19937& rng) {
    // The small pools make equal values and values that differ only in case, such as "zz" and
    // "Zz", turn up often.
    static const char* texts[] = {"", "a", "A", "ab", "B", "abc", "zz", "Zz"};
    static const char16_t* wides[] = {u"", u"a", u"A", u"b", u"\u0100"};
    // Both zeros, the infinities and NaN are included because a plain less-than on doubles gives
    // no usable order once NaN takes part.
    static const double doubles[] = {0, -1, 1, 2.5, -0.0, HUGE_VAL, -HUGE_VAL, std::nan("")};
    switch (rng() % 8) {
    case 0:
        return Bool(rng() % 2);
    case 1:
        return Double(doubles[rng() % std::size(doubles)]);
    case 2:
        return Time(rng() % 4);
    case 3:
        return VarData(texts[rng() % std::size(texts)]);
    case 4:
        return VarData(wides[rng() % std::size(wides)]);
    case 5: {
        uint8_t bytes[3] = {uint8_t(rng() % 3), uint8_t(rng() % 3), uint8_t(rng() % 3)};
        // The length runs from 0 to 3, so empty byte values and prefixes of one another occur too.
        return VarData(bytes, int32_t(rng() % 4));
    }
    case 6: {
        VarData d = NewDictionaryValue();
        // Up to two entries are set. Fewer may remain, since a key that repeats or differs only in
        // case replaces the earlier one.
        for (uint32_t i = rng() % 3; i > 0; --i) {
            VarData k(texts[rng() % std::size(texts)]), v = Double(double(rng() % 3));
            d.GetDictionary()->Set(&k, &v);
        }
        return d;
    }
    default: {
        VarData v;
        if (rng() % 2) v.SetTag11();
        return v;
    }
    }
}

// Compare promises a sign, not a size, so results are reduced before they are matched: 7 gives 1 -
// 0 = 1 and -3 gives 0 - 1 = -1.
int Sign(int32_t c) {
    return (c > 0) - (c < 0);
}

TEST(VarData, CompareIsATotalOrder) {
    // The fixed seed produces the same 60 values on each run, so a failure can be repeated.
    std::mt19937 rng(20261213);
    std::vector<VarData> values;
    for (int i = 0; i < 60; ++i)
        values.push_back(RandomValue(rng));
    for (const auto& a : values) {
        EXPECT_EQ(a.Compare(a), 0);
        for (const auto& b : values) {
            // Swapping the operands must flip the sign, otherwise a sorted container would place
            // the same pair differently depending on which side it asks from.
            ASSERT_EQ(Sign(a.Compare(b)), -Sign(b.Compare(a)));
            // All 60 * 60 * 60 = 216000 triples are tried, so values of different kinds are mixed
            // as well.
            for (const auto& c : values) {
                int ab = Sign(a.Compare(b)), bc = Sign(b.Compare(c)), ac = Sign(a.Compare(c));
                if (ab <= 0 && bc <= 0) {
                    ASSERT_LE(ac, 0);
                }
                // Equality has to carry over too; the check above would still accept a negative
                // result here.
                if (ab == 0 && bc == 0) {
                    ASSERT_EQ(ac, 0);
                }
            }
        }
    }
}

TEST(VarData, CompareOrdersByTagThenValue) {
    EXPECT_LT(Bool(true).Compare(Double(5)), 0);
    EXPECT_EQ(VarData("ABC").Compare(VarData("abc")), 0);
    EXPECT_EQ(VarData(u"ABC").Compare(VarData(u"abc")), 0);
    EXPECT_LT(VarData("").Compare(VarData("a")), 0);
    EXPECT_LT(Double(1).Compare(Double(2)), 0);
    // NaN gets a fixed place below negative infinity, which keeps the order total.
    EXPECT_LT(Double(std::nan("")).Compare(Double(-HUGE_VAL)), 0);
    // Times compare as unsigned numbers; as a signed value the largest one would be -1 and sort
    // before 1.
    EXPECT_LT(Time(1).Compare(Time(~0ull)), 0);
    const uint8_t ab[] = {1, 2}, b[] = {2};
    // A prefix sorts before the longer value, but the first differing byte outranks length: {1, 2}
    // comes before {2} because 1 is less than 2.
    EXPECT_LT(VarData(ab, 1).Compare(VarData(ab, 2)), 0);
    EXPECT_LT(VarData(ab, 2).Compare(VarData(b, 1)), 0);
}

TEST(AnsiGuts, AnswersItsIdentifiersAndOthersNot) {
    AnsiGuts* made = AnsiGuts::Make("text");
    IVarDataAnsi* self = static_cast<IVarDataAnsi*>(made);
    for (const QnGuid& iid : {IID_QnBase, IID_IVarDataGuts, IID_IVarDataAnsi, IID_IAnsiGuts}) {
        void* out = nullptr;
        EXPECT_EQ(CallSlot<int32_t>(self, 0, &iid, &out), kQnOk);
        ASSERT_NE(out, nullptr);
        // A successful query adds a reference, which slot 2 gives back. Without this the final
        // Release could not reach zero.
        CallSlot<int32_t>(out, 2);
    }
    // The pointer starts out non-null, so finding null afterwards proves that the failed query
    // cleared it.
    void* out = &out;
    EXPECT_EQ(self->QueryInterface(IID_IVarDataUnicode, &out), kQnENoInterface);
    EXPECT_EQ(out, nullptr);
    // The identifier is one this object does not support, yet the answer is the pointer error, so
    // the missing out pointer takes precedence.
    EXPECT_EQ(self->QueryInterface(IID_IVarDataRaw, nullptr), kQnEPointer);
    EXPECT_EQ(self->Release(), 0);
    // The stored bytes of the base identifier.
    const uint8_t base[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0x46};
    EXPECT_EQ(std::memcmp(&IID_QnBase, base, 16), 0);
}

// Slots 13 and 14 receive only a, slot 15 receives both numbers, and the other slots receive
// neither.
struct TextOpCase {
    const char* text;
    int slot;
    int32_t a, b;
    const char* result;
};

// Takes over the caller's reference: the characters are copied out through slots 3 and 4 before
// slot 2 releases the object that owns them.
std::string TakeText(IAnsiGuts* made) {
    if (made == nullptr) return "<null>";
    std::string text(CallSlot<const char*>(made, 3), CallSlot<uint32_t>(made, 4));
    CallSlot<int32_t>(made, 2);
    return text;
}

TEST(AnsiGuts, TextOperationsBySlotMakeNewObjectsAndClampToTheText) {
    // Slot 13 takes characters from the left, 14 from the right, and 15 from a start for a count.
    // A negative start becomes 0 with the count kept whole, so -2 and 2 give "ab". The two largest
    // integers would overflow if simply added. Slot 16 starts a new word after anything that is
    // not a letter, hence "1St".
    const TextOpCase cases[] = {
        {"Hello", 9, 0, 0, "hello"},
        {"Hello", 10, 0, 0, "HELLO"},
        {"hello wORLD 2x", 16, 0, 0, "Hello World 2X"},
        {"1st place", 16, 0, 0, "1St Place"},
        {"abcd", 13, 2, 0, "ab"},
        {"abcd", 13, 9, 0, "abcd"},
        {"abcd", 13, -3, 0, ""},
        {"abcd", 14, 3, 0, "bcd"},
        {"abcd", 14, 99, 0, "abcd"},
        {"abcd", 14, -1, 0, ""},
        {"abcd", 15, 1, 2, "bc"},
        {"abcd", 15, 3, 5, "d"},
        {"abcd", 15, 7, 2, ""},
        {"abcd", 15, -2, 2, "ab"},
        {"abcd", 15, 1, -4, ""},
        {"abcd", 15, 0x7FFFFFFF, 0x7FFFFFFF, ""},
        {"", 13, 5, 0, ""},
    };
    for (const auto& c : cases) {
        AnsiGuts* made = AnsiGuts::Make(c.text);
        IAnsiGuts* second = made;
        IAnsiGuts* result = nullptr;
        // The call must pass exactly the arguments that the method at the slot takes, so each
        // argument count needs its own branch.
        if (c.slot == 13 || c.slot == 14)
            result = CallSlot<IAnsiGuts*>(second, c.slot, c.a);
        else if (c.slot == 15)
            result = CallSlot<IAnsiGuts*>(second, c.slot, c.a, c.b);
        else
            result = CallSlot<IAnsiGuts*>(second, c.slot);
        EXPECT_EQ(TakeText(result), c.result) << c.text << " slot " << c.slot << " " << c.a << "," << c.b;
        second->Release();
    }
}

TEST(AnsiGuts, ComparesAndAppendsBySlot) {
    IAnsiGuts* ab = AnsiGuts::Make("ab");
    IAnsiGuts* cd = AnsiGuts::Make("cd");
    IAnsiGuts* upper = AnsiGuts::Make("AB");
    EXPECT_EQ(CallSlot<uint32_t>(ab, 4), 2u);
    EXPECT_EQ(CallSlot<int32_t>(ab, 5, "AB"), 0);
    EXPECT_LT(CallSlot<int32_t>(ab, 5, "b"), 0);
    // Null text sorts before "ab". The cast gives the argument the pointer type that the slot
    // expects.
    EXPECT_GT(CallSlot<int32_t>(ab, 5, static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(CallSlot<int32_t>(ab, 6, upper), 0);
    // Slots 7 and 8 respect case, unlike 5 and 6: 'a' is 0x61 and 'A' is 0x41, so "ab" is the
    // greater one.
    EXPECT_EQ(CallSlot<int32_t>(ab, 7, "AB"), 1);
    EXPECT_EQ(CallSlot<int32_t>(upper, 7, "ab"), -1);
    EXPECT_EQ(CallSlot<int32_t>(ab, 8, ab), 0);
    // The byte is 233 unsigned, above 'a' at 97; as a signed char it would be -23 and the answer
    // would flip to 1.
    EXPECT_EQ(CallSlot<int32_t>(ab, 7, "\xE9"), -1); // unsigned bytes
    IAnsiGuts* joined = CallSlot<IAnsiGuts*>(ab, 11, "cd");
    EXPECT_EQ(CallSlot<uint32_t>(joined, 4), 4u);
    EXPECT_EQ(TakeText(joined), "abcd");
    // The result is "abcd" and not "abcdcd", because the append through slot 11 made a new object
    // and left this one unchanged.
    EXPECT_EQ(TakeText(CallSlot<IAnsiGuts*>(ab, 12, cd)), "abcd");
    EXPECT_EQ(TakeText(CallSlot<IAnsiGuts*>(ab, 11, static_cast<const char*>(nullptr))), "ab");
    ab->Release();
    cd->Release();
    upper->Release();
}

TEST(PayloadSlots, RawAndWideObjectsAnswerByPosition) {
    const uint8_t bytes[] = {9, 8};
    RawGuts* raw = RawGuts::Make(bytes, 2);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The meaning of a slot past the common ones depends on the payload kind: 6 hands out bytes
    // and length here, but the text pointer on the wide object below.
    EXPECT_TRUE(CallSlot<bool>(raw, 6, &data, &length));
    EXPECT_EQ(length, 2u);
    EXPECT_TRUE(CallSlot<bool>(raw, 3));
    EXPECT_EQ(CallSlot<double>(raw, 4), 0.0);
    void* out = nullptr;
    EXPECT_EQ(raw->QueryInterface(IID_IVarDataAnsi, &out), kQnENoInterface);
    // The failed query took no reference, so this single release frees the object. The data
    // pointer fetched above is dead from here on.
    EXPECT_EQ(CallSlot<int32_t>(raw, 2), 0);
    UnicodeGuts* wide = UnicodeGuts::Make(u"yes");
    EXPECT_EQ(std::u16string(CallSlot<const char16_t*>(wide, 6)), u"yes");
    // The length counts characters: 3 for "yes", though they fill 6 bytes.
    EXPECT_EQ(CallSlot<uint32_t>(wide, 7), 3u);
    EXPECT_TRUE(CallSlot<bool>(wide, 3));
    // A payload of another kind compares without being misread.
    AnsiGuts* narrow = AnsiGuts::Make("yes");
    EXPECT_NE(wide->Compare(static_cast<IVarDataAnsi*>(narrow)), 0);
    narrow->Release();
    EXPECT_EQ(CallSlot<int32_t>(wide, 2), 0);
}

} // namespace
