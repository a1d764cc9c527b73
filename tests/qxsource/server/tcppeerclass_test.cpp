// A TCP VI Server client's value that names a class of generic refnums the
// engine does not know, over a real loopback socket: a variant holding a
// refnum of that class whose saved session data names a library on the
// loader's path and a describe callback in it. The engine's own files may
// define a class that way; a peer's bytes may not pick code for the engine to
// run: the library stays unloaded and the request is refused with the error
// for a class the engine does not know. A class the engine knows reads as
// before. The same holds for a control's value a peer sets from flattened
// bytes (the VI method 1009).

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/settings/config.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxdata/objmgr.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/refobj.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/viprops.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/vi/debugcmds.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/qxsource/server/tsnet_fixture.h"
#include "tests/support/target_root.h"
#include "tests/support/tsrawclient.h"

namespace {

using namespace std::chrono_literals;
using qxtest::ts::Bytes;
using qxtest::ts::RawClient;
using qxtest::ts::Reply;

constexpr int kWaitMs = 20000;
// The internal command's answer to an argument that holds no text.
constexpr int32 kErrNotText = 91;

void Append(Bytes* b, const Bytes& more) {
    b->insert(b->end(), more.begin(), more.end());
}
void PutCounted(Bytes* b, const std::string& s) {
    qxtest::ts::PutLong(b, int32_t(s.size()));
    b->insert(b->end(), s.begin(), s.end());
}

const Bytes kTDVariant = {0x00, 0x04, 0x00, 0x53};
const Bytes kTDString = {0x00, 0x08, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};

// The stored descriptor of a by-reference generic refnum (kind 28) of class
// "PeerClass", type "T": the kind word, then the two names as short strings
// made up to even lengths.
Bytes PeerRefnumTD() {
    Bytes td = {0x00, 0x12, 0x00, 0x70, 0x00, 0x1C, 9};
    for (char c : std::string("PeerClass"))
        td.push_back(uint8_t(c));
    td.push_back(1);
    td.push_back('T');
    return td;
}

// A flattened variant holding one such refnum: no object name, then the saved
// session data (library, describe callback, callback version, the library's
// block), then no attributes; its length word first.
Bytes PeerVariant(const std::string& library) {
    Bytes body = PeerRefnumTD();
    qxtest::ts::PutLong(&body, 0); // the refnum's object name: none
    PutCounted(&body, library);
    PutCounted(&body, "GenOpenSession");
    qxtest::ts::PutLong(&body, 1);
    PutCounted(&body, "S:7");
    qxtest::ts::PutLong(&body, 0); // attributes
    Bytes v;
    qxtest::ts::PutLong(&v, int32_t(body.size() + 4));
    Append(&v, body);
    return v;
}

// The flattened value of such a refnum alone: what follows its descriptor
// in the variant.
Bytes PeerRefnumValue(const std::string& library) {
    const Bytes v = PeerVariant(library);
    const size_t skip = 4 + PeerRefnumTD().size();
    return Bytes(v.begin() + long(skip), v.end() - 4); // without the attribute count
}

// An application method request: the method, then per parameter {wants the
// value back, size, type and value}.
struct Entry {
    bool out = false;
    Bytes td, value;
};
Bytes MethodPayload(int32_t method, const std::vector<Entry>& entries) {
    Bytes p;
    qxtest::ts::PutLong(&p, method);
    qxtest::ts::PutLong(&p, int32_t(entries.size()));
    for (const Entry& e : entries) {
        qxtest::ts::PutLong(&p, e.out ? 1 : 0);
        Bytes body = e.td;
        Append(&body, e.value);
        if (body.size() & 1) body.push_back(0);
        qxtest::ts::PutLong(&p, int32_t(body.size()));
        Append(&p, body);
    }
    return p;
}

// A VI whose panel holds one control, "Session", a refnum of the peer's
// class (its descriptor in memory form), in a data space whose front-panel
// data objects the DCO module set up.
struct SessionPanel {
    static constexpr int32 kDCOTable = 400;
    static constexpr int32 kState = kDCOTable + 60;
    static constexpr int32 kValue = kState + 32;
    static constexpr int32 kSlot = kValue + 8;
    static constexpr int32 kLayout = kSlot + 8;
    static constexpr int32 kSize = kLayout + int32(sizeof(DSLayout));

