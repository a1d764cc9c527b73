// The "file" scheme through a real connection on a temporary target root:
// reading flexpackets, data files and WAVE files (formats chosen by word or
// by their first bytes), reading text a step at a time, the write handshake
// and its counter, appending with a delimiter, the refusals (read and write
// at once, formats that cannot be written, unknown words, shares) and names
// that try to leave the root.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqtl/tlfiledialog.h"
#include "commlibs/kqcom/kqtl/tlfiledialogseams.h"
#include "qxsource/base/protocolstubs.h"
#include "tests/commlibs/kqtl/parser_util.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root_test.h"
#include "tests/support/tessline_user.h"

namespace {

using kqtest::Bytes;
using kqtest::Flat;

// One report from the connection. The text is held as a std::string of its own, so the tests can
// read it after the callback has returned and after the connection is gone.
struct Status {
    int32 state;
    KQResult hr;
    std::string text;
};

// The connection's user: every status and a copy of every value.
class FileClient final : public qxtest::TesslineUser {
public:
    // The list owns one reference to each copied value, taken when the copy was created, and gives
    // them back here.
    ~FileClient() {
        for (CZPFlex* v : mValues)
            v->Release();
    }
    // Counted, so that a test sees the connection let go of its client.
    uInt32 AddRef() override { return uInt32(++mRefs); }
    // Release only counts and never deletes, because the tests keep the client on the stack. mRefs
    // starts at 0 and the test's own use is not counted, so 1 means one reference is held by
    // others and 0 means all were let go.
    uInt32 Release() override { return uInt32(--mRefs); }
    // The value is copied before it is kept, so what the test looks at later does not depend on
    // what the caller does with its own object. The hook runs last: by then the copy is already in
    // the list, even if the hook ends the connection.
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        CZPFlex* copy = new CZPFlex();
        copy->CopyFrom(value);
        mValues.push_back(copy);
        if (mOnData) mOnData();
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult hr, IKQStr* text) override {
        mStatus.push_back({state, hr, CKQStr(text).Str()});
        return kS_OK;
    }

    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const Status& s : mStatus)
            out.push_back(s.text);
        return out;
    }
    std::vector<std::string> Strings() const {
        std::vector<std::string> out;
        for (CZPFlex* v : mValues) {
            CKQStr s;
            v->GetString(&s);
            out.push_back(s.Str());
        }
        return out;
    }
    // Needs at least one recorded status, since back() on an empty vector is undefined.
    const Status& Last() const { return mStatus.back(); }

    std::vector<Status> mStatus;
    std::vector<CZPFlex*> mValues;
    int32 mRefs = 0;
    std::function<void()> mOnData;
};

// Every test starts from freshly initialised libraries and a write counter at 0, so the numbers in
// the write reports can be compared exactly.
class FileProtocolTest : public qxtest::TargetRootTest {
protected:
    void SetUp() override {
        TargetRootTest::SetUp();
        // Both libraries are taken down first in case something earlier in the process left them
        // initialised. KQCom comes up before KQTL and goes down after it, here and in TearDown.
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        KQTLSetFileWriteCounterStart(0);
    }
    void TearDown() override {
        KQTLSetFileWriteCounterStart(0);
        KQTLUninit();
        KQComUninit();
        TargetRootTest::TearDown();
    }

    // Creates a connection for the client and opens the URL; the caller owns the returned
    // reference and must release it. Open is expected to return kS_OK even for URLs that are
    // refused: the refusal arrives as a status report. Reports made while opening are already in
    // the client when this returns.
    ITessline* Open(FileClient* client, const std::string& url, uInt32 mode) {
        ITessline* t = nullptr;
        EXPECT_EQ(KQTLCreateInstance(client, 1, &t, 0), kS_OK);
        CKQStr u(url.c_str());
        EXPECT_EQ(t->Open(&u, mode, 0), kS_OK);
        return t;
    }
    // The path is relative to the target root, with the drive as its first folder: "C/t.text" is
    // what a URL calls "C:\t.text". Building the string from iterators keeps zero bytes in the
    // data.
    void Put(const std::string& rel, const Bytes& bytes) {
        qxtest::WriteFile(mRoot.Host(rel), std::string(bytes.begin(), bytes.end()));
    }
    std::string Get(const std::string& rel) { return qxtest::ReadFile(mRoot.Host(rel)); }
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }
    static bool Has(const std::vector<std::string>& texts, const std::string& text) {
        for (const std::string& t : texts)
            if (t == text) return true;
        return false;
    }
};

