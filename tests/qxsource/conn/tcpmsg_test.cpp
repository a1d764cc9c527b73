// The TCP VI Server's wire format against hand-written golden vectors: the
// message table, headers, the two-pass writer and the payload reader, with
// truncations, hostile counts and a bounded mutation loop over every golden
// request.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "qxapi/memory.h"
#include "qxsource/app/serverseams.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/tdstandard.h"
#include "tests/qxsource/server/tcpgolden.h"
#include "tests/support/seam_scope.h"
#include "tests/support/test_path.h"

namespace {

using tsgolden::Bytes;

// Each test starts with the memory manager ready and the type seams installed, since the readers
// below look up property and parameter types through them. TearDown takes the seams out again, so
// no test inherits them from the one before.
class TSWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // working memory manager. TearDown still runs in that case.
        ASSERT_EQ(MemInit(), kMgErrNone);
        AppInstallTSTypeSeams();
    }
    void TearDown() override { AppRemoveTSTypeSeams(); }
};

// Builds with body and answers the bytes (empty when the build failed).
template <typename P, typename Body> Bytes Build(P* p, Body body, MgErr* errOut = nullptr) {
    // The builder runs body more than once, first to measure and then to write, so body must put
    // the same data on each run. A counter or other side effect inside it changes the outcome,
    // which PassesThatDifferAreRefused uses on purpose.
    const MgErr err = TSBuildPacket(p, body);
    if (errOut) *errOut = err;
    if (err) return {};
    // The released pointer carries no length of its own, so the size is taken while the packet
    // still holds the buffer. After ReleasePacket the buffer belongs to this function, which
    // copies it and disposes of it.
    const int32 n = p->GetSize();
    UPtr b = p->ReleasePacket();
    if (!b) return {};
    Bytes out(b, b + n);
    DSDisposePtr(b);
    return out;
}

// A payload (the bytes after the header) in a modifiable copy.
Bytes Payload(const Bytes& msg) {
    // The message must hold at least a full header; with fewer bytes the start iterator would pass
    // the end.
    return Bytes(msg.begin() + kTSHeaderSize, msg.end());
}

// A descriptor in native form from its standard bytes.
std::vector<uChar> NativeTD(const Bytes& standard) {
    std::vector<uChar> td(standard.begin(), standard.end());
    // The conversion works in place, which is why the standard bytes are copied first. This is an
    // EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(TDStandardize(TDAt(td.data()), 0), kMgErrNone);
    return td;
}

TEST_F(TSWireTest, MessageTableAndHeaders) {
    for (const tsgolden::MessageRow& row : tsgolden::kMessages) {
        EXPECT_STREQ(TSMessageTable[row.code].name, row.name);
        EXPECT_EQ(TSMessageTable[row.code].reply, row.reply) << row.name;
        EXPECT_EQ(TSMessageTable[row.code].flags, row.flags) << row.name;
        EXPECT_EQ(TSReplyCode(row.code), row.reply);
        // The golden header has error 0, length 0 and an ID made from the code: code 5, for
        // example, carries 0xC0DE0005. A mixed-up ID and code would therefore show.
        const Bytes golden = tsgolden::HeaderOnly(uint8_t(row.code));
        const TSMsgHeader h = TSHeaderFromWire(golden.data());
        EXPECT_EQ(h.error, 0);
        EXPECT_EQ(h.code, row.code);
        // Compared as unsigned because 0xC0DE0000 is above the largest int32, so the signed ID is
        // negative here.
        EXPECT_EQ(uInt32(h.uniqueID), 0xC0DE0000u + uInt32(row.code));
        EXPECT_EQ(h.length, 0);
        TCPServerPacket p;
        // Closes the round trip: the ID decoded above goes back into a new header, and the bytes
        // must equal those it was read from.
        EXPECT_EQ(Build(&p, [&](TCPServerPacket& w) { TSPutHeader(&w, 0, row.code, int32(h.uniqueID)); }), golden);
    }
    // Codes on either side of the table must give the fallback answers instead of indexing the
    // table.
    for (int32 code : {-1, 40, 0x7FFFFFFF}) {
        EXPECT_STREQ(TSMessageName(code), "unknown");
        EXPECT_EQ(TSReplyCode(code), -1);
    }
    // Negative words survive the conversion.
    uChar b[16];
    // The words are error, code, ID and length, four int32s in 16 bytes. Code 40 has no name in
    // the table, yet it passes through unchanged: the conversion does not check values, so callers
    // must.
    TSHeaderToWire({-1, 40, int32(0x80000000), -5}, b);
    const TSMsgHeader h = TSHeaderFromWire(b);
    EXPECT_EQ(h.error, -1);
    EXPECT_EQ(h.code, 40);
    EXPECT_EQ(h.length, -5);
}

