// Application and VI methods with parameters through the TCP VI Server over
// real loopback sockets: the server sizes each parameter by the method's
// own type, refuses a parameter of another type (42) before the method
// runs, and answers the outputs the method wrote.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "qxapi/memory.h"
#include "qxsource/base/path.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/conn/vref.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/viprops.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/debugcmds.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/vitags.h"
#include "qxsource/vi/vitagseams.h"
#include "tests/qxsource/server/tcpgolden.h"
#include "tests/qxsource/server/tsnet_fixture.h"
#include "tests/qxsource/server/tspost_util.h"
#include "tests/qxsource/server/vimember_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tests/support/tsrawclient.h"
#include "tests/support/vitag_util.h"
#include "tools/vifixture/codeblock.h"
#include "tools/vifixture/vifile.h"

namespace {

using namespace std::chrono_literals;
using qxtest::ts::Bytes;
using qxtest::ts::RawClient;
using qxtest::ts::Reply;

constexpr int kWaitMs = 20000;

const Bytes kTDString = {0x00, 0x08, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};

// One parameter entry of a method request.
struct Entry {
    bool out = false; // the value flows back
    Bytes td;         // empty: nothing sent
    Bytes value;      // an input's flattened value
};

Entry Skip() {
    return {};
}
Entry In(const Bytes& td, const Bytes& value) {
    return {false, td, value};
}
Entry Out(const Bytes& td) {
    return {true, td, {}};
}

Bytes Long(int32_t v) {
    Bytes b;
    qxtest::ts::PutLong(&b, v);
    return b;
}

Bytes Str(const std::string& s) {
    Bytes b = Long(int32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// The payload: [ref], method, count, the entries.
Bytes MethodPayload(const std::vector<int32_t>& head, const std::vector<Entry>& entries) {
    Bytes p;
    for (int32_t v : head)
        qxtest::ts::PutLong(&p, v);
    qxtest::ts::PutLong(&p, int32_t(entries.size()));
    for (const Entry& e : entries) {
        qxtest::ts::PutLong(&p, e.out ? 1 : 0);
        Bytes body = e.td;
        body.insert(body.end(), e.value.begin(), e.value.end());
        if (body.size() & 1) body.push_back(0);
        qxtest::ts::PutLong(&p, int32_t(body.size()));
        p.insert(p.end(), body.begin(), body.end());
    }
    return p;
}

// Sends each request in turn as a message of the code (uids from uid on)
// and reads its reply; false when the connection fails.
bool SendEach(RawClient& c, int32_t code, int32_t uid, const std::vector<Bytes>& requests,
              std::vector<Reply>* replies) {
    for (const Bytes& p : requests) {
        Reply r;
        if (!c.Send(qxtest::ts::Message(0, code, uid++, p)) || !c.Read(&r)) return false;
        replies->push_back(r);
    }
    return true;
}

// The entries of a method reply: {access, bytes (type and value)}.
struct ReplyEntry {
    int32_t access = 0;
    Bytes bytes;
};
std::vector<ReplyEntry> ReplyEntries(const Bytes& payload) {
    std::vector<ReplyEntry> out;
    if (payload.size() < 4) return out;
    const int32_t n = qxtest::ts::GetLong(payload.data());
    size_t at = 4;
    for (int32_t i = 0; i < n && at + 8 <= payload.size(); i++) {
        ReplyEntry e;
        e.access = qxtest::ts::GetLong(&payload[at]);
        const int32_t size = qxtest::ts::GetLong(&payload[at + 4]);
        at += 8;
        if (size < 0 || at + size_t(size) > payload.size()) break;
        e.bytes.assign(payload.begin() + long(at), payload.begin() + long(at) + size);
        at += size_t(size);
        out.push_back(e);
    }
    return out;
}

// The value of an output entry that carries the type td.
Bytes ValueAfter(const ReplyEntry& e, const Bytes& td) {
    if (e.bytes.size() < td.size() || !std::equal(td.begin(), td.end(), e.bytes.begin())) return {};
    return Bytes(e.bytes.begin() + long(td.size()), e.bytes.end());
}

class TCPMethodsTest : public qxtest::TSNetFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpVIServer()); }
    void TearDown() override {
        TCPServerStop();
        Pump([] { return TSConnectionCount() == 0; }, 5000);
        TCPServerUninit();
        TearDownVIServer();
    }

