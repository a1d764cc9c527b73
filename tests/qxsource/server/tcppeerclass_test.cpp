// A TCP VI Server client's value that names a class of generic refnums the
// engine does not know, over a real loopback socket: a variant holding a
// refnum of that class whose saved session data names a library on the
// loader's path and a describe callback in it. The engine's own files may
// define a class that way; a peer's bytes may not pick code for the engine to
// run: the library stays unloaded and the request is refused with the error
// for a class the engine does not know. A class the engine knows reads as
// before.

#include <gtest/gtest.h>

#include <chrono>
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
#include "qxsource/server/appprops.h"
#include "qxsource/server/refobj.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/vi/debugcmds.h"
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

} // namespace