TEST_F(TSWireTest, ControlRepliesMatchGolden) {
    struct Case {
        int32 err, code, uid;
        const char* text; // null: no payload
        const Bytes& golden;
    } cases[] = {
        {0, kTSServerSaysHeaveno, 6, nullptr, tsgolden::kGreetingReply},
        {1037, kTSServerSaysHeaveno, 6, "Invalid protocol version", tsgolden::kBadVersionReply},
        {1091, kTSUnrecognizedMsgReturn, 0x77, "TCPServer: Unrecognized message", tsgolden::kUnrecognizedReply77},
        {0, kTSPingReturn, 0x1234, nullptr, tsgolden::kPingReply1234},
        {0, kTSServerBye, 0, nullptr, tsgolden::kServerBye},
        {53, kTSCreateNewVIReturn, 9, nullptr, tsgolden::kNewVIRefused9},
    };
    for (const Case& c : cases) {
        uChar text[256] = {0};
        if (c.text) {
            // Builds a Pascal string: the length goes in byte 0 and the characters follow with no
            // terminator. "Invalid protocol version" gives 24 and then 24 characters. The length
            // must fit in one byte, so a case text may have at most 255 characters.
            text[0] = uChar(std::strlen(c.text));
            std::memcpy(text + 1, c.text, text[0]);
        }
        TCPServerPacket p;
        const Bytes out = Build(&p, [&](TCPServerPacket& w) {
            TSPutHeader(&w, c.err, c.code, c.uid);
            // A case without text writes the header alone. Putting an empty string instead would
            // still add its length byte and no longer match the golden reply.
            if (c.text) w.PutPStr(text);
        });
        EXPECT_EQ(out, c.golden) << TSMessageName(c.code);
    }
}

TEST_F(TSWireTest, BuiltinTypesAndPathInStandardForm) {
    TCPServerPacket p;
    qxtest::TestPath path("C:\\x.vi");
    const Bytes out = Build(&p, [&](TCPServerPacket& w) {
        w.PutTD(BuiltinTD(kBTDPath));
        w.PutPath(path);
    });
    // The expected bytes are the two vectors joined directly, so any padding between the
    // descriptor and the path value would fail the test.
    Bytes golden = tsgolden::kTDPath;
    golden.insert(golden.end(), tsgolden::kPathCxvi.begin(), tsgolden::kPathCxvi.end());
    EXPECT_EQ(out, golden);
}