    void Start() {
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                          "[qxrt]\r\nserver.tcp.port=0\r\nserver.tcp.access=\"+127.0.0.1\"\r\n");
        ASSERT_EQ(CfgInit(), kMgErrNone);
        ASSERT_EQ(TCPServerInit(), kMgErrNone);
        mPort = TCPServerGetPort();
        ASSERT_NE(mPort, 0);
    }

    template <typename F> auto Pumped(F f) {
        auto fut = std::async(std::launch::async, f);
        Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 3);
        return fut.get();
    }

    int32 OpenByName(RawClient* c, const char* name) {
        Bytes payload = Long(0);
        qxtest::ts::PutLong(&payload, 0);
        payload.push_back(uint8_t(std::strlen(name)));
        payload.insert(payload.end(), name, name + std::strlen(name));
        if (payload.size() & 1) payload.push_back(0);
        payload.push_back(0);
        payload.push_back(0);
        qxtest::ts::PutLong(&payload, 0);
        Reply r;
        if (!c->Send(qxtest::ts::Message(0, kTSGetVIRefSend, 0x21, payload)) || !c->Read(&r)) return 0;
        EXPECT_EQ(r.error, 0);
        return r.payload.size() == 8 ? qxtest::ts::GetLong(r.payload.data()) : 0;
    }

    uInt16 mPort = 0;
};

// The VI's tag methods: get one (name in; found and persistent out), remove
// one (removed out), remove all (count out). A name typed as a number is
// refused with 42 and the tag stays.
TEST_F(TCPMethodsTest, VITagMethodsWithInputsAndOutputs) {
    struct VIMembers {
        VIMembers() { EXPECT_EQ(VIMembersInstall(true), kMgErrNone); }
        ~VIMembers() { VIMembersInstall(false); }
    } members;
    VIRec* vi = qxtest::MakeFixtureVI("Add.vi");
    for (const auto& [name, persist] : {std::pair{"k", 1}, std::pair{"m", 0}}) {
        LStrHandle h = qxtest::LStrOf(std::string(name));
        MgErr err = -1;
        EXPECT_EQ(gVITagSeams.Now().set(&vi->taggedData, h, persist, nullptr, &err), 1);
        EXPECT_EQ(err, 0);
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes& kBool = tsgolden::kTDBoolean;
    const Bytes& kI32 = tsgolden::kTDI32;
    RawClient c;
    int32 ref = 0;
    std::vector<Reply> replies;
    Pumped([&] {
        if (!c.Connect(mPort) || !c.Greet()) return false;
        ref = OpenByName(&c, "Add.vi");
        const std::vector<Bytes> requests = {
            // 1038: the value is left in the server; found and persistent flow back.
            MethodPayload({ref, 1038}, {Skip(), In(kTDString, Str("k")), Skip(), Out(kBool), Out(kBool)}),
            // 1039 with the name typed as a number: refused.
            MethodPayload({ref, 1039}, {Skip(), In(kI32, Long(1)), Out(kBool)}),
            // 1039 with the output typed as a number: refused.
            MethodPayload({ref, 1039}, {Skip(), In(kTDString, Str("k")), Out(kI32)}),
            MethodPayload({ref, 1039}, {Skip(), In(kTDString, Str("k")), Out(kBool)}),
            MethodPayload({ref, 1038}, {Skip(), In(kTDString, Str("k")), Skip(), Out(kBool)}),
            MethodPayload({ref, 1036}, {Skip(), Out(kI32)}),
        };
        return SendEach(c, kTSVIDoMethodSend, 0x60, requests, &replies);
    });
    ASSERT_NE(ref, 0);
    ASSERT_EQ(replies.size(), 6u);
    for (const Reply& r : replies)
        EXPECT_EQ(r.code, kTSVIDoMethodReturn);
    // Get: found, persistent.
    EXPECT_EQ(replies[0].error, 0);
    std::vector<ReplyEntry> e = ReplyEntries(replies[0].payload);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[3].access, 1);
    EXPECT_EQ(ValueAfter(e[3], kBool), Bytes({1, 0}));
    EXPECT_EQ(ValueAfter(e[4], kBool), Bytes({1, 0}));
    // The foreign types: 42, nothing removed.
    EXPECT_EQ(replies[1].error, 42);
    EXPECT_EQ(replies[2].error, 42);
    // Remove: removed; the get then finds nothing.
    EXPECT_EQ(replies[3].error, 0);
    e = ReplyEntries(replies[3].payload);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(ValueAfter(e[2], kBool), Bytes({1, 0}));
    EXPECT_EQ(replies[4].error, 0);
    e = ReplyEntries(replies[4].payload);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(ValueAfter(e[3], kBool), Bytes({0, 0}));
    // Remove all: the one tag left.
    EXPECT_EQ(replies[5].error, 0);
    e = ReplyEntries(replies[5].payload);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(ValueAfter(e[1], kI32), Long(1));
    EXPECT_EQ(qxtest::OwnTagCount(vi->taggedData), 0);
}

