// The peek stream, the data hopper and the parsers, fed from memory: the
// flexpacket framing (values split at every offset, values in pieces across
// Reads, lengths that lose the frame), the data file written and read back,
// WAVE files from sox and broken ones made by hand, link files, raw and tab
// text, every truncation and a bounded mutation loop over the binary forms.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/commlibs/kqtl/parser_util.h"
#include "tests/support/target_root.h"

namespace {

using kqtest::Bytes;
using kqtest::Flat;
using kqtest::MakeParser;
using kqtest::MemoryStream;
using kqtest::RecordingClient;
using kqtest::ToBytes;

// The success code that is not kS_OK, as S_FALSE is in COM. The tests below expect it when a
// stream runs out: from a peek stream with nothing left, and from raw text that ends without its
// delimiter.
constexpr KQResult kSFalse = 1;

// Gives each test a freshly started library. The parser limits are shared by the whole process, so
// a test that lowers one would change the tests after it if the fixture did not put the old limits
// back.
class ParserTest : public ::testing::Test {
protected:
    // Shuts both layers down first, so the start does not depend on what ran before. KQCom is
    // started before KQTL, which is built on it, and TearDown goes the other way round.
    void SetUp() override {
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        mSaved = KQTLGetParserLimits();
    }
    // The limits are restored while KQTL is still up, and only then are the layers closed.
    void TearDown() override {
        KQTLSetParserLimits(mSaved);
        KQTLUninit();
        KQComUninit();
    }
    KQTLParserLimits mSaved;
};

// ---- Peek stream ----

TEST_F(ParserTest, PeekStreamHandsPeekedBytesToTheNextReads) {
    Bytes data;
    // The cast wraps at 256, so the values run 0 to 255 and then 0 to 143. Neighbouring bytes
    // differ, which makes a lost, doubled or swapped byte show in the comparisons.
    for (int i = 0; i < 400; ++i)
        data.push_back(uChar(i));
    {
        // Peek 4, then one large read: the 4 come first, then the rest.
        MemoryStream inner(data);
        IPeekSequentialStream* peek = nullptr;
        ASSERT_EQ(KQTLNewPeekStream(&inner, &peek), kS_OK);
        uChar four[4];
        // Preset to a count the call must not return, so the check proves that Peek writes it.
        uInt32 got = 9;
        EXPECT_EQ(peek->Peek(four, 4, &got), kS_OK);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(Bytes(four, four + 4), Bytes(data.begin(), data.begin() + 4));
        // A second peek before the held bytes are read changes nothing.
        got = 9;
        // The refused peek must still overwrite the 9 with 0, or a caller that looks only at the
        // count would take stale bytes for new ones.
        EXPECT_EQ(peek->Peek(four, 4, &got), kKQTLUnexpected);
        EXPECT_EQ(got, 0u);
        Bytes all(8192);
        got = 0;
        // The return value is left unchecked because the read asks for 8192 and the stream has
        // 400; the count and the bytes decide the test.
        peek->Read(all.data(), 8192, &got);
        EXPECT_EQ(got, 400u);
        all.resize(got);
        EXPECT_EQ(all, data);
        peek->Release();
    }
    {
        // Peek of 300 holds at most 200; reads of 2 and 2 then continue in
        // order across the held bytes and the inner stream.
        MemoryStream inner(data);
        IPeekSequentialStream* peek = nullptr;
        ASSERT_EQ(KQTLNewPeekStream(&inner, &peek), kS_OK);
        Bytes big(300);
        uInt32 got = 0;
        peek->Peek(big.data(), 300, &got);
        EXPECT_EQ(got, 200u);
        Bytes back;
        // 200 reads of 2 bytes cover all 400: the first 100 reads use up the 200 held bytes and
        // the other 100 come from the inner stream. The ASSERT on the count stops the loop before
        // unread bytes of two are added.
        for (int i = 0; i < 200; ++i) {
            uChar two[2];
            got = 0;
            EXPECT_EQ(peek->Read(two, 2, &got), i < 100 ? kS_OK : kS_OK);
            ASSERT_EQ(got, 2u);
            back.insert(back.end(), two, two + 2);
        }
        EXPECT_EQ(back, data);
        peek->Release();
    }
    {
        // An empty stream holds nothing; the next read goes to the inner one.
        MemoryStream inner({});
        IPeekSequentialStream* peek = nullptr;
        ASSERT_EQ(KQTLNewPeekStream(&inner, &peek), kS_OK);
        uChar four[4];
        uInt32 got = 9;
        peek->Peek(four, 4, &got);
        EXPECT_EQ(got, 0u);
        // This code comes from the inner stream, so the peek stream has to pass it on instead of
        // turning an empty result into kS_OK.
        EXPECT_EQ(peek->Read(four, 4, &got), kSFalse);
        EXPECT_EQ(got, 0u);
        // Once nothing is held, a new peek is allowed.
        EXPECT_NE(peek->Peek(four, 4, &got), kKQTLUnexpected);
        peek->Release();
    }
}

// Creates the object by class number, as a caller without KQTLNewPeekStream would, and asks for
// the plain stream interface first.
TEST_F(ParserTest, PeekStreamAnswersThroughTheClassTable) {
    void* p = nullptr;
    ASSERT_EQ(KQComCreateInstance(kKQClassPeekStream, kIIDSequentialStream, &p), kS_OK);
    void* q = nullptr;
    EXPECT_EQ(static_cast<IUnknown*>(p)->QueryInterface(kIIDPeekSequentialStream, &q), kS_OK);
    EXPECT_EQ(q, p); // one interface table for both
    // Two references are held by now, one from the creation and one from QueryInterface, so both
    // pointers are released although they are equal.
    static_cast<IUnknown*>(q)->Release();
    static_cast<IUnknown*>(p)->Release();
}

// ---- Data hopper ----

TEST_F(ParserTest, DataHopperFramesAndGrowsExactly) {
    CDataHopper* h = nullptr;
    ASSERT_EQ(KQTLNewDataHopper(&h), kS_OK);
    EXPECT_EQ(h->Capacity(), 500);
    // Four bytes are never complete, even when they say 4.
    const uChar four[4] = {4, 0, 0, 0};
    uInt32 n = 0;
    EXPECT_EQ(h->Write(four, 4, &n), kS_OK);
    EXPECT_FALSE(h->IsComplete());
    // Drops the four bytes; left in place, they would stand in front of the next value and be read
    // as its length word.
    h->Reset();
    // Ten bytes that start with 10 are; after taking them they are not.
    CZPFlex* ten = new CZPFlex(77);
    const Bytes flat = Flat(ten);
    // 10 is 4 bytes of length word, 2 of type code and 4 of int32. The length word counts itself,
    // which is why a block of 10 bytes starts with 10.
    ASSERT_EQ(flat.size(), 10u);
    h->Write(flat.data(), 10, &n);
    EXPECT_TRUE(h->IsComplete());
    CZPFlex* got = new CZPFlex();
    // The hopper serves as the stream that the value loads from. Load takes exactly the ten bytes,
    // so nothing is left to count as complete afterwards.
    EXPECT_EQ(got->Load(h), kS_OK);
    int32 v = 0;
    got->GetLong(&v);
    EXPECT_EQ(v, 77);
    EXPECT_FALSE(h->IsComplete());
    // Reading more than is unread gives what there is; empty gives 0.
    h->Write("abc", 3, &n);
    uChar buf[16];
    EXPECT_EQ(h->Read(buf, 16, &n), kS_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(h->Read(buf, 16, &n), kS_OK);
    EXPECT_EQ(n, 0u);
    // Three bytes left at the end of the 500: reserving 8192 moves them to
    // the start and grows to exactly 8195.
    h->Reset();
    uChar* room = nullptr;
    ASSERT_EQ(h->Reserve(0, &room), kS_OK);
    Bytes fill(500, 0xAB);
    // Marks the three bytes that will stay unread, so that they can be told from the 0xAB filling
    // once they have been moved.
    fill[497] = 1, fill[498] = 2, fill[499] = 3;
    h->Write(fill.data(), 500, &n);
    Bytes drop(497);
    // Takes offsets 0 to 496 and leaves 497 to 499 unread, with no free room behind them.
    h->Read(drop.data(), 497, &n);
    ASSERT_EQ(h->Capacity(), 500);
    ASSERT_EQ(h->Reserve(8192, &room), kS_OK);
    // 3 unread bytes plus the 8192 asked for: the growth is not rounded up, and the 497 bytes
    // already read are not kept.
    EXPECT_EQ(h->Capacity(), 8195);
    // Shows that the unread bytes came through the move unharmed and are still the next to be
    // read.
    EXPECT_EQ(h->Read(buf, 3, &n), kS_OK);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
    // Reset after growth: 500 bytes, nothing unread.
    h->Reset();
    EXPECT_EQ(h->Capacity(), 500);
    EXPECT_EQ(h->Unread(), 0);
    got->Release();
    ten->Release();
    h->Release();
}

// ---- Flexpacket parser ----

// Values of several kinds, one carrying an attribute, flattened back to back.
struct Packets {
    // The blocks stand one after another with no separator. Only the length word at the head of a
    // block tells where the next one starts.
    Bytes stream;
    std::vector<Bytes> each;
};
// Returns three values: an int32 in 10 bytes, a double in 14, and a string with an attribute.
// Their different sizes put the block borders at uneven offsets.
Packets SomePackets() {
    Packets p;
    // Flattens the value into both members and then releases it, so the caller hands over its
    // reference and must not use the value after add.
    auto add = [&p](CZPFlex* v) {
        p.each.push_back(Flat(v));
        p.stream.insert(p.stream.end(), p.each.back().begin(), p.each.back().end());
        v->Release();
    };
    add(new CZPFlex(-5));
    CZPFlex* d = new CZPFlex();
    d->SetDouble(2.5);
    add(d);
    CZPFlex* s = new CZPFlex();
    CKQStr text("abcdefghij");
    s->SetString(&text);
    CZPFlex* unit = new CZPFlex(3);
    CKQStr name("Unit");
    s->SetAttribute(&name, unit);
    // The test gives up its own reference here; from now on the attribute lives through s alone,
    // until add flattens it.
    unit->Release();
    add(s);
    return p;
}

// Turns the received values back into bytes, so one comparison covers type, content, attributes,
// number and order.
std::vector<Bytes> Delivered(const RecordingClient& c) {
    std::vector<Bytes> out;
    for (CZPFlex* v : c.mValues)
        out.push_back(Flat(v));
    return out;
}

// Both ends of the range count: a cut at 0 makes the first stream empty, and a cut at the full
// size the second. With a cut at 12, the first Read gets the 10-byte value and two bytes of the
// next length word, which the parser must keep until the second Read.
TEST_F(ParserTest, FlexPacketsSplitAtEveryOffsetArriveOnceInOrder) {
    const Packets p = SomePackets();
    for (size_t cut = 0; cut <= p.stream.size(); ++cut) {
        RecordingClient client;
        ITesslineParser* parser = MakeParser(kKQClassFlexPacketParser, &client);
        MemoryStream first(Bytes(p.stream.begin(), p.stream.begin() + long(cut)));
        MemoryStream second(Bytes(p.stream.begin() + long(cut), p.stream.end()));
        // The results of the two Reads are not checked, since the first may well stop inside a
        // value; a stop there must not be reported to the client either.
        parser->Read(&first);
        parser->Read(&second);
        EXPECT_EQ(Delivered(client), p.each) << "cut at " << cut;
        EXPECT_TRUE(client.mReports.empty()) << "cut at " << cut;
        parser->Term();
        parser->Release();
    }
}

TEST_F(ParserTest, FlexPacketReadsDeliverWhatIsComplete) {
    RecordingClient client;
    ITesslineParser* parser = MakeParser(kKQClassFlexPacketParser, &client);
    // Values of 10 and 14 bytes in one read: two deliveries, in order.
    CZPFlex* a = new CZPFlex(1);
    CZPFlex* b = new CZPFlex();
    // A double takes 4 + 2 + 8 = 14 bytes in flat form.
    b->SetDouble(4.0);
    Bytes both = Flat(a);
    const Bytes fb = Flat(b);
    ASSERT_EQ(both.size(), 10u);
    ASSERT_EQ(fb.size(), 14u);
    both.insert(both.end(), fb.begin(), fb.end());
    MemoryStream one(both);
    parser->Read(&one);
    EXPECT_EQ(Delivered(client), (std::vector<Bytes>{Flat(a), fb}));
    // A stream that gives nothing: no delivery.
    MemoryStream empty({});
    parser->Read(&empty);
    EXPECT_EQ(client.mValues.size(), 2u);
    // 20 bytes as 5 + 15 over two Reads: delivered once, after the second.
    CZPFlex* s = new CZPFlex();
    CKQStr text("abcdefghij");
    s->SetString(&text);
    const Bytes fs = Flat(s);
    ASSERT_EQ(fs.size(), 20u);
    // Five bytes hold the whole length word and one byte more. The parser can already know that 20
    // are needed, yet has to wait for the other 15.
    MemoryStream five(Bytes(fs.begin(), fs.begin() + 5));
    MemoryStream fifteen(Bytes(fs.begin() + 5, fs.end()));
    parser->Read(&five);
    // Still the two values from the first read: a value in pieces must not be delivered early.
    EXPECT_EQ(client.mValues.size(), 2u);
    parser->Read(&fifteen);
    ASSERT_EQ(client.mValues.size(), 3u);
    EXPECT_EQ(Flat(client.mValues[2]), fs);
    parser->Term();
    parser->Release();
    a->Release();
    b->Release();
    s->Release();
}

// The length word is the sole guide to the next value, so once it is wrong the parser cannot find
// the next border. It must then give up the read, report once and drop what it holds.
TEST_F(ParserTest, FlexPacketLengthsThatLoseTheFrameEndTheReadWithAnError) {
    KQTLParserLimits limits;
    limits.flexPacket = 4096;
    KQTLSetParserLimits(limits);
    const Bytes good = SomePackets().each[0];
    // Copies the number in the host's byte order, which has to be low byte first to match the flat
    // form.
    auto lengthWord = [](int32 n) {
        Bytes b(4);
        std::memcpy(b.data(), &n, 4);
        return b;
    };
    // Each length breaks one rule. 7 is large enough but odd; 4 is even but shorter than length
    // word and type code together; 4098 is even and just past the limit of 4096, so only the limit
    // can refuse it.
    struct Case {
        const char* name;
        int32 length;
    } cases[] = {{"odd", 7},       {"below six", 4},          {"zero", 0},
                 {"negative", -2}, {"above the limit", 4098}, {"huge", 0x7FFFFFF0}};
    for (const Case& c : cases) {
        RecordingClient client;
        ITesslineParser* parser = MakeParser(kKQClassFlexPacketParser, &client);
        // The broken length, padding, and a good value behind it in the same
        // read: the frame is lost, so nothing of that read is delivered.
        Bytes bytes = lengthWord(c.length);
        bytes.resize(40, 0);
        bytes.insert(bytes.end(), good.begin(), good.end());
        MemoryStream broken(bytes);
        EXPECT_EQ(parser->Read(&broken), kE_FAIL) << c.name;
        EXPECT_TRUE(client.mValues.empty()) << c.name;
        ASSERT_EQ(client.mReports.size(), 1u) << c.name;
        EXPECT_EQ(client.mReports[0].state, kKQTLStateError) << c.name;
        EXPECT_EQ(client.mReports[0].text, "Error parsing data.") << c.name;
        // The hopper starts afresh: the next Read frames again.
        MemoryStream next(good);
        // The same parser is used again on purpose: if any of the 40 broken bytes were still held,
        // they would stand before this value and spoil its frame.
        parser->Read(&next);
        EXPECT_EQ(Delivered(client), std::vector<Bytes>{good}) << c.name;
        parser->Term();
        parser->Release();
    }
}

// The counterpart of the lost frame: here the length word is sound and only the content is bad.
// The parser can step over exactly ten bytes and go on, so the client sees neither an error nor a
// gap.
TEST_F(ParserTest, FlexPacketWithAnIntactFrameButBadContentIsSkipped) {
    RecordingClient client;
    ITesslineParser* parser = MakeParser(kKQClassFlexPacketParser, &client);
    // Ten bytes whose type code no value has, then a good value.
    Bytes bytes = {10, 0, 0, 0, 0xFF, 0x7F, 1, 2, 3, 4};
    const Packets p = SomePackets();
    bytes.insert(bytes.end(), p.stream.begin(), p.stream.end());
    MemoryStream in(bytes);
    parser->Read(&in);
    EXPECT_EQ(Delivered(client), p.each);
    EXPECT_TRUE(client.mReports.empty());
    parser->Term();
    parser->Release();
}

TEST_F(ParserTest, FlexPacketWriteSavesTheValue) {
    // Writing delivers nothing, so no client is needed.
    ITesslineParser* parser = MakeParser(kKQClassFlexPacketParser, nullptr);
    CZPFlex* v = new CZPFlex(42);
    MemoryStream out({});
    EXPECT_EQ(parser->Write(&out, v), kS_OK);
    // The file form adds nothing around the flat block, whose own length word serves as the frame
    // when it is read back.
    EXPECT_EQ(out.Contents(), Flat(v));
    v->Release();
    parser->Release();
}

// ---- Data file ----

Bytes TLDFile(CZPFlex* value) {
    // Builds a data file through the parser's own Write, so the tests that use it damage or
    // shorten a form that Read is known to take.
    ITesslineParser* parser = MakeParser(kKQClassTLDParser, nullptr);
    MemoryStream out({});
    EXPECT_EQ(parser->Write(&out, value), kS_OK);
    parser->Release();
    return out.Contents();
}

CZPFlex* ValueWithAttributes() {
    CZPFlex* v = new CZPFlex();
    const int32 dims[2] = {2, 3};
    const double e[6] = {1, 2, 3, 4, 5, 6.5};
    // Six doubles, 48 bytes, as a 2 by 3 array. The code 0x0402 goes with double elements here and
    // again in ReadTab.
    v->SetArray(0x0402, 2, dims, int32(sizeof e), e, 0, 0);
    CZPFlex* unit = new CZPFlex();
    CKQStr volts("V"), name("Unit"), name2("Gain");
    unit->SetString(&volts);
    v->SetAttribute(&name, unit);
    CZPFlex* gain = new CZPFlex(3);
    v->SetAttribute(&name2, gain);
    unit->Release();
    gain->Release();
    return v;
}

TEST_F(ParserTest, DataFileWrittenIsReadBackWithItsAttributes) {
    CZPFlex* v = ValueWithAttributes();
    const Bytes file = TLDFile(v);
    // Magic, the 50-byte header, then the value.
    ASSERT_EQ(file.size(), 4 + 50 + Flat(v).size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x31, 0x58, 0x4C, 0x46}));
    // Offset 30 lies 26 bytes into the header, behind the 4 bytes of magic. The next test damages
    // this same word.
    EXPECT_EQ(Bytes(file.begin() + 30, file.begin() + 34), (Bytes{0x00, 0x00, 0x0A, 0x0D}));
    RecordingClient client;
    ITesslineParser* parser = MakeParser(kKQClassTLDParser, &client);
    MemoryStream in(file);
    EXPECT_EQ(parser->Read(&in), kS_OK);
    ASSERT_EQ(client.mValues.size(), 1u);
    // Comparing flat forms checks the array and both attributes, Unit and Gain, at once.
    EXPECT_EQ(Flat(client.mValues[0]), Flat(v));
    parser->Release();
    v->Release();
}