    explicit SessionPanel(const char* name) {
        vi = qxtest::MakeFixtureVI(name);
        UHandle old = vi->mainDS;
        vi->mainDS = nullptr;
        DisposeDataSpace(old, false);
        UHandle dsh = NewVIDataSpace(vi, nullptr, kSize - int32(kQXDataSpaceHeaderSize), false);
        QXDataSpaceHeader* ds = DSHeader(dsh);
        uChar* base = reinterpret_cast<uChar*>(ds);
        std::memset(base + kQXDataSpaceHeaderSize, 0, kSize - kQXDataSpaceHeaderSize);
        omtest::Bytes types(6, 0);
        types[2] = kTDCluster;
        const uInt16 one = 1;
        std::memcpy(types.data() + 4, &one, 2);
        const int32 tdOffset = int32(types.size());
        const omtest::Bytes td =
            omtest::Named(omtest::TDBytesOf(kTDRefnum, omtest::GenericId(0x1C, "PeerClass", "T")), "Session");
        types.insert(types.end(), td.begin(), td.end());
        const uInt16 mapSize = uInt16(types.size());
        std::memcpy(types.data(), &mapSize, 2);
        typeMap = DSNewHandle(int32(types.size()));
        std::memcpy(*typeMap, types.data(), types.size());
        ds->typeMap = uInt32(uintptr_t(typeMap));
        auto* e = reinterpret_cast<QXDCOEntry*>(base + kDCOTable);
        e->index = 0;
        e->stateOffset = kState;
        e->valueOffset = kValue;
        e->slotOffset = kSlot;
        e->tdOffset = tdOffset;
        e->size = 4;
        e->copyProc = 3;
        auto* l = reinterpret_cast<DSLayout*>(base + kLayout);
        l->w[kLayDCOCount] = 1;
        l->w[kLayDCOTable] = kDCOTable;
        DSB(ds)->layoutOffset = kLayout;
        DSC(ds)->dsSize = kSize;
        ds->multiThreaded = 1;
        EXPECT_EQ(DCOTableInit(ds), kMgErrNone);
    }
    ~SessionPanel() {
        DSHeader(vi->mainDS)->typeMap = 0; // our descriptor list is no type map of the data
        DSDisposeHandle(typeMap);
    }
    int32 Slot() const {
        QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
        int32 v = 0;
        std::memcpy(&v, DCOSlot(ds, DCOEntryAt(ds, 0)), 4);
        return v;
    }

    VIRec* vi = nullptr;
    UHandle typeMap = nullptr;
};

class TCPPeerClassTest : public qxtest::TSNetFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpVIServer());
        // A library that no class has loaded, where the loader finds bare names.
        std::filesystem::create_directories(mRoot.Host("C/libs"));
        std::filesystem::copy_file(QX_FAKE_GENLIB, mRoot.Host("C/libs/peerlib.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        pl::SetEnvironmentVariableA("PATH", "C:\\libs");
        ExtCodeInit();
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(OMInit(), kMgErrNone);
        ASSERT_EQ(AppMembersInit(), kMgErrNone);
        ASSERT_EQ(BuildInternalCommands(), kMgErrNone);
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                          "[qxrt]\r\nserver.tcp.port=0\r\nserver.tcp.access=\"+127.0.0.1\"\r\n");
        ASSERT_EQ(CfgInit(), kMgErrNone);
        ASSERT_EQ(TCPServerInit(), kMgErrNone);
        mPort = TCPServerGetPort();
        ASSERT_NE(mPort, 0);
    }
    void TearDown() override {
        TCPServerStop();
        Pump([] { return TSConnectionCount() == 0; }, 5000);
        TCPServerUninit();
        DisposeInternalCommands();
        AppMembersUninit();
        RefObjDisposeAll();
        OMUninit();
        if (mLib) UnloadExternalLib(mLib);
        TearDownVIServer();
        pl::ResetEnvironment();
    }

    // The internal command "Help" (2022) with a variant as its argument: the
    // server reads every input before the method runs.
    Reply Request(const Bytes& variant) {
        auto fut = std::async(std::launch::async, [&] {
            Reply r;
            RawClient c;
            if (!c.Connect(mPort) || !c.Greet()) return r;
            const Bytes p = MethodPayload(
                2022, {{true, kTDVariant, {}}, {false, kTDString, Str("Help")}, {false, kTDVariant, variant}});
            if (!c.Send(qxtest::ts::Message(0, kTSAppDoMethodSend, 0x51, p)) || !c.Read(&r)) r.code = -1;
            return r;
        });
        Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 3);
        return fut.get();
    }
    static Bytes Str(const std::string& s) {
        Bytes b;
        PutCounted(&b, s);
        return b;
    }

    // The VI method 1009 on the VI of name: the control "Session" set from
    // the flattened value, the type left out.
    Reply SetSession(const char* name, const Bytes& value) {
        auto fut = std::async(std::launch::async, [&] {
            Reply r;
            RawClient c;
            if (!c.Connect(mPort) || !c.Greet()) return r;
            Bytes open;
            qxtest::ts::PutLong(&open, 0);
            qxtest::ts::PutLong(&open, 0);
            open.push_back(uint8_t(std::strlen(name)));
            open.insert(open.end(), name, name + std::strlen(name));
            if (open.size() & 1) open.push_back(0);
            open.push_back(0);
            open.push_back(0);
            qxtest::ts::PutLong(&open, 0);
            Reply opened;
            if (!c.Send(qxtest::ts::Message(0, kTSGetVIRefSend, 0x21, open)) || !c.Read(&opened) || opened.error != 0 ||
                opened.payload.size() != 8) {
                r.code = -2;
                return r;
            }
            Bytes p;
            qxtest::ts::PutLong(&p, qxtest::ts::GetLong(opened.payload.data()));
            const Bytes entries = MethodPayload(1009, {{},
                                                       {false, kTDString, Str("Session")},
                                                       {false, kTDString, Str("")},
                                                       {false, kTDString, Counted(value)}});
            p.insert(p.end(), entries.begin(), entries.end());
            if (!c.Send(qxtest::ts::Message(0, kTSVIDoMethodSend, 0x22, p)) || !c.Read(&r)) r.code = -1;
            return r;
        });
        Pump([&] { return fut.wait_for(0s) == std::future_status::ready; }, kWaitMs * 3);
        return fut.get();
    }
    static Bytes Counted(const Bytes& bytes) {
        Bytes b;
        qxtest::ts::PutLong(&b, int32_t(bytes.size()));
        Append(&b, bytes);
        return b;
    }

    uInt16 mPort = 0;
    pl::HMODULE mLib = nullptr;
};