// The flattened forms of the integers 100, 200 and 300. The tests join them to make a file and
// also use them, one by one, as the values expected back.
std::vector<Bytes> ThreePackets() {
    std::vector<Bytes> out;
    for (int32 i = 1; i <= 3; ++i) {
        CZPFlex* v = new CZPFlex(i * 100);
        out.push_back(Flat(v));
        v->Release();
    }
    return out;
}

TEST_F(FileProtocolTest, ThreeFlexpacketsAreReadThenTheEndIsReported) {
    Bytes file;
    for (const Bytes& p : ThreePackets())
        file.insert(file.end(), p.begin(), p.end());
    Put("C/data/three.flexpacket", file);
    // Both modes must give the same result: all three packets arrive during Open even without the
    // automatic flag, unlike delimited text, which then comes one piece at a time.
    for (uInt32 mode : {uInt32(kKQTLModeRead | kKQTLModeAutomatic), uInt32(kKQTLModeRead)}) {
        FileClient client;
        ITessline* t = Open(&client, "file:C:\\data\\three.flexpacket", mode);
        std::vector<Bytes> got;
        for (CZPFlex* v : client.mValues)
            got.push_back(Flat(v));
        // Flattened bytes are compared instead of objects, so type, content and order are checked
        // together.
        EXPECT_EQ(got, ThreePackets()) << mode;
        EXPECT_TRUE(Has(client.Texts(), "Active:Connected")) << mode;
        EXPECT_EQ(client.Last().state, kKQTLStateIdle) << mode;
        EXPECT_EQ(client.Last().text, "Idle: File Protocol End of File") << mode;
        t->Disconnect();
        t->Release();
    }
}

TEST_F(FileProtocolTest, AConnectionReleasedWithoutDisconnectEnds) {
    // Its protocol and its parser hold their client (the connection) only
    // while they call it, so the last Release ends the connection, which
    // lets go of its own client.
    Put("C/one.flexpacket", ThreePackets()[0]);
    struct Case {
        const char* url;
        uInt32 mode;
    } cases[] = {{"file:C:\\one.flexpacket", kKQTLModeRead}, {"file:C:\\w.text", kKQTLModeWrite | kKQTLModeAutomatic}};
    for (const Case& c : cases) {
        FileClient client;
        ITessline* t = Open(&client, c.url, c.mode);
        CZPFlex* v = new CZPFlex();
        CKQStr text("w");
        v->SetString(&text);
        // Both connections get the value, the reading one too, and the result is not checked here;
        // what matters is that the reference count is still right after the call.
        t->SetValue(v);
        v->Release();
        // Exactly one reference to the client while the connection lives. A second one, held by
        // the protocol or the parser, would show here as 2.
        EXPECT_EQ(client.mRefs, 1) << c.url;
        t->Release();
        EXPECT_EQ(client.mRefs, 0) << c.url;
    }
}

TEST_F(FileProtocolTest, AClientMayEndItsConnectionFromAReport) {
    // The last Release from inside a report: the protocol and the parser
    // finish their call on a connection that is still alive.
    Bytes file;
    for (const Bytes& p : ThreePackets())
        file.insert(file.end(), p.begin(), p.end());
    Put("C/three.flexpacket", file);
    FileClient client;
    // The connection is created by hand because the Open helper returns the pointer only after
    // opening, while the hook needs it during the open, when the values arrive.
    ITessline* t = nullptr;
    ASSERT_EQ(KQTLCreateInstance(&client, 1, &t, 0), kS_OK);
    // The hook captures t by reference and clears it after the release, so further values from the
    // same file cannot release the connection a second time.
    client.mOnData = [&t] {
        if (t) t->Release();
        t = nullptr;
    };
    CKQStr u("file:C:\\three.flexpacket");
    // The first value ends the connection inside this call, so t is already null when it returns,
    // and it must not be used afterwards.
    EXPECT_EQ(t->Open(&u, kKQTLModeRead | kKQTLModeAutomatic, 0), kS_OK);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(client.mRefs, 0);
}