// The two kinds of damage give different codes: a wrong magic is kKQTLBadFormat, a wrong header
// kE_FAIL. In both cases the client gets one error report with the same code that Read returns.
TEST_F(ParserTest, DataFileRefusesABadMagicOrHeaderWithAnError) {
    CZPFlex* v = new CZPFlex(9);
    const Bytes file = TLDFile(v);
    // The third header word as a text-mode line-ending conversion leaves it.
    const size_t third = 4 + 4 + 14 + 8;
    ASSERT_EQ(Bytes(file.begin() + long(third), file.begin() + long(third) + 4), (Bytes{0, 0, 0x0A, 0x0D}));
    // third is 30, so the two bytes that change places are at 32 and 33; the rest of the file
    // stays valid.
    Bytes swapped = file;
    swapped[third + 2] = 0x0D;
    swapped[third + 3] = 0x0A;
    Bytes badMagic = file;
    badMagic[0] = 0x32;
    struct Case {
        const char* name;
        Bytes bytes;
        KQResult hr;
    } cases[] = {{"swapped third word", swapped, kE_FAIL}, {"bad magic", badMagic, kKQTLBadFormat}};
    for (const Case& c : cases) {
        RecordingClient client;
        ITesslineParser* parser = MakeParser(kKQClassTLDParser, &client);
        MemoryStream in(c.bytes);
        EXPECT_EQ(parser->Read(&in), c.hr) << c.name;
        EXPECT_TRUE(client.mValues.empty()) << c.name;
        ASSERT_EQ(client.mReports.size(), 1u) << c.name;
        EXPECT_EQ(client.mReports[0].state, kKQTLStateError);
        EXPECT_EQ(client.mReports[0].hr, c.hr);
        parser->Release();
    }
    v->Release();
}

