// Publishing URLs: the parse into the record a protocol reads, the client
// options Open strips, and the scheme, protocol-list and format tables.

#include <gtest/gtest.h>

#include <string>

#include "commlibs/kqcom/kqtl/kqtlint.h"

namespace {

// Checks the URL parser, the client-option stripper and the scheme, protocol-list and format
// lookups by direct calls, with no connection opened. Most checks are table-driven: a row pairs an
// input with the result expected of it, and a loop compares the two and puts the input into the
// failure message. The delimiter test instead takes one record through several parses, so it
// relies on each parse replacing what the last one left.
struct ParseCase {
    const char* text;
    int32 valid;
    const char* url;
    const char* scheme;
    const char* host;
    // A query stays part of the path, as in "/item?x=1" once "[tld]" is cut out from before it.
    const char* path;
    const char* fragment;
    const char* format;
    // 1 only when the text had brackets, even empty ones; a format taken from a file extension,
    // such as "txt" from "run.txt", leaves it 0.
    int32 formatGiven;
    int32 port;
};

TEST(CTLURLParse, NormalisesAndSplitsTheText) {
    // A bad port makes the URL invalid but still fills in host and path, while misplaced brackets
    // leave both empty. 4294967297 is 2^32 + 1, which would pass as port 1 if it were cut to 32
    // bits before the range check.
    const ParseCase cases[] = {
        // Drive letters, "www." and UNC names get their scheme.
        {"C:\\data\\run.txt", 1, "file:C:\\data\\run.txt", "file", "", "C:\\data\\run.txt", "", "txt", 0, 0},
        {"www.example.com/x", 1, "http://www.example.com/x", "http", "www.example.com", "/x", "", "", 0, 0},
        {"\\\\server\\share\\f.dat", 1, "file:\\\\server\\share\\f.dat", "file", "server", "\\share\\f.dat", "", "dat",
         0, 0},
        // Hosts, ports, users.
        {"tltp://localhost:3015/a/b", 1, "tltp://localhost:3015/a/b", "tltp", "127.0.0.1", "/a/b", "", "", 0, 3015},
        {"tltp://", 1, "tltp://", "tltp", "127.0.0.1", "", "", "", 0, 0},
        {"tcpip://:5000/x", 1, "tcpip://:5000/x", "tcpip", "", "/x", "", "", 0, 5000},
        {"TLTP://u:pw@h:1/x", 1, "TLTP://u:pw@h:1/x", "tltp", "h", "/x", "", "", 0, 1},
        {"tltp://h:65535/x", 1, "tltp://h:65535/x", "tltp", "h", "/x", "", "", 0, 65535},
        // Format parts in brackets, at the end or before the query.
        {"tltp://h/item[flexpacket]", 1, "tltp://h/item", "tltp", "h", "/item", "", "flexpacket", 1, 0},
        {"tltp://h/item[tld]?x=1", 1, "tltp://h/item?x=1", "tltp", "h", "/item?x=1", "", "tld", 1, 0},
        {"tltp://h/item[]", 1, "tltp://h/item", "tltp", "h", "/item", "", "", 1, 0},
        {"file:C:\\x.dat?a=1", 1, "file:C:\\x.dat?a=1", "file", "", "C:\\x.dat?a=1", "", "dat", 0, 0},
        // Fragments; "quillon" keeps its "#".
        {"test://h/a#frag", 1, "test://h/a", "test", "h", "/a", "frag", "", 0, 0},
        {"quillon://h/a.b#c", 1, "quillon://h/a.b#c", "quillon", "h", "/a.b#c", "", "", 0, 0},
        {"opc:x[y]", 1, "opc:x[y]", "opc", "", "x[y]", "", "", 0, 0},
        // Invalid texts.
        {"test", 0, "test", "", "", "", "", "", 0, 0},
        {"test:", 0, "test:", "test", "", "", "", "", 0, 0},
        {"#x", 0, "#x", "", "", "", "", "", 0, 0},
        {"[x]", 0, "[x]", "[x]", "", "", "", "", 0, 0},
        {"tltp://h/x]?a[b", 0, "tltp://h/x]?a[b", "tltp", "", "", "", "", 0, 0},
        // Ports outside 1..65535 or not a number.
        {"tltp://h:0/x", 0, "tltp://h:0/x", "tltp", "h", "/x", "", "", 0, 0},
        {"tltp://h:65536/x", 0, "tltp://h:65536/x", "tltp", "h", "/x", "", "", 0, 0},
        {"tltp://h:4294967297/x", 0, "tltp://h:4294967297/x", "tltp", "h", "/x", "", "", 0, 0},
        {"tltp://h:-80/x", 0, "tltp://h:-80/x", "tltp", "h", "/x", "", "", 0, 0},
        {"tltp://h:80abc/x", 0, "tltp://h:80abc/x", "tltp", "h", "/x", "", "", 0, 0},
        {"tltp://h:/x", 0, "tltp://h:/x", "tltp", "h", "/x", "", "", 0, 0},
    };
    for (const ParseCase& c : cases) {
        CTLURL u;
        // No row expects 99, so a parse that left the port alone would fail even where 0 is
        // expected.
        u.mPort = 99; // replaced by every parse
        EXPECT_EQ(u.Parse(c.text), c.valid != 0) << c.text;
        EXPECT_EQ(u.mValid, c.valid) << c.text;
        EXPECT_STREQ(u.mUrl.c_str(), c.url) << c.text;
        EXPECT_STREQ(u.mScheme.c_str(), c.scheme) << c.text;
        EXPECT_STREQ(u.mHost.c_str(), c.host) << c.text;
        EXPECT_STREQ(u.mPath.c_str(), c.path) << c.text;
        EXPECT_STREQ(u.mFragment.c_str(), c.fragment) << c.text;
        EXPECT_STREQ(u.mFormat.c_str(), c.format) << c.text;
        EXPECT_EQ(u.mFormatGiven, c.formatGiven) << c.text;
        EXPECT_EQ(u.mPort, c.port) << c.text;
    }
    CTLURL u;
    // The table has no columns for user and password, so they are checked here.
    u.Parse("TLTP://u:pw@h:1/x");
    EXPECT_STREQ(u.mUser.c_str(), "u");
    EXPECT_STREQ(u.mPassword.c_str(), "pw");
}

TEST(CTLURLParse, DelimiterOnlyForTheTextFormat) {
    CTLURL u;
    CKQStr d;
    // With the option given twice the first one counts: ";" and not ",".
    u.Parse("file:C:\\a[text]?x=1&delimiter=;&delimiter=,");
    ASSERT_TRUE(KQTLGetDelimiter(u, &d));
    EXPECT_STREQ(d.c_str(), ";");
    // The option is present, but "txt" is a different format from "text", so no delimiter is
    // reported.
    u.Parse("file:C:\\a[txt]?delimiter=;");
    EXPECT_FALSE(KQTLGetDelimiter(u, &d));
    u.Parse("file:C:\\a[text]?x=1");
    EXPECT_FALSE(KQTLGetDelimiter(u, &d));
}

struct OptionCase {
    const char* text;
    const char* rest;
    // Kept apart from the number because "maxpackets" without a value counts as given, with 0
    // packets.
    bool hasPackets;
    int32 packets;
    bool hasBytes;
    int32 bytes;
    // 1 for true, 0 for false, -1 when not set; "lossywrites=maybe" is stripped from the URL yet
    // leaves -1.
    int32 lossy;
};

TEST(KQTLApplyClientOptions, ConsumesTheClientOptions) {
    // Option names match in any case, and the short and "clientbuffer" forms set the same field.
    // Other options keep their order, and the "?" goes when none remain.
    const OptionCase cases[] = {
        {"test://h/x?maxpackets=3&a=1&CLIENTBUFFERMAXBYTES=500&lossywrites=true&b=2", "test://h/x?a=1&b=2", true, 3,
         true, 500, 1},
        {"test://h/x?maxpackets", "test://h/x", true, 0, false, 0, -1},
        {"test://h/x?clientbuffermaxpackets=7&maxbytes=99", "test://h/x", true, 7, true, 99, -1},
        {"x?lossywrites=maybe", "x", false, 0, false, 0, -1},
        {"x?LossyWrites=false&z", "x?z", false, 0, false, 0, 0},
        {"x?a&b", "x?a&b", false, 0, false, 0, -1},
        {"x", "x", false, 0, false, 0, -1},
        {"", "", false, 0, false, 0, -1},
    };
    for (const OptionCase& c : cases) {
        // A new record for each row, so options the text lacks are compared with their defaults.
        KQTLClientOptions o;
        EXPECT_EQ(KQTLApplyClientOptions(c.text, &o), c.rest) << c.text;
        EXPECT_EQ(o.hasMaxPackets, c.hasPackets) << c.text;
        EXPECT_EQ(o.maxPackets, c.packets) << c.text;
        EXPECT_EQ(o.hasMaxBytes, c.hasBytes) << c.text;
        EXPECT_EQ(o.maxBytes, c.bytes) << c.text;
        EXPECT_EQ(o.lossyWrites, c.lossy) << c.text;
    }
}

TEST(KQTLTables, SchemesProtocolListAndFormats) {
    struct SchemeCase {
        const char* scheme;
        bool known;
        uInt32 cls;
    } schemes[] = {{"", true, 20},         {"test", true, 20},     {"file", true, 22},    {"tltp", true, 21},
                   {"tcpip", true, 28},    {"demofeed", true, 29}, {"sentrel", true, 26}, {"quillon", true, 26},
                   {"gridpost", true, 26}, {"http", false, 20},    {"TEST", false, 20}};
    for (const SchemeCase& c : schemes) {
        // Cleared first to show that a failed lookup writes too: "http" returns false but still
        // yields 20. "TEST" fails as well, so callers must pass the scheme in lower case.
        uInt32 cls = 0;
        EXPECT_EQ(KQTLSchemeClass(c.scheme, &cls), c.known) << c.scheme;
        EXPECT_EQ(cls, c.cls) << c.scheme;
    }
    int32 n = 0;
    const KQTLProtocolListEntry* list = KQTLProtocolList(&n);
    // Must stop the test on a mismatch, since the loop below indexes the list up to n.
    ASSERT_EQ(n, 5);
    // Strictly rising ids also rule out duplicates.
    for (int32 i = 1; i < n; ++i)
        EXPECT_LT(list[i - 1].textId, list[i].textId);
    struct FormatCase {
        const char* format;
        uInt32 cls; // 0: none
    } formats[] = {{"tll", 14}, {"tld", 10},   {"html", 15},       {"htm", 15}, {"text", 15}, {"text/html", 15},
                   {"txt", 11}, {"ttext", 11}, {"flexpacket", 12}, {"dat", 0},  {"", 0}};
    for (const FormatCase& c : formats) {
        uInt32 cls = 0;
        EXPECT_EQ(KQTLFormatClass(c.format, &cls), c.cls != 0) << c.format;
        // For an unknown format only the false return is checked, not what is left in cls.
        if (c.cls) {
            EXPECT_EQ(cls, c.cls) << c.format;
        }
    }
}

} // namespace