TEST_F(FileProtocolTest, TextIsReadOneStepAtATimeWithoutAutomaticMode) {
    Put("C/t.text", kqtest::ToBytes("ab;cd;ef"));
    {
        FileClient client;
        ITessline* t = Open(&client, "file:C:\\t.text?delimiter=;", kKQTLModeRead);
        // Opening alone delivers the first piece; each Update then reads one more.
        EXPECT_EQ(client.Strings(), (std::vector<std::string>{"ab"}));
        t->Update(kKQTLModeRead);
        EXPECT_EQ(client.Strings(), (std::vector<std::string>{"ab", "cd"}));
        t->Update(kKQTLModeRead);
        EXPECT_EQ(client.Strings(), (std::vector<std::string>{"ab", "cd", "ef"}));
        // The last piece has no delimiter after it and is still delivered. The end of the file is
        // reported in the same step, with no extra Update needed.
        EXPECT_EQ(client.Last().text, "Idle: File Protocol End of File");
        t->Release();
    }
    {
        FileClient client;
        ITessline* t = Open(&client, "file:C:\\t.text?delimiter=;", kKQTLModeRead | kKQTLModeAutomatic);
        EXPECT_EQ(client.Strings(), (std::vector<std::string>{"ab", "cd", "ef"}));
        t->Release();
    }
}

TEST_F(FileProtocolTest, FormatsAreChosenByTheirFirstBytesWhenTheWordNamesNoParser) {
    // A data file under a name without a format word, and a WAVE file from
    // sox ("wav" names no parser): both are recognised by their magic.
    CZPFlex* v = new CZPFlex();
    CKQStr text("measured");
    v->SetString(&text);
    void* p = nullptr;
    ASSERT_EQ(KQComCreateInstance(kKQClassTLDParser, kIIDTesslineParser, &p), kS_OK);
    // The data file is made by the TLD parser itself, written to a memory stream, so the test
    // holds no hand-made bytes. The reading side then has to recognise what the writing side
    // produced.
    kqtest::MemoryStream tld({});
    static_cast<ITesslineParser*>(p)->Write(&tld, v);
    static_cast<ITesslineParser*>(p)->Release();
    Put("C/d/value", tld.Contents());
    const std::string wav = mRoot.Host("C/d/tone.wav");
    // Asks for a mono tone of 300 samples (the "s" after 300 means samples, not seconds), which is
    // the array length expected below. The quotes keep a path with spaces in one piece.
    const std::string cmd = "sox -q -r 8000 -n -b 16 -c 1 -e signed-integer '" + wav + "' synth 300s sine 440 vol 0.5";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox is needed (scripts/setup-deps installs it)";
    {
        FileClient client;
        ITessline* t = Open(&client, "file:C:\\d\\value", kKQTLModeRead);
        ASSERT_EQ(client.mValues.size(), 1u);
        EXPECT_EQ(Flat(client.mValues[0]), Flat(v));
        t->Release();
    }
    {
        FileClient client;
        ITessline* t = Open(&client, "file:C:\\d\\tone.wav", kKQTLModeRead);
        ASSERT_EQ(client.mValues.size(), 1u);
        EXPECT_EQ(client.mValues[0]->GetDim(0), 300);
        t->Release();
    }
    v->Release();
}