// ---- RIFF/WAVE ----

void PutU32(Bytes& b, uInt32 v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uChar(v >> (8 * i)));
}
void PutU16(Bytes& b, uInt32 v) {
    b.push_back(uChar(v));
    b.push_back(uChar(v >> 8));
}
// The size field counts the body without the pad byte. A body of 1001 bytes gives a size of 1001
// but a chunk of 8 + 1001 + 1 = 1010 bytes, so a reader has to skip the pad byte itself.
Bytes Chunk(const char* id, const Bytes& body) {
    Bytes b(id, id + 4);
    PutU32(b, uInt32(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() & 1) b.push_back(0);
    return b;
}
// Makes the 16-byte PCM format body, with extra zero bytes behind it on request. Byte rate and
// frame size are derived from the rest: 2 channels of 16 bits at 8000 give 32000 bytes a second
// and 4 bytes a frame.
Bytes Fmt(uInt32 tag, uInt32 channels, uInt32 rate, uInt32 bits, size_t extra = 0) {
    Bytes b;
    PutU16(b, tag);
    PutU16(b, channels);
    PutU32(b, rate);
    PutU32(b, rate * channels * bits / 8);
    PutU16(b, channels * bits / 8);
    PutU16(b, bits);
    b.resize(b.size() + extra, 0);
    return b;
}
// The outer size covers the WAVE mark and the chunks, but not the eight bytes of RIFF and the size
// itself.
Bytes Wave(std::initializer_list<Bytes> chunks) {
    Bytes body = {'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    Bytes b = {'R', 'I', 'F', 'F'};
    PutU32(b, uInt32(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A rate of -1 means that no value, or no SampleRate attribute, arrived. Empty dims likewise mean
// that nothing was delivered.
struct RiffResult {
    KQResult hr;
    std::vector<int32> dims;
    Bytes data;
    int32 rate = -1;
    int32 deliveries = 0;
};
// Looks at the first value only; deliveries shows whether there were none or too many.
RiffResult ReadRiff(const Bytes& file) {
    RecordingClient client;
    ITesslineParser* parser = MakeParser(kKQClassRIFFParser, &client);
    MemoryStream in(file);
    RiffResult r;
    r.hr = parser->Read(&in);
    r.deliveries = int32(client.mValues.size());
    if (!client.mValues.empty()) {
        CZPFlex* v = client.mValues[0];
        for (int32 i = 0; i < v->GetNumDims(); ++i)
            r.dims.push_back(v->GetDim(i));
        // Starts as null so that the Release below runs only if the attribute was handed out.
        IFlexData* rate = nullptr;
        CKQStr name("SampleRate");
        if (v->GetAttribute(&name, &rate) == kS_OK) rate->GetLong(&r.rate);
        if (rate) rate->Release();
    }
    parser->Release();
    return r;
}

// Runs sox to make a WAVE file of count samples per channel; empty when sox
// fails.
Bytes SoxWave(const qxtest::TempTargetRoot& root, const char* name, int channels, int bits, int rate, int count) {
    const std::string path = root.Host(name);
    // The s behind the count makes sox take it as samples, not seconds. The encoding depends on
    // the width because WAVE stores 8-bit samples unsigned and 16-bit samples signed.
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "sox -q -r %d -n -b %d -c %d -e %s '%s' synth %ds sine 440 vol 0.5 2>&1", rate, bits,
                  channels, bits == 8 ? "unsigned-integer" : "signed-integer", path.c_str(), count);
    // A missing sox ends here too, since the shell then returns a code other than zero.
    if (std::system(cmd) != 0) return {};
    const std::string text = qxtest::ReadFile(path);
    return Bytes(text.begin(), text.end());
}

// The data bytes of a WAVE file, found by walking its chunks.
Bytes WaveData(const Bytes& file) {
    // Starts behind RIFF, the size and WAVE, 12 bytes in all. This walk is separate from the
    // parser, so the expected samples do not come from the code under test.
    size_t at = 12;
    while (at + 8 <= file.size()) {
        uInt32 size = 0;
        std::memcpy(&size, file.data() + at + 4, 4);
        if (std::memcmp(file.data() + at, "data", 4) == 0)
            return Bytes(file.begin() + long(at + 8), file.begin() + long(at + 8 + size));
        // An odd chunk size is followed by one pad byte that the size does not count.
        at += 8 + size + (size & 1);
    }
    return {};
}

TEST_F(ParserTest, WaveFilesFromSoxBecomeSampleArrays) {
    qxtest::TempTargetRoot root;
    struct Case {
        const char* name;
        int channels, bits, rate, count;
        std::vector<int32> dims;
        int32 code;
    } cases[] = {{"mono16.wav", 1, 16, 8000, 500, {500}, 0x0200}, {"stereo8.wav", 2, 8, 22050, 500, {2, 500}, 0x0101}};
    for (const Case& c : cases) {
        const Bytes file = SoxWave(root, c.name, c.channels, c.bits, c.rate, c.count);
        ASSERT_FALSE(file.empty()) << "sox could not make " << c.name << " (scripts/setup-deps installs it)";
        const Bytes samples = WaveData(file);
        // Both cases come to 1000 bytes: 500 samples of one channel at 2 bytes, or 500 of two
        // channels at 1 byte.
        ASSERT_EQ(samples.size(), 1000u) << c.name;
        RecordingClient client;
        ITesslineParser* parser = MakeParser(kKQClassRIFFParser, &client);
        MemoryStream in(file);
        EXPECT_EQ(parser->Read(&in), kS_OK) << c.name;
        ASSERT_EQ(client.mValues.size(), 1u) << c.name;
        CZPFlex* v = client.mValues[0];
        std::vector<int32> dims;
        for (int32 i = 0; i < v->GetNumDims(); ++i)
            dims.push_back(v->GetDim(i));
        // One channel gives a single dimension. With two, the channel is the first dimension and
        // the frame the second, {2, 500}, which fits the interleaved order of the file.
        EXPECT_EQ(dims, c.dims) << c.name;
        const Bytes flat = Flat(v);
        // The samples end the block, in file order.
        ASSERT_GE(flat.size(), samples.size());
        EXPECT_EQ(Bytes(flat.end() - long(samples.size()), flat.end()), samples) << c.name;
        IFlexData* rate = nullptr;
        CKQStr name("SampleRate");
        ASSERT_EQ(v->GetAttribute(&name, &rate), kS_OK) << c.name;
        int32 r = 0;
        rate->GetLong(&r);
        EXPECT_EQ(r, c.rate) << c.name;
        rate->Release();
        parser->Release();
    }
}

TEST_F(ParserTest, BrokenWaveFilesFailWithoutReadingPastTheirChunks) {
    KQTLParserLimits limits;
    limits.riffData = 4096;
    KQTLSetParserLimits(limits);
    const Bytes pcm(1000, 0x11);
    const Bytes odd(1001, 0x22);
    Bytes shortFmt = Fmt(1, 1, 8000, 16);
    // 14 bytes leave off the last field, the bits per sample, so the parser would have to read
    // past the chunk to find it.
    shortFmt.resize(14);
    // The refused files break one rule each. The data of 1000 bytes stays below the limit of 4096,
    // and even at 257 channels of 8 bits it holds three whole frames, so the size is not what
    // fails there; 4097 bytes are one over. The padded case also has a format chunk of 18 bytes,
    // which must be accepted.
    struct Case {
        const char* name;
        Bytes file;
        KQResult hr;
        std::vector<int32> dims;
    } cases[] = {
        {"data before fmt", Wave({Chunk("data", pcm), Chunk("fmt ", Fmt(1, 1, 8000, 16))}), kKQTLParseFailed, {}},
        {"zero channels", Wave({Chunk("fmt ", Fmt(1, 0, 8000, 16)), Chunk("data", pcm)}), kKQTLParseFailed, {}},
        {"257 channels", Wave({Chunk("fmt ", Fmt(1, 257, 8000, 8)), Chunk("data", pcm)}), kKQTLParseFailed, {}},
        {"fmt of 14 bytes", Wave({Chunk("fmt ", shortFmt), Chunk("data", pcm)}), kKQTLParseFailed, {}},
        {"not PCM", Wave({Chunk("fmt ", Fmt(3, 1, 8000, 16)), Chunk("data", pcm)}), kKQTLParseFailed, {}},
        {"24 bits", Wave({Chunk("fmt ", Fmt(1, 1, 8000, 24)), Chunk("data", pcm)}), kKQTLParseFailed, {}},
        {"data above the limit",
         Wave({Chunk("fmt ", Fmt(1, 1, 8000, 8)), Chunk("data", Bytes(4097, 1))}),
         kKQTLParseFailed,
         {}},
        {"short header", Bytes{'R', 'I', 'F', 'F', 4, 0}, kKQTLParseFailed, {}},
        // Whole frames only: 1001 bytes of stereo 16-bit are 250 frames.
        {"partial frame", Wave({Chunk("fmt ", Fmt(1, 2, 8000, 16)), Chunk("data", odd)}), kS_OK, {2, 250}},
        // An odd chunk before the format is followed by its pad byte.
        {"odd chunk padded",
         Wave({Chunk("LIST", Bytes(3, 'x')), Chunk("fmt ", Fmt(1, 1, 8000, 8, 2)), Chunk("data", pcm)}),
         kS_OK,
         {1000}},
    };
    for (const Case& c : cases) {
        const RiffResult r = ReadRiff(c.file);
        EXPECT_EQ(r.hr, c.hr) << c.name;
        EXPECT_EQ(r.dims, c.dims) << c.name;
        // A refused file must leave the client with no value at all, not with a partial one.
        EXPECT_EQ(r.deliveries, c.hr == kS_OK ? 1 : 0) << c.name;
    }
    // A truncated data chunk: the size claims more than the file holds.
    Bytes cut = Wave({Chunk("fmt ", Fmt(1, 1, 8000, 8)), Chunk("data", pcm)});
    // Takes 10 bytes off the end, so the data chunk claims 1000 and has 990. The parser must
    // refuse it rather than deliver a shorter array.
    cut.resize(cut.size() - 10);
    EXPECT_EQ(ReadRiff(cut).hr, kKQTLParseFailed);
}

// ---- Link files ----

TEST_F(ParserTest, LinkFilesForwardToTheirURL) {
    // The good cases show what is ignored: the case of section and key, blanks and tabs around
    // both key and URL, and empty lines. A line may end in CRLF or LF, and the last one needs no
    // ending.
    struct Case {
        const char* name;
        std::string text;
        KQResult hr;
        std::string url;
    } cases[] = {
        {"capitals and spaces", "[InternetShortcut]\r\nURL =  tltp://host/item\r\n", kS_OK, "tltp://host/item"},
        {"tabs, lower case, LF", "[internetshortcut]\n\t url\t=\ttltp://h/a.b\n", kS_OK, "tltp://h/a.b"},
        {"blank lines between", "\r\n[InternetShortcut]\r\n\r\n\r\nUrl=file:c:\\x.tld", kS_OK, "file:c:\\x.tld"},
        {"no equals sign", "[InternetShortcut]\r\nURL tltp://h/i\r\n", kE_FAIL, ""},
        {"another section", "[Other]\r\nURL=tltp://h/i\r\n", kE_FAIL, ""},
        {"one line", "[InternetShortcut]\r\n", kE_FAIL, ""},
    };
    for (const Case& c : cases) {
        RecordingClient client;
        ITesslineParser* parser = MakeParser(kKQClassLinkParser, &client);
        MemoryStream in(ToBytes(c.text));
        EXPECT_EQ(parser->Read(&in), c.hr) << c.name;
        // Must be an ASSERT, as the lines below use the first value without asking whether there
        // is one.
        ASSERT_EQ(client.mValues.size(), c.hr == kS_OK ? 1u : 0u) << c.name;
        if (c.hr == kS_OK) {
            CKQStr url;
            client.mValues[0]->GetString(&url);
            EXPECT_EQ(url.Str(), c.url) << c.name;
            // This attribute tells the value apart from ordinary text: its string is an address to
            // go on to, not the content itself.
            CKQStr forward("_ForwardURL");
            EXPECT_EQ(client.mValues[0]->FindAttribute(&forward), kS_OK) << c.name;
        }
        parser->Release();
    }
}

// ---- Raw text ----

TEST_F(ParserTest, RawTextReadsUpToItsDelimiter) {
    RecordingClient client;
    ITesslineParser* parser = MakeParser(kKQClassRawTextParser, &client);
    CKQStr semicolon(";");
    parser->SetDelimiter(&semicolon);
    MemoryStream in(ToBytes("12;34"));
    parser->Read(&in);
    // The second Read continues in the same stream right behind the semicolon, which the first
    // Read consumed without putting it in the text. The end of the stream closes the second text,
    // 34.
    parser->Read(&in);
    ASSERT_EQ(client.mValues.size(), 2u);
    CKQStr a, b;
    client.mValues[0]->GetString(&a);
    client.mValues[1]->GetString(&b);
    EXPECT_EQ(a.Str(), "12");
    EXPECT_EQ(b.Str(), "34");
    // Writing puts the text alone.
    MemoryStream out({});
    CZPFlex* v = new CZPFlex();
    CKQStr text("hello");
    v->SetString(&text);
    EXPECT_EQ(parser->Write(&out, v), kS_OK);
    // Neither the delimiter set above nor a length word is written.
    EXPECT_EQ(out.Contents(), ToBytes("hello"));
    v->Release();
    parser->Release();
}

// The limit is inclusive: 64 bytes pass and 65 fail. It is set before the parser is made, so the
// test does not depend on when the parser looks it up.
TEST_F(ParserTest, RawTextStopsAtItsLimit) {
    KQTLParserLimits limits;
    limits.rawText = 64;
    KQTLSetParserLimits(limits);
    RecordingClient client;
    ITesslineParser* parser = MakeParser(kKQClassRawTextParser, &client);
    MemoryStream exact(Bytes(64, 'a'));
    // No delimiter turns up before the stream ends, so the result is kSFalse, yet the text is
    // delivered all the same.
    EXPECT_EQ(parser->Read(&exact), kSFalse);
    ASSERT_EQ(client.mValues.size(), 1u);
    MemoryStream over(Bytes(65, 'a'));
    EXPECT_EQ(parser->Read(&over), kKQTLParseFailed);
    // Still the one value from before: text over the limit is refused whole, not cut to 64 bytes.
    EXPECT_EQ(client.mValues.size(), 1u);
    parser->Release();
}

// ---- Tab text ----

struct TabResult {
    KQResult hr;
    std::vector<int32> dims;
    std::vector<double> numbers;
};
TabResult ReadTab(const std::string& text) {
    RecordingClient client;
    ITesslineParser* parser = MakeParser(kKQClassTabTextParser, &client);
    MemoryStream in(ToBytes(text), 7); // small pieces: reads are joined
    TabResult r;
    r.hr = parser->Read(&in);
    if (!client.mValues.empty()) {
        CZPFlex* v = client.mValues[0];
        for (int32 i = 0; i < v->GetNumDims(); ++i)
            r.dims.push_back(v->GetDim(i));
        // Makes room for as many doubles as the table has elements, 8 bytes each, before
        // GetArrayData fills it.
        r.numbers.resize(size_t(v->GetNumElements()));
        v->GetArrayData(0x0402, int32(r.numbers.size() * 8), r.numbers.data(), 0, 0);
    }
    parser->Release();
    return r;
}

TEST_F(ParserTest, TabTextBecomesATableOfNumbers) {
    // Dims are columns, then lines, and the numbers run along each line. The first line sets the
    // columns: "1 2" above "3" is {2, 2} with 1, 2, 3, 0, the missing field becoming 0, as does
    // one that is no number. A pair of CR and LF in either order is one break, and a CR alone is a
    // break too. Reading a number stops at the first character that does not fit, so "1,5" gives
    // 1.
    struct Case {
        const char* name;
        std::string text;
        KQResult hr;
        std::vector<int32> dims;
        std::vector<double> numbers;
    } cases[] = {
        {"two lines", "1\t2\n3\n", kS_OK, {2, 2}, {1, 2, 3, 0}},
        {"CRLF and LFCR breaks", "1\t2\r\n3\t4\n\r5\r", kS_OK, {2, 3}, {1, 2, 3, 4, 5, 0}},
        {"last line without a break is dropped", "1\n2\n3", kS_OK, {1, 2}, {1, 2}},
        {"extra fields ignored", "1\n2\t9\t9\n", kS_OK, {1, 2}, {1, 2}},
        {"exponents and signs, no locale", "1.5e3\t-2.25\n+0.5\tx\n", kS_OK, {2, 2}, {1500, -2.25, 0.5, 0}},
        {"comma is not a decimal point", "1,5\n", kS_OK, {1, 1}, {1}},
        {"no line", "1\t2", kKQTLParseFailed, {}, {}},
        {"empty", "", kKQTLParseFailed, {}, {}},
        {"line over 1024", std::string(1025, '1') + "\n", kKQTLParseFailed, {}, {}},
    };
    for (const Case& c : cases) {
        const TabResult r = ReadTab(c.text);
        EXPECT_EQ(r.hr, c.hr) << c.name;
        EXPECT_EQ(r.dims, c.dims) << c.name;
        EXPECT_EQ(r.numbers, c.numbers) << c.name;
    }
}

TEST_F(ParserTest, TabTextStopsAtItsLimit) {
    KQTLParserLimits limits;
    limits.tabText = 1000;
    KQTLSetParserLimits(limits);
    // 999 empty lines are 999 bytes and, at one column each, 999 numbers, so both stay within
    // 1000. The next call has 1001 bytes.
    EXPECT_EQ(ReadTab(std::string(999, '\n')).hr, kS_OK);
    EXPECT_EQ(ReadTab(std::string(1001, '\n')).hr, kKQTLParseFailed);
    // 100 columns on 20 lines are more numbers than the limit allows.
    std::string wide(99, '\t');
    // 99 tabs separate 100 fields. The whole text has only 99 + 1 + 19 = 119 bytes, so its length
    // passes; the table would need 100 * 20 = 2000 numbers, and that is what must be refused.
    std::string text = wide + "\n";
    for (int i = 0; i < 19; ++i)
        text += "\n";
    EXPECT_EQ(ReadTab(text).hr, kKQTLParseFailed);
}

// ---- Truncations and mutations ----

// Feeds input to a fresh parser of the class: whatever the bytes, the
// parser answers (sanitizers watch for anything else).
void Feed(uInt32 index, const Bytes& input) {
    RecordingClient client;
    ITesslineParser* parser = MakeParser(index, &client);
    MemoryStream in(input);
    const KQResult hr = parser->Read(&in);
    // A parser that reads one whole file must not deliver a value and then fail. The flexpacket
    // parser is left out because it delivers value by value, and good ones may come before the
    // broken length.
    if (KQFailed(hr) && index != kKQClassFlexPacketParser) {
        EXPECT_TRUE(client.mValues.empty());
    }
    parser->Release();
}

TEST_F(ParserTest, EveryTruncationAndBoundedMutationsAreAnswered) {
    KQTLParserLimits limits;
    // A limit of 1 MiB is far above the seeds, so they still parse, while a changed length such as
    // 0x7FFFFFFF is over it.
    limits.flexPacket = 1 << 20;
    limits.riffData = 1 << 20;
    KQTLSetParserLimits(limits);
    CZPFlex* v = ValueWithAttributes();
    const Bytes tld = TLDFile(v);
    v->Release();
    const Bytes riff =
        Wave({Chunk("LIST", Bytes(5, 'y')), Chunk("fmt ", Fmt(1, 2, 8000, 16)), Chunk("data", Bytes(64, 3))});
    const Bytes flex = SomePackets().stream;
    // Holds a reference to the bytes, not a copy, so tld, riff and flex have to outlive the seeds.
    struct Seed {
        uInt32 index;
        const Bytes& bytes;
    } seeds[] = {{kKQClassTLDParser, tld}, {kKQClassRIFFParser, riff}, {kKQClassFlexPacketParser, flex}};
    // Feeds each proper beginning of a seed, from no bytes at all up to all but the last one.
    for (const Seed& s : seeds)
        for (size_t n = 0; n < s.bytes.size(); ++n)
            Feed(s.index, Bytes(s.bytes.begin(), s.bytes.begin() + long(n)));
    // A fixed seed, with the generator's numbers used directly, gives the same 1500 inputs on each
    // run, so a failure can be repeated. A changed order of the rng calls would change the inputs.
    std::mt19937 rng(81);
    // Values that strain length and count checks: as signed numbers the second is -1 and the third
    // the largest int32, and 0x40000000 times 4 wraps to 0 in 32 bits. As flexpacket lengths, 7 is
    // odd and 5 is below six.
    const uInt32 specials[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x40000000, 7, 5};
    for (int i = 0; i < 1500; ++i) {
        const Seed& s = seeds[size_t(i) % 3];
        // Edits a copy, so that changes do not pile up from round to round; each seed gets 500 of
        // the rounds.
        Bytes b = s.bytes;
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % b.size();
            // A word is written only where four bytes fit; near the end the edit falls back to a
            // single byte. The offset need not be aligned, hence memcpy.
            if (rng() % 2 && at + 4 <= b.size()) {
                const uInt32 w = specials[rng() % 6];
                std::memcpy(b.data() + at, &w, 4);
            } else {
                b[at] = uChar(rng());
            }
        }
        Feed(s.index, b);
    }
}

} // namespace