TEST_F(TSWireTest, PropertyVectorReadsAndRepliesGolden) {
    Bytes payload = Payload(tsgolden::kVIPropertyRequest);
    // The reader works on these bytes in place, so payload has to outlive it.
    TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
    // The caller reads the words around the vector itself: one before it, and for property
    // requests a flags word after it. TSReadParamVector must therefore stop exactly at the end of
    // its last entry.
    EXPECT_EQ(r.ReadLong(), 0x12345678);
    TSVectorForm form;
    form.classId = 2;
    TSParamVector v;
    ASSERT_EQ(TSReadParamVector(&r, form, &v), kMgErrNone);
    EXPECT_EQ(r.ReadLong(), 0); // flags
    // Offset equal to size proves that the whole payload was consumed, with no stray bytes left
    // over.
    EXPECT_EQ(r.Offset(), r.Size());
    ASSERT_EQ(v.count, 2);
    EXPECT_EQ(v.entries[0].flags, 0x1u);
    EXPECT_EQ(v.entries[0].id, 16);
    EXPECT_EQ(v.entries[0].data, nullptr); // no type sent, none known
    EXPECT_EQ(v.entries[1].flags, 0x2u);
    // This entry names its property by a path of IDs, so id holds the address of a counted array
    // instead of a number. The first element is the count: {2, 5, 6} means two IDs, 5 and 6. Code
    // that uses id must tell the two forms apart before it dereferences.
    const int32* ids = reinterpret_cast<const int32*>(intptr_t(v.entries[1].id));
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(ids[1], 5);
    EXPECT_EQ(ids[2], 6);
    ASSERT_NE(v.entries[1].data, nullptr);
    // The data buffer holds a path handle, and got copies only the handle. The path still belongs
    // to the vector, so it is not disposed of here and must not be used after v.Dispose().
    Path got = *static_cast<Path*>(v.entries[1].data);
    std::string text;
    EXPECT_TRUE(qxtest::GetPathText(got, &text));
    EXPECT_EQ(text, "C:\\x.vi");

    // The reply: property 16 read as an int32 7 (the type the server knows).
    std::vector<uChar> i32 = NativeTD(tsgolden::kTDI32);
    int32 seven = 7;
    // Entry 0 is about to point at locals of this test, so its original state is kept for the
    // restore before Dispose.
    QXAttrEntry e0 = v.entries[0];
    v.entries[0].td = i32.data();
    v.entries[0].data = &seven;
    TCPServerParamPacket p;
    const Bytes out = Build(&p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, kTSVIAttrVectorReturn, 0x31);
        // The vector writer needs the param packet type, while the lambda receives only its base
        // class. Both p and w are the same object, so the header and the entries land in one
        // packet in order.
        TSPutParamVectorReply(&p, v, 0, 0);
    });
    EXPECT_EQ(out, tsgolden::kVIPropertyReply);
    // Must come before Dispose, which would otherwise find the addresses of seven and i32 in the
    // entry, memory the vector does not own.
    v.entries[0] = e0;
    v.Dispose();
}

TEST_F(TSWireTest, MethodVectorReadsAndRepliesGolden) {
    Bytes payload = Payload(tsgolden::kVIMethodRequest);
    TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
    EXPECT_EQ(r.ReadLong(), 0x101);
    // A method request has two words before its vector, the second being the method ID. It must be
    // read first because the form passes it to the vector reader.
    const int32 method = r.ReadLong();
    EXPECT_EQ(method, 1003);
    TSVectorForm form;
    form.property = false;
    form.classId = 2;
    form.methodId = method;
    TSParamVector v;
    ASSERT_EQ(TSReadParamVector(&r, form, &v), kMgErrNone);
    // Unlike the property requests, this one has no flags word after the vector.
    EXPECT_EQ(r.Offset(), r.Size());
    ASSERT_EQ(v.count, 2);
    ASSERT_NE(v.entries[0].data, nullptr);
    EXPECT_EQ(*static_cast<uChar*>(v.entries[0].data), 1);
    EXPECT_EQ(*static_cast<uChar*>(v.entries[1].data), 0);
    TCPServerParamPacket p;
    const Bytes out = Build(&p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, kTSVIDoMethodReturn, 0x41);
        // The vector goes back just as it was read, so the reply carries the request's own values.
        TSPutParamVectorReply(&p, v, 0, 0);
    });
    EXPECT_EQ(out, tsgolden::kVIMethodReply);
    v.Dispose();
}