// Each case must end in the error state with its own code and text. The refusals for mode and
// format name files that were never created, yet the last report gives the mode or the format as
// the reason, not the missing file.
TEST_F(FileProtocolTest, RefusalsReportTheirTexts) {
    struct Case {
        const char* name;
        const char* url;
        uInt32 mode;
        KQResult hr;
        std::string text;
    } cases[] = {
        {"txt for writing", "file:C:\\x.txt", kKQTLModeWrite, int32(0x8ABE0003u), "Error: Can't write data."},
        {"read and write at once", "file:C:\\x.flexpacket", kKQTLModeRead | kKQTLModeWrite, int32(0x8ABF0001u),
         "Error: File Protocol ReadWrite Mode Unsupported"},
        {"format word in capitals", "file:C:\\x.TLD", kKQTLModeRead, int32(0x8ABE0002u),
         "Error: Unrecognized URL format."},
        {"missing file", "file:C:\\none.flexpacket", kKQTLModeRead, kE_FAIL, "Error: Can't Open File"},
        {"share to read", "file://server/share/x.flexpacket", kKQTLModeRead, int32(0x80070035u),
         "Error: Can't open file to read from. "},
        {"share to write", "file:\\\\server\\share\\x.flexpacket", kKQTLModeWrite, int32(0x80070035u),
         "Error: Can't open file to write to."},
    };
    for (const Case& c : cases) {
        FileClient client;
        ITessline* t = Open(&client, c.url, c.mode);
        // Stops the test before back() is called on an empty list.
        ASSERT_FALSE(client.mStatus.empty()) << c.name;
        const Status& s = client.mStatus.back();
        EXPECT_EQ(s.state, kKQTLStateError) << c.name;
        EXPECT_EQ(s.hr, c.hr) << c.name;
        // The composed text may add the code's own description.
        EXPECT_EQ(s.text.compare(0, c.text.size(), c.text), 0) << c.name << ": " << s.text;
        t->Release();
    }
}

TEST_F(FileProtocolTest, WritesFollowTheHandshakeAndKeepTheLastValue) {
    // The old contents are longer than "second", so a write that failed to shorten the file would
    // leave a visible tail.
    qxtest::WriteFile(mRoot.Host("C/out/last.text"), "old contents, longer than what follows");
    FileClient client;
    ITessline* t = Open(&client, "file:C:\\out\\last.text", kKQTLModeWrite | kKQTLModeAutomatic);
    for (const char* s : {"first", "second"}) {
        CZPFlex* v = new CZPFlex();
        CKQStr text(s);
        v->SetString(&text);
        // Cleared before each value, so only the reports of the second write remain. The counter
        // starts at 0 and is raised before use, which makes the first write 1 and the second 2.
        client.mStatus.clear();
        EXPECT_EQ(t->SetValue(v), kS_OK);
        v->Release();
    }
    EXPECT_EQ(client.Texts(),
              (std::vector<std::string>{"Write ack: 2", "Write begin: 2", "Active:Writing data to file.",
                                        "Write end: 2", "Idle: Data written."}));
    EXPECT_EQ(Get("C/out/last.text"), "second");
    t->Release();
}

TEST_F(FileProtocolTest, AppendingWritesEachTextWithTheDelimiter) {
    FileClient client;
    ITessline* t = Open(&client, "file:C:\\log.text?append=true&delimiter=,", kKQTLModeWrite | kKQTLModeAutomatic);
    for (const char* s : {"one", "two"}) {
        CZPFlex* v = new CZPFlex();
        CKQStr text(s);
        v->SetString(&text);
        EXPECT_EQ(t->SetValue(v), kS_OK);
        v->Release();
    }
    // The delimiter follows every text, the last one included, so the next append can start
    // straight away.
    EXPECT_EQ(Get("C/log.text"), "one,two,");
    // Appending keeps the connection Active: no "Data written." report.
    EXPECT_FALSE(Has(client.Texts(), "Idle: Data written."));
    t->Release();
}

TEST_F(FileProtocolTest, TheWriteCounterWrapsAfter31999) {
    // Raised before use, the counter gives 31999 for the first write, then 0, then 1.
    KQTLSetFileWriteCounterStart(31998);
    FileClient client;
    ITessline* t = Open(&client, "file:C:\\c.flexpacket", kKQTLModeWrite | kKQTLModeAutomatic);
    CZPFlex* v = new CZPFlex(5);
    for (int i = 0; i < 3; ++i)
        t->SetValue(v);
    v->Release();
    std::vector<std::string> acks;
    // Finding the prefix at position 0 means the text starts with it; the number that follows is
    // left for the comparison.
    for (const std::string& s : client.Texts())
        if (s.rfind("Write ack: ", 0) == 0) acks.push_back(s);
    EXPECT_EQ(acks, (std::vector<std::string>{"Write ack: 31999", "Write ack: 0", "Write ack: 1"}));
    EXPECT_TRUE(Has(client.Texts(), "Write end: 0"));
    // The file holds the last value only.
    EXPECT_EQ(Get("C/c.flexpacket").size(), 10u);
    t->Release();
}