// The application's connection defaults: inputs 1 and 3 replace them,
// outputs 2 and 4 read them back. A default typed as a DBL is refused (42)
// before anything changes.
TEST_F(TCPMethodsTest, AppConnectionInfoWithInputsAndOutputs) {
    struct AppMembers {
        AppMembers() { EXPECT_EQ(AppMembersInit(), kMgErrNone); }
        ~AppMembers() { AppMembersUninit(); }
    } members;
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes& kI32 = tsgolden::kTDI32;
    const Bytes& kDBL = tsgolden::kTDDBL;
    AppSettingSetInt(kSetVIServer336, 1234);
    AppSettingSetInt(kSetVIServer337, 4321);
    std::vector<Reply> replies;
    Pumped([&] {
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return false;
        const std::vector<Bytes> requests = {
            MethodPayload({2040}, {Skip(), In(kDBL, Bytes(8, 0x40)), Out(kI32), In(kI32, Long(7000)), Out(kI32)}),
            MethodPayload({2040}, {Skip(), In(kI32, Long(5000)), Out(kI32), In(kI32, Long(7000)), Out(kI32)}),
            // Fewer entries than parameters: the rest take their defaults.
            MethodPayload({2040}, {Skip(), Skip(), Out(kI32)}),
        };
        return SendEach(c, kTSAppDoMethodSend, 0x70, requests, &replies);
    });
    ASSERT_EQ(replies.size(), 3u);
    for (const Reply& r : replies)
        EXPECT_EQ(r.code, kTSAppDoMethodReturn);
    EXPECT_EQ(replies[0].error, 42);
    EXPECT_EQ(replies[1].error, 0);
    std::vector<ReplyEntry> e = ReplyEntries(replies[1].payload);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[1].access, 0);
    EXPECT_EQ(e[1].bytes, kI32); // an input carries its type only
    EXPECT_EQ(ValueAfter(e[2], kI32), Long(5000));
    EXPECT_EQ(ValueAfter(e[4], kI32), Long(7000));
    EXPECT_EQ(AppSettingInt(kSetVIServer336), 5000);
    EXPECT_EQ(AppSettingInt(kSetVIServer337), 7000);
    EXPECT_EQ(replies[2].error, 0);
    e = ReplyEntries(replies[2].payload);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(ValueAfter(e[2], kI32), Long(5000));
    EXPECT_TRUE(e[4].bytes.empty());
}

