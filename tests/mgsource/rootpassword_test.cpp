// Tests of the root password (RootPasswordVerify, RootPasswordSet,
// RootPasswordClear) on the real INI file "C:/KQ-RT.INI" of a temporary
// target root.
#include "mgsource/settings/rootpassword.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mgsource/memory/memory.h"
#include "mgsource/settings/profile.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"
#include "tests/support/target_root_test.h"

namespace {

// Gives each test its own target root, so a stored entry from one test cannot reach the next.
// WriteStored plants raw values that RootPasswordSet would not produce, and Stored reads back the
// raw entry so that tests can compare it byte for byte.
class RootPasswordTest : public qxtest::TargetRootTest {
protected:
    void SetUp() override {
        // A failure here ends SetUp at once, and the test body is then skipped.
        ASSERT_EQ(kMgErrNone, MemInit());
        TargetRootTest::SetUp();
        // A low count keeps the many hash computations quick; it also appears in the stored value,
        // which the rehash test looks for as "$1000$".
        RootPasswordSetIterations(1000);
    }
    void TearDown() override {
        // The count is set through a free function and not held in the fixture, so the 1000 from
        // SetUp has to be undone here.
        RootPasswordSetIterations(0);
        TargetRootTest::TearDown();
    }
    std::string IniHost() const { return mRoot.Host("C/KQ-RT.INI"); }
    void WriteStored(const std::string& value) {
        qxtest::WriteFile(IniHost(), "[Security]\nRootPassword=" + value + "\n");
    }
    std::string Stored() {
        char buf[512];
        GetPrivateProfileStringA("Security", "RootPassword", "<none>", buf, sizeof buf, "C:\\kq-rt.ini");
        return buf;
    }
};

// The old fold written out independently: prefix, then the password; each
// byte widened with its sign (or, for the comparison, without it).
std::string Fold(const std::string& password, bool signExtend) {
    std::string bytes = std::string(kRootPasswordLegacyPrefix, 5) + password;
    uInt32 w1 = kRootPasswordLegacyStart, w2 = w1;
    const size_t n = bytes.size();
    // Sign extension matters from 0x80 up: 0x80 becomes FFFFFF80, so its set high bits also flip
    // the lanes above its own. Without the sign it is 00000080 and touches one lane only.
    auto widen = [&](size_t i) {
        const uChar b = uChar(bytes[i]);
        return signExtend ? uInt32(int32(int8(b))) : uInt32(b);
    };
    // Byte i goes into lane i % 4 of the word. After the five prefix bytes, the first password
    // byte has index 5 and so is shifted by 8 bits.
    for (size_t i = 0; i < n; ++i)
        w1 ^= widen(i) << ((i % 4) * 8);
    // The second word takes the same bytes from the back, so the last password byte lands in the
    // lowest lane whatever the length.
    for (size_t k = 0; k < n; ++k)
        w2 ^= widen(n - 1 - k) << ((k % 4) * 8);
    char text[32];
    // Each "%%" prints one percent sign, so the text is "passwd%%" plus 16 upper-case hex digits:
    // 24 characters and the terminator.
    std::snprintf(text, sizeof text, "passwd%%%%%08X%08X", w1, w2);
    return text;
}

TEST_F(RootPasswordTest, WithNoEntryEveryPasswordVerifies) {
    EXPECT_EQ(1, RootPasswordVerify("anything"));
    EXPECT_EQ(1, RootPasswordVerify(""));
    EXPECT_EQ(1, RootPasswordVerify(nullptr));
    // An entry that is present but empty counts as no password, just like a missing one.
    WriteStored("");
    EXPECT_EQ(1, RootPasswordVerify("x"));
}

TEST_F(RootPasswordTest, SetCheckAndClear) {
    // With no entry stored, the empty present password passes the check, which is how a first
    // password gets set.
    ASSERT_EQ(1, RootPasswordSet("", "s3cret word"));
    const std::string stored = Stored();
    EXPECT_EQ(0u, stored.find(kRootPasswordTag)) << stored;
    EXPECT_EQ(std::string::npos, stored.find("s3cret")); // never in clear
    EXPECT_EQ(1, RootPasswordVerify("s3cret word"));
    EXPECT_EQ(0, RootPasswordVerify("s3cret wore"));
    EXPECT_EQ(0, RootPasswordVerify(""));

    // Changing needs the present password.
    EXPECT_EQ(0, RootPasswordSet("wrong", "other"));
    EXPECT_EQ(stored, Stored());
    ASSERT_EQ(1, RootPasswordSet("s3cret word", "other"));
    EXPECT_EQ(0, RootPasswordVerify("s3cret word"));
    EXPECT_EQ(1, RootPasswordVerify("other"));

    // Clearing with a wrong password reports 1 but keeps the entry.
    const std::string other = Stored();
    // The result 1 does not tell whether the entry was removed; only the stored value shows that.
    EXPECT_EQ(1, RootPasswordClear("wrong"));
    EXPECT_EQ(other, Stored());
    EXPECT_EQ(1, RootPasswordClear("other"));
    EXPECT_EQ("<none>", Stored());
    EXPECT_EQ(1, RootPasswordVerify("whatever"));
}

TEST_F(RootPasswordTest, SameWordTwiceGivesTwoSaltedValues) {
    ASSERT_EQ(1, RootPasswordSet("", "pw"));
    const std::string first = Stored();
    // Setting the same word again must still draw a new salt, otherwise both stored values would
    // be equal.
    ASSERT_EQ(1, RootPasswordSet("pw", "pw"));
    EXPECT_NE(first, Stored());
    EXPECT_EQ(1, RootPasswordVerify("pw"));
    EXPECT_EQ(RootPasswordHash(RootPasswordValue{true, first}), first); // hashed values pass through
}

TEST_F(RootPasswordTest, UnacceptableNewPasswordsAreRefusedAndTheOldStays) {
    ASSERT_EQ(1, RootPasswordSet("", "old"));
    const std::string stored = Stored();
    // Refused are the empty word, a null pointer and words with white space at either end,
    // including tab, newline and vertical tab.
    for (const char* bad :
         std::initializer_list<const char*>{"", " lead", "trail ", "tab\t", "\nline", "\v", nullptr}) {
        EXPECT_EQ(0, RootPasswordSet("old", bad)) << (bad ? bad : "(null)");
        EXPECT_EQ(stored, Stored());
    }
    EXPECT_EQ(1, RootPasswordSet("old", "in side")); // inner blanks are fine
}

TEST_F(RootPasswordTest, UnknownStoredFormsDenyAndStay) {
    const std::string kHash64(64, 'a');
    const std::string kSalt32(32, 'b');
    // Most forms differ from a well-formed value, tag$iterations$salt$hash, in one field, so that
    // each check of the parser is reached by itself.
    const std::string forms[] = {
        "secret", // a password typed in clear
        "md5$0123",
        "pbkdf2-sha256$",
        "pbkdf2-sha256$1000$" + kSalt32,                           // no hash
        "pbkdf2-sha256$0$" + kSalt32 + "$" + kHash64,              // no iterations
        "pbkdf2-sha256$99999999$" + kSalt32 + "$" + kHash64,       // too many to compute
        "pbkdf2-sha256$10000000$" + kSalt32 + "$" + kHash64,       // seconds per check
        "pbkdf2-sha256$500001$" + kSalt32 + "$" + kHash64,         // one past the bound
        "pbkdf2-sha256$1x00$" + kSalt32 + "$" + kHash64,           // not a number
        "pbkdf2-sha256$1000$" + kSalt32 + "$" + kHash64.substr(2), // short hash
        "pbkdf2-sha256$1000$zz" + kSalt32 + "$" + kHash64,         // not hexadecimal
        "pbkdf2-sha256$1000$" + kSalt32 + "$" + kHash64 + "$",     // extra field
    };
    for (const std::string& form : forms) {
        WriteStored(form);
        // A new capture for each form ties the report counted below to this form and not to an
        // earlier one.
        qxtest::ReportCapture reports;
        EXPECT_EQ(0, RootPasswordVerify("secret")) << form;
        EXPECT_EQ(0, RootPasswordVerify("")) << form;
        EXPECT_EQ(form, Stored());
        // The present password cannot be confirmed against an unknown form, so even the matching
        // clear text "secret" may not replace it.
        EXPECT_EQ(0, RootPasswordSet("secret", "new")) << form;
        EXPECT_EQ(1, RootPasswordClear("secret"));
        EXPECT_EQ(form, Stored());
        EXPECT_GE(reports.Count("RootPasswordVerify: stored value of unknown form, access denied"), 1);
    }
}

TEST_F(RootPasswordTest, OldFormIsAcceptedOnceAndUpgraded) {
    const std::string old = Fold("legacy pw", true);
    // Checks the module's fold against the independent one first, so that the planted value is
    // known to be a genuine old form.
    ASSERT_EQ(old, RootPasswordLegacyHash("legacy pw"));
    WriteStored(old);
    EXPECT_EQ(0, RootPasswordVerify("legacy px"));
    EXPECT_EQ(old, Stored()); // a failed check changes nothing
    EXPECT_EQ(1, RootPasswordVerify("legacy pw"));
    const std::string upgraded = Stored();
    EXPECT_EQ(0u, upgraded.find(kRootPasswordTag)) << upgraded;
    EXPECT_EQ(1, RootPasswordVerify("legacy pw"));
    // A second rewrite would bring a new salt and show up here as a changed value.
    EXPECT_EQ(upgraded, Stored()); // upgraded once only
    EXPECT_EQ(0, RootPasswordVerify("legacy px"));
}

TEST_F(RootPasswordTest, OldFormComparesExactly) {
    std::string lower = Fold("pw", true);
    // Starts at 8 to skip "passwd%%", so only the hex digits change case.
    for (size_t i = 8; i < lower.size(); ++i)
        lower[i] = char(std::tolower(uChar(lower[i])));
    ASSERT_NE(lower, Fold("pw", true)) << "the fold should hold a letter digit";
    WriteStored(lower);
    EXPECT_EQ(0, RootPasswordVerify("pw"));
    // An extra character at the end catches a comparison that stops at the length of the computed
    // fold.
    WriteStored(Fold("pw", true) + "0");
    EXPECT_EQ(0, RootPasswordVerify("pw"));
}

TEST_F(RootPasswordTest, OldFormWidensBytesWithTheirSign) {
    const std::string high = "\x80\xff\xe9t\xc3";
    EXPECT_EQ(Fold(high, true), RootPasswordLegacyHash(high));
    // The first byte, 0x80, sits at index 5 and gives FFFF8000 with its sign but 00008000 without,
    // so the two folds must differ.
    EXPECT_NE(Fold(high, false), RootPasswordLegacyHash(high));
    EXPECT_EQ("passwd%%", RootPasswordFormat(0, 0).substr(0, 8));
    EXPECT_EQ("passwd%%0000ABCDFFFFFFFF", RootPasswordFormat(0xABCD, 0xFFFFFFFF));
}

TEST_F(RootPasswordTest, FewerIterationsThanCurrentAreRehashed) {
    ASSERT_EQ(1, RootPasswordSet("", "pw"));
    EXPECT_NE(std::string::npos, Stored().find("$1000$"));
    RootPasswordSetIterations(1500);
    // Only a successful check has the right clear text to hash again, so a wrong password leaves
    // the old count in place.
    EXPECT_EQ(0, RootPasswordVerify("px"));
    EXPECT_NE(std::string::npos, Stored().find("$1000$"));
    EXPECT_EQ(1, RootPasswordVerify("pw"));
    EXPECT_NE(std::string::npos, Stored().find("$1500$"));
    RootPasswordSetIterations(-5);
    EXPECT_EQ(kRootPasswordDefaultIterations, RootPasswordIterations());
}

TEST_F(RootPasswordTest, IterationBoundIsAcceptedBothWays) {
    // The most iterations a new hash may use is also the most a stored value
    // may carry: nothing this module writes is refused by it.
    RootPasswordSetIterations(kRootPasswordMaxIterations + 1);
    // A count above the bound is replaced by the default, not cut down to the maximum.
    EXPECT_EQ(kRootPasswordDefaultIterations, RootPasswordIterations());
    RootPasswordSetIterations(kRootPasswordMaxIterations);
    ASSERT_EQ(1, RootPasswordSet("", "pw"));
    EXPECT_NE(std::string::npos, Stored().find("$" + std::to_string(kRootPasswordMaxIterations) + "$"));
    EXPECT_EQ(1, RootPasswordVerify("pw"));
    EXPECT_EQ(0, RootPasswordVerify("px"));
}

TEST_F(RootPasswordTest, FailedWriteKeepsTheOldEntry) {
    ASSERT_EQ(1, RootPasswordSet("", "pw"));
    const std::string stored = Stored();
    ASSERT_EQ(0, chmod(IniHost().c_str(), 0444));
    EXPECT_EQ(0, RootPasswordSet("pw", "next"));
    EXPECT_EQ(1, RootPasswordClear("pw"));
    // Neither the unsaved value nor the unsaved removal takes effect.
    EXPECT_EQ(0, RootPasswordVerify("next"));
    // Had the removal taken effect, there would be no entry and any password would pass.
    EXPECT_EQ(0, RootPasswordVerify("wrong"));
    chmod(IniHost().c_str(), 0644);
    EXPECT_EQ(stored, Stored());
    EXPECT_EQ(1, RootPasswordVerify("pw"));
}

} // namespace