// Code 37 answers with the same two words per entry as its request (flags,
// property flags).
TEST_F(TSWireTest, PlugInPropertyReplyCarriesBothWords) {
    Bytes payload = Payload(tsgolden::kPlugInPropertyRequest);
    TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
    EXPECT_EQ(r.ReadLong(), 0x301);
    TSVectorForm form;
    form.plugIn = true;
    // Plug-in requests carry the class ID in the payload, between the first word and the vector.
    // Reading it here both fills the form and moves the reader to the vector's count.
    form.classId = r.ReadLong();
    TSParamVector v;
    ASSERT_EQ(TSReadParamVector(&r, form, &v), kMgErrNone);
    EXPECT_EQ(r.ReadLong(), 0);
    EXPECT_EQ(r.Offset(), r.Size());
    ASSERT_EQ(v.count, 1);
    EXPECT_EQ(v.entries[0].flags, 5u);
    EXPECT_EQ(v.entries[0].propFlags, 1u);
    EXPECT_EQ(v.entries[0].id, 0x20);
    // The reader has already supplied a buffer for this entry. The test puts 42 in it as the
    // property's value, and the reply below must carry that number.
    ASSERT_NE(v.entries[0].data, nullptr);
    *static_cast<int32*>(v.entries[0].data) = 42;
    TCPServerParamPacket p;
    const Bytes out = Build(&p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, kTSObjAttrVectorReturnForPlugInObject, 0x61);
        TSPutParamVectorReply(&p, v, 0, 0);
    });
    EXPECT_EQ(out, tsgolden::kPlugInPropertyReply);
    v.Dispose();
}

// Expected counts: a method vector may leave off its optional parameters.
TEST_F(TSWireTest, VectorCountsAgainstTheExpectedCount) {
    // The golden request sends two entries. Expecting 3 with a shortfall of 1 is accepted, and the
    // count becomes 3, so the entry left off still has a place in the vector. Expecting 3 with no
    // shortfall, or only 1, is an argument error that leaves the count at 0. An expected count of
    // -1 turns the check off and keeps the 2 that were sent.
    struct Case {
        int32 expected, shortfall;
        MgErr err;
        int32 count;
    } cases[] = {
        {2, 0, kMgErrNone, 2}, {3, 1, kMgErrNone, 3},  {3, 0, kMgErrArg, 0},
        {1, 0, kMgErrArg, 0},  {-1, 0, kMgErrNone, 2},
    };
    for (const Case& c : cases) {
        Bytes payload = Payload(tsgolden::kVIMethodRequest);
        TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
        // Passes the two leading words, 4 bytes each, that a method request has before its vector.
        r.Skip(8);
        TSVectorForm form;
        form.property = false;
        form.expected = c.expected;
        form.shortfall = c.shortfall;
        TSParamVector v;
        EXPECT_EQ(TSReadParamVector(&r, form, &v), c.err) << c.expected << "/" << c.shortfall;
        EXPECT_EQ(v.count, c.count);
        v.Dispose();
    }
}

TEST_F(TSWireTest, TypeMismatchIs42AndEnumsOrAnyTypePass) {
    // Static so that the lambda below can use it without a capture; a lambda that captures cannot
    // become a plain function pointer.
    static std::vector<uChar> i32 = NativeTD(tsgolden::kTDI32);
    // Starts from the seams in force and replaces one function, so the other lookups keep working.
    // The copy is declared before the scope that is given its address, and so is destroyed after
    // it.
    TSTypeSeams types = gTSTypeSeams.Now();
    types.methodParamTD = [](int32, int32, int32) -> const TD* { return TDAt(i32.data()); };
    qxtest::SeamScope scope(gTSTypeSeams, &types);
    Bytes payload = Payload(tsgolden::kVIMethodRequest);
    TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
    r.Skip(8);
    TSVectorForm form;
    form.property = false;
    TSParamVector v;
    EXPECT_EQ(TSReadParamVector(&r, form, &v), kMgErrGeneric); // Boolean sent, int32 expected
    EXPECT_EQ(v.count, 0);
}