// The internal commands: 2022 runs the named command with its argument and
// answers what the command wrote in output 0, a variant (the help listing
// names every command); a name that no command has answers 53.
TEST_F(TCPMethodsTest, AppInternalCommandAnswersTheCommandsOutput) {
    struct AppMembers {
        AppMembers() { EXPECT_EQ(AppMembersInit(), kMgErrNone); }
        ~AppMembers() { AppMembersUninit(); }
    } members;
    struct Commands {
        Commands() { EXPECT_EQ(BuildInternalCommands(), kMgErrNone); }
        ~Commands() { DisposeInternalCommands(); }
    } commands;
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes kVariant = {0x00, 0x04, 0x00, 0x53};
    std::vector<Reply> replies;
    Pumped([&] {
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return false;
        const std::vector<Bytes> requests = {
            MethodPayload({2022}, {Out(kVariant), In(kTDString, Str("Help")), Skip()}),
            MethodPayload({2022}, {Out(kVariant), In(kTDString, Str("No Such Command")), Skip()}),
        };
        return SendEach(c, kTSAppDoMethodSend, 0x90, requests, &replies);
    });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].code, kTSAppDoMethodReturn);
    EXPECT_EQ(replies[0].error, 0);
    const std::vector<ReplyEntry> e = ReplyEntries(replies[0].payload);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].access, 1);
    const Bytes value = ValueAfter(e[0], kVariant);
    const std::string text(value.begin(), value.end());
    for (const char* name : {"Clear Mem Counters", "Dump Mem Counters", "GetDPrintfMirror"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    EXPECT_EQ(replies[1].code, kTSAppDoMethodReturn);
    EXPECT_EQ(replies[1].error, 53);
}

// 2038 installs a VI from an image only for a client that the TCP VI
// Server's host list allows, and that client is the peer of the connection
// the request came through: refused (1032) before anything loads; allowed,
// the loader loads the image (a VI file of the fixture builder) as the VI the
// folder names, with a reference, and a second install of that name is
// refused (1051); bytes that are no VI file do not load (7). Without a folder
// the VI goes where the preference file says: the folder of the application
// path setting (its default when unset), named startup.vi.

// The path of a VI in memory as text ("" without one).
std::string VIPathText(VIRec* vi) {
    std::string text;
    if (vi && vi->path) qxtest::GetPathText(vi->path, &text);
    return text;
}

// The loader on the fixture's target root (temporary folder C:\temp, file and
// resource managers, linker); the VIs it loaded go with it.
struct RealLoader {
    explicit RealLoader(const qxtest::TempTargetRoot& root) {
        std::filesystem::create_directories(root.Host("C/temp"));
        std::filesystem::create_directories(root.Host("C/kq-rt/lib"));
        AppDefaultFolders f;
        f.libDir = qxtest::TextPath("C:\\kq-rt\\lib");
        f.tempDir = qxtest::TextPath("C:\\temp");
        f.extra = FEmptyPath(nullptr);
        EXPECT_EQ(SetAppDefaultFolders(f), kMgErrNone);
        FDestroyPath(&f.libDir);
        FDestroyPath(&f.tempDir);
        FDestroyPath(&f.extra);
        EXPECT_EQ(InitSpecialDirs(), kMgErrNone);
        EXPECT_EQ(FMInit(), kMgErrNone);
        EXPECT_EQ(RInitResourceMgr(), kMgErrNone);
        EXPECT_EQ(InitLinker(), kMgErrNone);
        LinkLoadInit();
        VILoadSetVersions(0, 0);
    }
    ~RealLoader() {
        for (VIRec* vi : loaded) {
            DisposeVIRefList(vi);
            DisposeVI(vi, true);
        }
        VIRunPostedProcs();
        LinkLoadUninit();
        LinkerUninit();
        VILoadSetVersions(0, 0);
        RFiniResourceMgr();
        DisposeSpecialDirs();
    }
    std::vector<VIRec*> loaded;
};

// A small VI file: an I32 connector pane, an I32 with a default, code that
// returns.
Bytes SmallVIImage(const std::string& name) {
    vifixture::ViSpec p;
    p.name = name;
    p.conPane = vifixture::ParseTd("Func(0; 0 I32 'x')");
    vifixture::DataElem x;
    x.type = vifixture::ParseTd("I32");
    x.def = vifixture::Value::Int(41);
    p.data.push_back(x);
    vifixture::CodeSpec code;
    code.body = {0xC3, 0x90, 0x90, 0x90}; // ret
    p.code = vifixture::BuildCode(code);
    return vifixture::BuildVI(p).bytes;
}

TEST_F(TCPMethodsTest, InstallVIAsksTheRequestsOwnConnectionForItsClient) {
    struct AppMembers {
        AppMembers() { EXPECT_EQ(AppMembersInit(), kMgErrNone); }
        ~AppMembers() {
            AppMembersUninit();
            QxAccessTablesUninit();
        }
    } members;
    RealLoader loader(mRoot);
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto flatPath = [](const char* text) {
        Path target = qxtest::TextPath(text);
        Bytes flat(size_t(FFlattenPath(target, nullptr)));
        FFlattenPath(target, flat.data());
        FDestroyPath(&target);
        return flat;
    };
    const Bytes path = flatPath("C:\\vis\\installed.vi");
    const Bytes file = SmallVIImage("small.vi");
    Bytes sized = Long(int32_t(file.size()));
    sized.insert(sized.end(), file.begin(), file.end());
    const Entry image = In(kTDString, sized);
    const Bytes withPath = MethodPayload({2038}, {Skip(), Skip(), image, In(tsgolden::kTDPath, path)});
    const Bytes withoutPath = MethodPayload({2038}, {Skip(), Skip(), image});
    const auto allow = [](const char* hosts) {
        CPStrHandle list = QxNewAccessList({hosts});
        EXPECT_EQ(QxAccessTableRespecify(kQxTcpServerHosts, list), kMgErrNone);
        AZDisposeHandle(reinterpret_cast<UHandle>(list));
    };
    RawClient c;
    int32 uid = 0x90;
    const auto install = [&](const Bytes& request) {
        int32 error = -1;
        EXPECT_TRUE(Pumped([&] {
            Reply r;
            if (!c.Send(qxtest::ts::Message(0, kTSAppDoMethodSend, uid++, request)) || !c.Read(&r)) return false;
            error = r.code == kTSAppDoMethodReturn ? r.error : -1;
            return true;
        }));
        return error;
    };
    const auto installed = [](const char* name) { return FindVIOnList(qxtest::PStrBuf(name)); };
    ASSERT_TRUE(Pumped([&] { return c.Connect(mPort) && c.Greet(); }));
    allow("+10.0.0.1");
    EXPECT_EQ(install(withPath), 1032);
    EXPECT_EQ(installed("installed.vi"), nullptr);
    allow("+127.0.0.1");
    EXPECT_EQ(install(withPath), 0);
    VIRec* vi = installed("installed.vi");
    ASSERT_NE(vi, nullptr);
    loader.loaded.push_back(vi);
    EXPECT_EQ(VIPathText(vi), "C:\\vis\\installed.vi");
    int32 refs = 0;
    VIRefListCount(vi, &refs);
    EXPECT_EQ(refs, 1);
    EXPECT_EQ(install(withPath), 1051);
    // Bytes that are no VI file: nothing loads.
    const Bytes junk = MethodPayload(
        {2038}, {Skip(), Skip(), In(kTDString, Str("RSRC")), In(tsgolden::kTDPath, flatPath("C:\\vis\\junk.vi"))});
    EXPECT_EQ(install(junk), 7);
    EXPECT_EQ(installed("junk.vi"), nullptr);

    struct Case {
        const char* appPath; // null: unset
        const char* dir;
    };
    const Case cases[] = {{nullptr, "C:\\kq-rt\\startup"},
                          {"C:\\apps\\main.exe", "C:\\apps"},
                          {"main.exe", "C:\\kq-rt\\startup"}}; // not absolute: the default
    for (const Case& k : cases) {
        if (k.appPath) {
            Path p = nullptr;
            ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(k.appPath), int32(std::strlen(k.appPath)), &p),
                      kMgErrNone);
            ASSERT_EQ(CfgWrite(kCfgPath, "RTTarget.ApplicationPath", &p), kMgErrNone);
            FDestroyPath(&p);
        } else
            CfgRemove("RTTarget.ApplicationPath");
        EXPECT_EQ(install(withoutPath), 0) << (k.appPath ? k.appPath : "unset");
        VIRec* startup = installed("startup.vi");
        ASSERT_NE(startup, nullptr);
        EXPECT_EQ(VIPathText(startup), std::string(k.dir) + "\\startup.vi");
        // Gone before the next case installs a VI of that name again.
        DisposeVIRefList(startup);
        DisposeVI(startup, true);
    }
}