TEST_F(TCPPeerClassTest, APeersValueDefinesNoClassAndLoadsNoLibrary) {
    const int32 loaded = ExtCodeLoadedCount();
    const int32 objects = RefObjListCount(false);
    const Reply r = Request(PeerVariant("peerlib.dll"));
    EXPECT_EQ(r.code, kTSAppDoMethodReturn);
    EXPECT_EQ(r.error, kMgErrOMNoClass);
    EXPECT_EQ(ExtCodeLoadedCount(), loaded) << "the library the peer named was loaded";
    EXPECT_EQ(RefObjListCount(false), objects);
    // The connection goes on: the same request without the refnum is answered.
    Bytes empty;
    qxtest::ts::PutLong(&empty, 12);
    Append(&empty, {0x00, 0x04, 0x00, 0x00});
    qxtest::ts::PutLong(&empty, 0);
    const Reply ok = Request(empty);
    EXPECT_EQ(ok.code, kTSAppDoMethodReturn);
    EXPECT_EQ(ok.error, 0);
}

// A class the engine defined itself (from its library, as its own VIs do)
// still reads from a peer's value; nothing more is loaded.
TEST_F(TCPPeerClassTest, AClassTheEngineKnowsStillReads) {
    char err[256] = "";
    ASSERT_EQ(LoadExternalLib("peerlib.dll", &mLib, err), kMgErrNone) << err;
    TD* td = GenRefnumTypeFromNames("PeerClass", "T");
    ASSERT_NE(td, nullptr);
    ASSERT_EQ(GenClassFromLibrary(TDGetOMId(td), "peerlib.dll", "GenOpenSession", 1), kMgErrNone);
    DSDisposePtr(reinterpret_cast<UPtr>(td));
    const int32 loaded = ExtCodeLoadedCount();
    const int32 objects = RefObjListCount(false);
    const Reply r = Request(PeerVariant("peerlib.dll"));
    EXPECT_EQ(r.code, kTSAppDoMethodReturn);
    // The value is read (its refnum registered); the command then answers
    // that a refnum is no text for it.
    EXPECT_EQ(RefObjListCount(false), objects + 1);
    EXPECT_EQ(r.error, kErrNotText);
    EXPECT_EQ(ExtCodeLoadedCount(), loaded);
}

// A control's value set by a peer from flattened bytes (the VI method 1009)
// that name a class the engine does not know: refused with the error for
// such a class, the library stays unloaded and the control keeps its value.
// Once the engine knows the class, the same bytes set the control.
TEST_F(TCPPeerClassTest, APeersControlValueDefinesNoClassAndLoadsNoLibrary) {
    struct VIMembers {
        VIMembers() { EXPECT_EQ(VIMembersInstall(true), kMgErrNone); }
        ~VIMembers() { VIMembersInstall(false); }
    } members;
    SessionPanel panel("session.vi");
    const int32 loaded = ExtCodeLoadedCount();
    const int32 objects = RefObjListCount(false);
    Reply r = SetSession("session.vi", PeerRefnumValue("peerlib.dll"));
    EXPECT_EQ(r.code, kTSVIDoMethodReturn);
    EXPECT_EQ(r.error, kMgErrOMNoClass);
    EXPECT_EQ(ExtCodeLoadedCount(), loaded) << "the library the peer named was loaded";
    EXPECT_EQ(RefObjListCount(false), objects);
    EXPECT_EQ(panel.Slot(), 0);

    char err[256] = "";
    ASSERT_EQ(LoadExternalLib("peerlib.dll", &mLib, err), kMgErrNone) << err;
    TD* td = GenRefnumTypeFromNames("PeerClass", "T");
    ASSERT_NE(td, nullptr);
    ASSERT_EQ(GenClassFromLibrary(TDGetOMId(td), "peerlib.dll", "GenOpenSession", 1), kMgErrNone);
    DSDisposePtr(reinterpret_cast<UPtr>(td));
    const int32 known = ExtCodeLoadedCount();
    r = SetSession("session.vi", PeerRefnumValue("peerlib.dll"));
    EXPECT_EQ(r.code, kTSVIDoMethodReturn);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(RefObjListCount(false), objects + 1);
    EXPECT_NE(panel.Slot(), 0);
    EXPECT_EQ(ExtCodeLoadedCount(), known);
}

} // namespace