// By default a VI property's value must carry the property's own type; the
// connector-pane record (565), which no type describes, is never taken.
TEST_F(TSWireTest, VIPropertiesTakeOnlyTheirOwnTypes) {
    const Bytes kString = {0x00, 0x08, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        int32 id;
        Bytes td; // empty: no type sent
        MgErr err;
    } cases[] = {
        {500, kString, kMgErrNone},
        {500, tsgolden::kTDI32, kMgErrGeneric},
        {504, tsgolden::kTDI32, kMgErrNone},
        {534, tsgolden::kTDBoolean, kMgErrNone},
        {534, kString, kMgErrGeneric},
        {565, kString, kMgErrGeneric},
        {565, tsgolden::kTDI32, kMgErrGeneric},
        {565, {}, kMgErrGeneric},
        {500, {}, kMgErrNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // One entry with flags 1. The loop below appends the ID and the descriptor size as
        // big-endian words: 500 is 0x1F4 and becomes 00 00 01 F4. A size of 0 means that no
        // descriptor follows.
        Bytes payload = {0, 0, 0, 1, 0, 0, 0, 1};
        for (int32 v : {c.id, int32(c.td.size())})
            payload.insert(payload.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        payload.insert(payload.end(), c.td.begin(), c.td.end());
        TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
        TSVectorForm form;
        form.classId = 2;
        TSParamVector v;
        EXPECT_EQ(TSReadParamVector(&r, form, &v), c.err);
        if (!c.err) {
            ASSERT_EQ(v.count, 1);
            // This holds for the row that sends no descriptor too: for 500 the reader falls back
            // on the property's own type and still provides a buffer.
            EXPECT_NE(v.entries[0].td, nullptr);
            EXPECT_NE(v.entries[0].data, nullptr);
        }
        v.Dispose();
    }
}

// Set entries of a property no type is known for carry a type the client
// chose (here raw blocks): their buffers stay within the form's budget, in
// all; past it the vector is refused with 2. Known types do not count.
TEST_F(TSWireTest, BuffersOfClientChosenTypesStayWithinTheBudget) {
    auto block = [](int32 bytes) {
        return Bytes{0x00,          0x08, 0x00, 0x60, uint8_t(bytes >> 24), uint8_t(bytes >> 16), uint8_t(bytes >> 8),
                     uint8_t(bytes)};
    };
    // The budget covers the sum over the vector, not each entry. Two blocks of 4096 need 8192, so
    // 8192 passes and 8191 fails at the second block. Two int32 values pass at 32 and fail at 31,
    // so each is charged 16 bytes although its value takes 4.
    struct Case {
        const char* what;
        int32 budget;
        std::vector<Bytes> tds; // one set entry each, on an unknown property
        MgErr err;
    } cases[] = {
        {"no bound", -1, {block(4096), block(4096)}, kMgErrNone},
        {"within", 8192, {block(4096), block(4096)}, kMgErrNone},
        {"one past", 8191, {block(4096), block(4096)}, kMgErrMemFull},
        {"a single block too large", 1000, {block(64 << 20)}, kMgErrMemFull},
        {"small values take their minimum", 32, {tsgolden::kTDI32, tsgolden::kTDI32}, kMgErrNone},
        {"and count it", 31, {tsgolden::kTDI32, tsgolden::kTDI32}, kMgErrMemFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes payload;
        auto put = [&](int32 v) {
            payload.insert(payload.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        };
        put(int32(c.tds.size()));
        for (const Bytes& td : c.tds) {
            put(0);          // set
            put(0x7FFF0001); // a property of no known type
            // No value bytes follow the descriptor, so the result depends on the buffer sizes the
            // descriptors ask for, not on data in the payload.
            put(int32(td.size()));
            payload.insert(payload.end(), td.begin(), td.end());
        }
        TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
        TSVectorForm form;
        form.valueBudget = c.budget;
        TSParamVector v;
        EXPECT_EQ(TSReadParamVector(&r, form, &v), c.err);
        if (!c.err) {
            EXPECT_EQ(v.count, int32(c.tds.size()));
        }
        v.Dispose();
    }
    // A property of a known type takes its own buffer whatever the budget.
    Bytes payload = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x01, 0xF8, 0, 0, 0, 4};
    payload.insert(payload.end(), tsgolden::kTDI32.begin(), tsgolden::kTDI32.end());
    TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
    TSVectorForm form;
    form.classId = 2;
    // Zero is a real bound, unlike -1, and would refuse any buffer that counts. The entry is
    // property 504 (0x01F8) with an int32, a pair the server knows for class 2, so nothing is
    // charged.
    form.valueBudget = 0;
    TSParamVector v;
    EXPECT_EQ(TSReadParamVector(&r, form, &v), kMgErrNone);
    v.Dispose();
}

TEST_F(TSWireTest, OpenRequestsByNameAndPath) {
    {
        Bytes payload = Payload(tsgolden::kOpenByName);
        TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
        TSOpenVIRequest o;
        ASSERT_EQ(TSReadOpenVIRequest(&r, &o), kMgErrNone);
        // The reader masks the options word, so a remote client cannot claim to be a local caller
        // by setting that bit.
        EXPECT_EQ(o.options, 0x1Fu); // the local-caller bit never survives
        // The name is a Pascal string, so its length comes from byte 0 and its text starts at byte
        // 1.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(o.name + 1), o.name[0]), "Add.vi");
        EXPECT_EQ(o.path, nullptr);
        EXPECT_EQ(o.typeTD, nullptr);
        EXPECT_EQ(o.password[0], 0);
        EXPECT_EQ(r.Offset(), r.Size());
        // The request owns what the reader allocated for it, so each successful read is paired
        // with a Dispose.
        o.Dispose();
    }
    {
        Bytes payload = Payload(tsgolden::kOpenByPath);
        TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
        TSOpenVIRequest o;
        ASSERT_EQ(TSReadOpenVIRequest(&r, &o), kMgErrNone);
        EXPECT_EQ(o.options, 0u);
        std::string text;
        EXPECT_TRUE(qxtest::GetPathText(o.path, &text));
        EXPECT_EQ(text, "C:\\x.vi");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(o.password + 1), o.password[0]), "abc");
        EXPECT_EQ(r.Offset(), r.Size());
        o.Dispose();
    }
}

TEST_F(TSWireTest, CallInputsAndOutputsGolden) {
    const Bytes fn = tsgolden::kCallPaneNative;
    const TD* pane = TDAt(fn.data());
    ASSERT_EQ(TSTerminalCount(pane), 3);
    double x = 0, y = 0;
    int32 n = 0;
    // One slot per terminal, in pane order. The reader writes through these untyped pointers, so
    // each must point at storage of the terminal's own type: double, int32, double.
    void* slots[3] = {&x, &n, &y};
    // Filled with 9, a value the reader does not produce here, so the checks below prove that it
    // sets each of the three elements.
    int32 wanted[3] = {9, 9, 9};
    Bytes payload = Payload(tsgolden::kCallRequest);
    TCPPacketInflateHelper r(payload.data(), int32(payload.size()));
    EXPECT_EQ(r.ReadLong(), 0x201);
    ASSERT_EQ(TSReadCallInputs(&r, pane, slots, wanted), kMgErrNone);
    EXPECT_EQ(r.Offset(), r.Size());
    EXPECT_EQ(x, 2.5);
    // The request asks for terminals 0 and 2 back and not for 1. The same array then tells
    // TSPutCallOutputs which slots to send.
    EXPECT_EQ(wanted[0], 1);
    EXPECT_EQ(wanted[1], 0);
    EXPECT_EQ(wanted[2], 1);
    // Stands for the result of the call, which this test does not run. The reply must hold x as
    // received and this y.
    y = 5.0;
    TCPServerParamPacket p;
    const Bytes out = Build(&p, [&](TCPServerPacket& w) {
        TSPutHeader(&w, 0, kTSCallReturn, 0x51);
        TSPutCallOutputs(&p, pane, slots, wanted);
    });
    EXPECT_EQ(out, tsgolden::kCallReply);

    // An input of another type than the terminal's: 42.
    Bytes wrong = payload;
    wrong[11] = 0x03; // the type of x becomes int32
    TCPPacketInflateHelper r2(wrong.data(), int32(wrong.size()));
    r2.Skip(4);
    EXPECT_EQ(TSReadCallInputs(&r2, pane, slots, wanted), kMgErrGeneric);
}

// Lengths and counts from the wire that point outside the payload.
TEST_F(TSWireTest, HostileElementsFailWithoutMovingBack) {
    struct Case {
        const char* what;
        Bytes bytes;
    } lstr[] = {
        {"negative count", {0xFF, 0xFF, 0xFF, 0xF0, 'a', 'b'}},
        {"count past the end", {0, 0, 0, 9, 'a', 'b'}},
        {"short count", {0, 0}},
    };
    // A failed read must leave the offset at 0: even the count word, which was readable in the
    // first two cases, is not consumed.
    for (Case& c : lstr) {
        TCPPacketInflateHelper r(c.bytes.data(), int32(c.bytes.size()));
        EXPECT_EQ(r.ReadLStrHandle(), nullptr) << c.what;
        EXPECT_EQ(r.Error(), kMgErrGeneric) << c.what;
        EXPECT_EQ(r.Offset(), 0) << c.what;
    }
    // A short string whose length byte runs past the payload.
    Bytes pstr = {5, 'a', 'b'};
    TCPPacketInflateHelper rp(pstr.data(), int32(pstr.size()));
    // Room for the largest short string: the length byte and 255 characters.
    uChar s[256];
    EXPECT_FALSE(rp.ReadPStr(s));
    EXPECT_EQ(rp.Offset(), 0);
    // Paths of length 0, negative, or past the end.
    for (int32 len : {0, -4, 100}) {
        Bytes path = tsgolden::kPathCxvi;
        TCPPacketInflateHelper r(path.data(), int32(path.size()));
        EXPECT_EQ(r.ReadPath(len), nullptr) << len;
        EXPECT_NE(r.Error(), kMgErrNone);
        EXPECT_EQ(r.Offset(), 0);
    }
    // Type descriptors with sizes below 4, odd, or past the end.
    for (Bytes td : {Bytes{0, 0, 3, 0}, Bytes{0, 2, 3, 0}, Bytes{0, 5, 3, 0, 0}, Bytes{0, 40, 3, 0}}) {
        TCPPacketInflateHelper r(td.data(), int32(td.size()));
        EXPECT_EQ(r.ReadTypeDescriptorInPlace(), nullptr);
        EXPECT_EQ(r.Error(), kMgErrGeneric);
    }
    // Vector counts bounded by the bytes left; entry sizes inside the payload.
    struct VCase {
        const char* what;
        Bytes bytes;
        MgErr err;
    } vectors[] = {
        {"negative count", {0x80, 0, 0, 0}, kMgErrArg},
        {"huge count", {0x0F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, kMgErrArg},
        {"count beyond the bytes", {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, kMgErrArg},
        {"negative entry size", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFC}, kMgErrGeneric},
        {"entry size past the end", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 8, 0, 4, 3, 0}, kMgErrGeneric},
        {"path count beyond the bytes",
         {0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0, 0, 0, 0, 0, 0, 0},
         kMgErrGeneric},
        {"empty path", {0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, kMgErrGeneric},
    };
    for (VCase& c : vectors) {
        TCPPacketInflateHelper r(c.bytes.data(), int32(c.bytes.size()));
        TSParamVector v;
        EXPECT_EQ(TSReadParamVector(&r, TSVectorForm{}, &v), c.err) << c.what;
        // A vector that fails part way must report no entries, so a caller cannot walk over
        // half-read ones.
        EXPECT_EQ(v.count, 0) << c.what;
    }
}

// A build whose passes write different amounts is not sent.
TEST_F(TSWireTest, PassesThatDifferAreRefused) {
    TCPServerPacket p;
    int pass = 0;
    MgErr err = kMgErrNone;
    const Bytes out = Build(
        &p,
        [&](TCPServerPacket& w) {
            TSPutHeader(&w, 0, kTSPingReturn, 0);
            // The first run of body only measures, so the second writes four bytes more than were
            // counted.
            if (pass++ == 1) w.PutLong(1); // more in the writing pass
        },
        &err);
    EXPECT_EQ(err, kMgErrGeneric);
    EXPECT_TRUE(out.empty());
    TCPServerParamPacket q;
    // The first build left the counter at 2. Without the reset neither pass would add the extra
    // word, and the build would have no mismatch to find.
    pass = 0;
    const Bytes out2 = Build(
        &q,
        [&](TCPServerPacket&) {
            // The difference now lies inside an entry: one word when measured, two when written.
            // The entry calls belong to the param packet, so the lambda uses q and ignores its
            // argument.
            q.SetNumEntries(1);
            q.BeginEntry(0);
            q.PutWord(1);
            if (pass++ == 1) q.PutWord(2);
            q.EndEntry(0);
        },
        &err);
    EXPECT_EQ(err, kMgErrGeneric);
}

// Every prefix and a bounded set of mutations of each golden request reads
// to an error or a value, never outside the payload (ASan checks).
TEST_F(TSWireTest, TruncationsAndMutationsStayInside) {
    const Bytes* requests[] = {&tsgolden::kOpenByName,      &tsgolden::kOpenByPath,  &tsgolden::kVIPropertyRequest,
                               &tsgolden::kVIMethodRequest, &tsgolden::kCallRequest, &tsgolden::kPlugInPropertyRequest};
    const Bytes fn = tsgolden::kCallPaneNative;
    // Takes the request's kind from the intact message and the payload separately, so edits to the
    // body cannot change which reader is exercised.
    auto readAll = [&](const Bytes& msg, const Bytes& body) {
        const int32 code = TSHeaderFromWire(msg.data()).code;
        // The reader gets an exact-size heap copy: ASan sees any overrun.
        std::vector<uChar> copy(body.begin(), body.end());
        // An empty vector's data() need not be null, so the zero-length prefix is passed as an
        // explicit null with size 0.
        uChar* base = copy.empty() ? nullptr : copy.data();
        TCPPacketInflateHelper r(base, int32(copy.size()));
        if (code == kTSGetVIRefSend) {
            TSOpenVIRequest o;
            // The result is ignored because either outcome is allowed. Dispose follows regardless,
            // so a read that fails half way must leave the request in a state that can be disposed
            // of.
            TSReadOpenVIRequest(&r, &o);
            o.Dispose();
        } else if (code == kTSCallSend) {
            double x = 0, y = 0;
            int32 n = 0;
            void* slots[3] = {&x, &n, &y};
            int32 wanted[3];
            // Not checked: with a prefix under 4 bytes this read fails, and the next call must
            // cope with a reader that is already in error.
            r.ReadLong();
            TSReadCallInputs(&r, TDAt(fn.data()), slots, wanted);
        } else {
            r.ReadLong();
            TSVectorForm form;
            if (code == kTSObjAttrVectorSendForPlugInObject) {
                form.plugIn = true;
                r.ReadLong();
            }
            // The words skipped before the vector follow the request's kind: one for a VI
            // property, two for a plug-in property or a method.
            if (code == kTSVIDoMethodSend) {
                r.ReadLong();
                form.property = false;
            }
            TSParamVector v;
            TSReadParamVector(&r, form, &v);
            v.Dispose();
        }
        EXPECT_LE(r.Offset(), r.Size());
    };
    // The fixed seed and the plain use of rng() with %, without library distributions, give the
    // same mutations on each run and platform, so a failure can be repeated.
    std::mt19937 rng(57);
    for (const Bytes* req : requests) {
        const Bytes body = Payload(*req);
        // Stops short of the full size, as the complete payloads are read by the golden tests
        // above.
        for (size_t n = 0; n < body.size(); n++)
            readAll(*req, Bytes(body.begin(), body.begin() + long(n)));
        for (int round = 0; round < 300; round++) {
            Bytes m = body;
            const int edits = 1 + int(rng() % 3);
            for (int k = 0; k < edits; k++) {
                const size_t at = rng() % m.size();
                static const uint8_t kValues[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x04};
                // Half of the edits take a boundary value and the rest any byte. In the top byte
                // of a count, 0x80 or 0xFF makes it negative and 0x7F makes it huge, cases that
                // purely random bytes would hit less often.
                m[at] = (rng() & 1) ? kValues[rng() % 6] : uint8_t(rng());
            }
            readAll(*req, m);
        }
    }
}

} // namespace