// Methods whose parameters are images, client records and object
// references: the server takes their entries and answers what the method
// wrote. 1016, 1059 and 1062 answer 53 (no panel images here); 1057 answers
// the VI's three icons, each as {depth, width, height, pixel bytes}, and
// refuses an image typed as a string (42); 1072 takes its entries and is then
// refused to a remote client (1032); an entry past a method's parameters
// is refused (1).
TEST_F(TCPMethodsTest, ImageAndClientMethodsTakeTheirParameters) {
    struct VIMembers {
        VIMembers() { EXPECT_EQ(VIMembersInstall(true), kMgErrNone); }
        ~VIMembers() { VIMembersInstall(false); }
    } members;
    RealLoader loader(mRoot);
    VIRec* vi = qxtest::MakeFixtureVI("Add.vi");
    qxtest::TestPath file("C:\\icons.rsc");
    ASSERT_EQ(RCreateFile(file, 1, FourCC("QXEN"), FourCC("QXIN"), 0666), kMgErrNone);
    MCCookie rf = 0;
    ASSERT_EQ(ROpenFile(file, kFMOpenReadWrite, &rf, nullptr, nullptr), kMgErrNone);
    const struct {
        uInt32 type;
        int32 depth;
    } icons[] = {{FourCC("ICON"), 1}, {FourCC("icl4"), 4}, {FourCC("icl8"), 8}};
    for (const auto& icon : icons) {
        const int32 size = 128 * icon.depth;
        UHandle h = AZNewHandle(size);
        for (int32 i = 0; i < size; ++i)
            (*h)[i] = uChar(i * 7 + icon.depth);
        ASSERT_EQ(RAdd(h, rf, icon.type, 1, reinterpret_cast<ConstPStr>("\0")), kMgErrNone);
    }
    vi->resFile = rf;
    vi->resourceId = 1;
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes& kI32 = tsgolden::kTDI32;
    // A cluster of three I32 and an array of U8.
    const Bytes kImage = {0x00, 0x20, 0x00, 0x50, 0x00, 0x04, 0x00, 0x04, 0x00, 0x03, 0x00,
                          0x04, 0x00, 0x03, 0x00, 0x04, 0x00, 0x03, 0x00, 0x0E, 0x00, 0x40,
                          0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x05};
    const Entry untypedOut = {true, {}, {}};
    RawClient c;
    int32 ref = 0;
    std::vector<Reply> replies;
    Pumped([&] {
        if (!c.Connect(mPort) || !c.Greet()) return false;
        ref = OpenByName(&c, "Add.vi");
        const std::vector<Bytes> requests = {
            MethodPayload({ref, 1016}, {Skip(), In(kI32, Long(24)), Out(kImage)}),
            MethodPayload({ref, 1059}, {Skip(), Skip(), untypedOut}),
            MethodPayload({ref, 1062}, {Skip(), In(kI32, Long(4))}),
            MethodPayload({ref, 1057}, {Skip(), Out(kImage), Out(kImage), Out(kImage)}),
            MethodPayload({ref, 1057}, {Skip(), Skip(), untypedOut}),
            MethodPayload({ref, 1057}, {Skip(), Out(kTDString)}),
            MethodPayload({ref, 1072}, {Skip(), untypedOut, Out(kI32)}),
            MethodPayload({ref, 1016}, {Skip(), Skip(), Skip(), Skip()}),
        };
        return SendEach(c, kTSVIDoMethodSend, 0xA0, requests, &replies);
    });
    vi->resFile = 0;
    RCloseFile(rf);
    ASSERT_NE(ref, 0);
    ASSERT_EQ(replies.size(), 8u);
    for (const Reply& r : replies)
        EXPECT_EQ(r.code, kTSVIDoMethodReturn);
    EXPECT_EQ(replies[0].error, 53);
    EXPECT_EQ(replies[1].error, 53);
    EXPECT_EQ(replies[2].error, 53);
    // The icons: {depth, 32, 32, n, the resource's bytes}.
    const auto image = [](int32 depth) {
        Bytes b = Long(depth);
        for (int32 v : {32, 32, 128 * depth})
            qxtest::ts::PutLong(&b, v);
        for (int32 i = 0; i < 128 * depth; ++i)
            b.push_back(uint8_t(i * 7 + depth));
        return b;
    };
    EXPECT_EQ(replies[3].error, 0);
    std::vector<ReplyEntry> e = ReplyEntries(replies[3].payload);
    ASSERT_EQ(e.size(), 4u);
    for (int32 k = 0; k < 3; ++k) {
        EXPECT_EQ(e[size_t(k + 1)].access, 1);
        EXPECT_EQ(ValueAfter(e[size_t(k + 1)], kImage), image(icons[k].depth)) << k;
    }
    // An output sent without a type takes the parameter's own; the entries
    // left off are answered empty.
    EXPECT_EQ(replies[4].error, 0);
    e = ReplyEntries(replies[4].payload);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_TRUE(e[1].bytes.empty());
    EXPECT_EQ(ValueAfter(e[2], kImage), image(4));
    EXPECT_TRUE(e[3].bytes.empty());
    EXPECT_EQ(replies[5].error, 42);
    EXPECT_EQ(replies[6].error, 1032);
    EXPECT_EQ(replies[7].error, 1);
}