TEST_F(FileProtocolTest, NamesNeverLeaveTheTargetRoot) {
    // A file beside the drive folders, and one above the root.
    const Bytes packet = ThreePackets()[0];
    // A complete, readable packet is placed just outside the drive folder. If a name did climb out
    // to it, a value would arrive and the check for an empty list would fail.
    Put("secret.flexpacket", packet);
    for (const char* url : {"file:C:\\..\\secret.flexpacket", "file:C:/../../secret.flexpacket",
                            "file:/../secret.flexpacket", "file:..\\..\\secret.flexpacket"}) {
        FileClient client;
        ITessline* t = Open(&client, url, kKQTLModeRead);
        EXPECT_TRUE(client.mValues.empty()) << url;
        EXPECT_EQ(client.Last().state, kKQTLStateError) << url;
        t->Release();
    }
    // A write that tries to climb lands inside the drive, if anywhere.
    {
        FileClient client;
        ITessline* t = Open(&client, "file:C:\\..\\..\\escaped.text", kKQTLModeWrite | kKQTLModeAutomatic);
        CZPFlex* v = new CZPFlex();
        CKQStr text("x");
        v->SetString(&text);
        t->SetValue(v);
        v->Release();
        t->Release();
    }
    EXPECT_FALSE(Exists(mRoot.Host("escaped.text")));
    EXPECT_FALSE(Exists(mRoot.Dir() + "/../escaped.text"));
    // The climbing steps are dropped at the top of the drive, so "C:\..\..\escaped.text" ends up
    // as "C:\escaped.text". This also proves that the write took place, so the two checks above do
    // not pass merely because nothing was written.
    EXPECT_TRUE(Exists(mRoot.Host("C/escaped.text")));
}

} // namespace

