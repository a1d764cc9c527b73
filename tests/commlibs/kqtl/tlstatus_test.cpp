// The publishing client's texts: ids and HRESULTs through the core's
// registry, and the composition of a connection's status text.

#include <gtest/gtest.h>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"

namespace {

// Checks the client's status wording at three levels: text by numeric id, text by HRESULT, and the
// full status line built from state, code and text. Each test runs between a fresh init and uninit
// of both layers, since the lookups go through a registry those calls set up. The composition test
// builds its expected strings from the same id lookup that the first test pins to literals.
class KQTLStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
    }
    // Reverse order of SetUp; gtest runs this even when an ASSERT there has failed.
    void TearDown() override {
        KQTLUninit();
        KQComUninit();
    }
};

TEST_F(KQTLStatusTest, TextsByIdAndByHResult) {
    // Ids 47, 65 and 999 must give an empty string, not an error.
    const struct {
        int32 id;
        const char* text;
    } ids[] = {
        {1, "ZPTessline Control (Kelquin)"},
        {10, "Can't connect to data item, another write connection exists. "},
        {24, "Can't connect to URL step 6."},
        {27, "Can't connect to TesslineServer"},
        {35, "Can't open file to read from. "},
        {47, ""},
        {76, "Ready to read."},
        {306, "Connection refused. No application on the host machine to service the connection"},
        {309, "Unrecognized Protocol"},
        {311, "File Protocol End of File"},
        {401, "Timeout value out of range."},
        {65, ""},
        {66, "File system"},
        {79, "Gridpost item"},
        {77, "Measurement data"},
        {999, ""},
    };
    for (const auto& c : ids)
        EXPECT_STREQ(KQTLText(c.id).c_str(), c.text) << c.id;
    // Held unsigned because values with the top bit set would be a narrowing error in an int32
    // initializer. The low word is a Winsock error: 0x274D is 10061, connection refused, which
    // must read the same as id 306.
    const struct {
        uInt32 hr;
        int32 id;
    } codes[] = {{0x80072AF9u, 300}, {0x8007274Cu, 301}, {0x80072742u, 302}, {0x80072726u, 303}, {0x80072743u, 304},
                 {0x80072747u, 305}, {0x8007274Du, 306}, {0x80072749u, 307}, {0x80072748u, 308}};
    for (const auto& c : codes)
        EXPECT_STREQ(KQErrorTextLookupSecond(int32(c.hr)).c_str(), KQTLText(c.id).c_str()) << c.id;
}

TEST_F(KQTLStatusTest, ComposesPrefixTextAndCodeMeaning) {
    const std::string step1 = KQTLText(19).Str();
    const std::string refused = KQTLText(306).Str();
    // A code's meaning is appended only in the first state 4 row: 0x8007274D adds ": " and text
    // 306, while 0x80004005 adds nothing. A raw of 1 returns the text untouched, without prefix or
    // meaning, and state 7 has no prefix.
    const struct {
        int32 state;
        uInt32 hr;
        std::string text;
        int32 raw;
        std::string expect;
    } cases[] = {
        {1, 0, "", 0, "Unconnected."},
        {2, 0, "Connection Active", 0, "Active:Connection Active"},
        {3, 0, "x", 0, "Idle: x"},
        {5, 0, "Parsing URL.", 0, "Connecting: Parsing URL."},
        {4, 0x8007274Du, step1, 0, "Error: " + step1 + ": " + refused},
        {4, 0x80004005u, "x", 0, "Error: x"},
        {4, 0x8007274Du, "as given", 1, "as given"},
        {7, 0, "x", 0, "x"},
        {2, 0x0007274Du, "x", 0, "Active:x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KQTLComposeStatus(c.state, int32(c.hr), c.text.c_str(), c.raw).Str(), c.expect) << c.expect;
}

} // namespace