// 2046: whether two object references designate the same object, in output
// 3; the references may be sent with any type. Two references to one object
// are the same, references to two objects are not, and a number that is no
// reference is the same as nothing.
TEST_F(TCPMethodsTest, AppSameObjectComparesTwoReferences) {
    struct AppMembers {
        AppMembers() { EXPECT_EQ(AppMembersInit(), kMgErrNone); }
        ~AppMembers() { AppMembersUninit(); }
    } members;
    VIRec* vi = qxtest::MakeFixtureVI("objects.vi");
    static int sObjects[2];
    int32 a = 0, a2 = 0, b = 0;
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &sObjects[0], kQXClassControl, 0, 0, &a), kMgErrNone);
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &sObjects[1], kQXClassControl, 0, 0, &b), kMgErrNone);
    QXObjRef* second = nullptr;
    ASSERT_EQ(NewQXObjRef(vi, nullptr, &sObjects[0], kThisAppRefnum, kQXClassControl, 0, 0, 0, &second, false, &a2),
              kMgErrNone);
    ASSERT_NE(a2, a);
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes& kI32 = tsgolden::kTDI32;
    const Bytes& kBool = tsgolden::kTDBoolean;
    struct Case {
        int32 first, second;
        uint8_t same;
    };
    const Case cases[] = {{a, a, 1}, {a, a2, 1}, {a, b, 0}, {a, 0x7FFF0001, 0}};
    std::vector<Reply> replies;
    Pumped([&] {
        RawClient c;
        if (!c.Connect(mPort) || !c.Greet()) return false;
        std::vector<Bytes> requests;
        for (const Case& k : cases)
            requests.push_back(
                MethodPayload({2046}, {Skip(), In(kI32, Long(k.first)), In(kI32, Long(k.second)), Out(kBool)}));
        return SendEach(c, kTSAppDoMethodSend, 0xB0, requests, &replies);
    });
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].code, kTSAppDoMethodReturn);
        EXPECT_EQ(replies[i].error, 0);
        const std::vector<ReplyEntry> e = ReplyEntries(replies[i].payload);
        ASSERT_EQ(e.size(), 4u);
        EXPECT_EQ(e[3].access, 1);
        EXPECT_EQ(ValueAfter(e[3], kBool), Bytes({cases[i].same, 0}));
    }
    DisposeVIRefList(vi);
}

} // namespace