namespace {

// The application's substitutes, installed as app/ installs them.
int32 OpenThroughStub(KQTLFileSelection* record) {
    // The cast relies on KQTLFileSelection and StubOpenFileName having the same layout; a field
    // changed in one must be changed in the other.
    return SelectOpenFile(reinterpret_cast<const StubOpenFileName*>(record));
}
int32 SaveThroughStub(KQTLFileSelection* record) {
    return SelectSaveFile(reinterpret_cast<const StubOpenFileName*>(record));
}
constexpr KQTLFileDialogSeams kStubDialogs{&OpenThroughStub, &SaveThroughStub};

// A selection that records what it was asked.
struct Asked {
    std::string filter, title, file, dir;
    uInt32 flags = 0;
    int32 calls = 0;
};
// A global, because the seam table holds plain function pointers that cannot carry state. A test
// resets it before its first selection.
Asked gAsked;
int32 Record(KQTLFileSelection* r) {
    gAsked.calls++;
    gAsked.filter.clear();
    // The filter is a run of zero-terminated strings closed by an empty one. Each step skips a
    // string and its zero, and a bar is written after each: "Text", "*.txt" becomes "Text|*.txt|".
    for (const char* f = r->filter; *f; f += std::strlen(f) + 1)
        gAsked.filter += std::string(f) + "|";
    gAsked.title = r->title ? r->title : "";
    gAsked.file = r->file;
    gAsked.dir = r->initialDir ? r->initialDir : "";
    gAsked.flags = r->flags;
    // Zero tells the caller that nothing was chosen, so recording never produces a URL.
    return 0;
}
constexpr KQTLFileDialogSeams kRecordDialogs{&Record, &Record};

// SelectURL takes its strings and results as 32-bit words that hold addresses, with 0 for an
// argument left out. The address must fit in 32 bits, as the upper half of a longer one is cut
// off.
int32 Word(void* p) {
    return int32(uInt32(uintptr_t(p)));
}

TEST_F(FileProtocolTest, SelectChoosesThroughTheEngineSubstitutes) {
    Put("C/data/a.tld", kqtest::ToBytes("x"));
    qxtest::SeamScope<KQTLFileDialogSeams> scope(gKQTLFileDialogSeams, &kStubDialogs);
    struct Case {
        const char* name;
        const char* url;
        // The 0x20 bit selects the save dialog. The missing b.tld is refused without it and
        // accepted with it.
        int32 flags;
        int32 chosen;
        std::string out;
    } cases[] = {
        {"an existing file", "file:C:\\data\\a.tld", 0, 1, "file:C:\\data\\a.tld"},
        {"a missing file", "file:C:\\data\\b.tld", 0, 0, ""},
        {"a new file to save", "file:C:\\data\\b.tld", 0x20, 1, "file:C:\\data\\b.tld"},
        {"a folder", "file:C:\\data", 0, 0, ""},
    };
    ITessline* t = nullptr;
    // No client is needed: the selection answers through the words passed to SelectURL, not
    // through reports.
    ASSERT_EQ(KQTLCreateInstance(nullptr, 1, &t, 0), kS_OK);
    for (const Case& c : cases) {
        CKQStr url(c.url), out, title("Pick");
        int32 chosen = -1;
        // The call succeeds even when nothing is chosen; the answer is in the chosen word, which
        // starts at -1 so that an untouched result would show.
        EXPECT_EQ(t->SelectURL(&url, Word(&title), c.flags, 0, Word(&chosen), Word(&out)), kS_OK) << c.name;
        EXPECT_EQ(chosen, c.chosen) << c.name;
        EXPECT_EQ(out.Str(), c.out) << c.name;
    }
    t->Release();
}

TEST_F(FileProtocolTest, SelectHandsTheSelectionItsRecord) {
    ITessline* t = nullptr;
    ASSERT_EQ(KQTLCreateInstance(nullptr, 1, &t, 0), kS_OK);
    CKQStr url("file:C:\\logs\\day.tld"), title("Choose a log");
    int32 chosen = -1;
    {
        // Nothing installed: nothing is chosen.
        qxtest::SeamScope<KQTLFileDialogSeams> none(gKQTLFileDialogSeams, nullptr);
        EXPECT_EQ(t->SelectURL(&url, 0, 0, 0, Word(&chosen), 0), kS_OK);
        EXPECT_EQ(chosen, 0);
    }
    qxtest::SeamScope<KQTLFileDialogSeams> scope(gKQTLFileDialogSeams, &kRecordDialogs);
    gAsked = Asked{};
    // All flag bits are set except 0x20, to see which of them reach the selection.
    EXPECT_EQ(t->SelectURL(&url, Word(&title), int32(0xFFFFFFDFu), 0, Word(&chosen), 0), kS_OK);
    EXPECT_EQ(gAsked.calls, 1);
    // The built-in filter, used because the filter word is 0.
    EXPECT_EQ(gAsked.filter, "All Files (*.*)|*.*|Tessline Data Files (*.TLD)|*.TLD|");
    EXPECT_EQ(gAsked.title, "Choose a log");
    // The URL is split for the dialog: the scheme is removed, the folder becomes the starting
    // directory and the last part the suggested file name.
    EXPECT_EQ(gAsked.dir, "C:\\logs");
    EXPECT_EQ(gAsked.file, "day.tld");
    // Only the bits in the mask pass through, and 0x80000 is always added. Here the whole mask
    // survives, so the record carries 0x19B80F.
    EXPECT_EQ(gAsked.flags, (0xFFFFFFDFu & 0x11B80Fu) | 0x80000u);
    CKQStr filter("Text|*.txt");
    EXPECT_EQ(t->SelectURL(&url, 0, 0, Word(&filter), Word(&chosen), 0), kS_OK);
    // The caller's filter replaces the built-in one. The closing bar is the one Record adds after
    // the last string.
    EXPECT_EQ(gAsked.filter, "Text|*.txt|");
    t->Release();
}

} // namespace
