// The IrDA covers over the NC layer and the fake "irda.dll"
// (tests/support/fakes/irda.cpp) in a temporary target root: service names
// cut to their field, listeners, opens and the device list.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/threads/occurmgr.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/dio/tcpsupp.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/support/target_root.h"

namespace {

using IrGetFn = int (*)(const char*);
using IrSetFn = void (*)(int);
using IrVoidFn = void (*)();
using IrBytesFn = const unsigned char* (*)();

// The null handle makes LStrFromPtr allocate a new one, which the caller owns and must give to
// DSDisposeHandle.
LStrHandle Str(const std::string& s) {
    LStrHandle h = nullptr;
    EXPECT_EQ(LStrFromPtr(&h, int32(s.size()), s.data()), kMgErrNone);
    return h;
}

// The length comes from cnt, as the bytes need no terminator. A null handle gives a readable
// "<null>", so a failed comparison prints instead of crashing.
std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string("<null>");
}

// The service name of a library address: {af, device id, service}.
std::string Service(const unsigned char* a) {
    // The service starts at byte 6, after 2 bytes of family and 4 of device id. Looking at up to
    // 26 bytes, more than the 24 expected, lets a name that was not cut show up as too long.
    return std::string(reinterpret_cast<const char*>(a + 6), strnlen(reinterpret_cast<const char*>(a + 6), 26));
}

// Laid over the bytes that follow the list's count, so the order and sizes of the fields must
// match what IrdaEnumDevicesCover writes.
struct Device {
    uInt32 id;
    LStrHandle name;
};

class TCPSuppIrdaTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        // The DLL must be in the target root's system directory before LoadExternalLib asks for it
        // by bare name below.
        std::filesystem::copy_file(QX_FAKE_IRDA, mRoot.Host("C/kq-rt/system/irda.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\nirdaOnPharLapType=0\n");
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        ASSERT_EQ(qxtest::InitOccurrencesWithoutSettings(), kMgErrNone);
        ExtCodeInit();
        ASSERT_EQ(LoadExternalLib("irda.dll", &mLib, nullptr), kMgErrNone);
        Bind("IrFake_SetDeviceCount", &mSetDevices);
        Bind("IrFake_Reset", &mReset);
        Bind("IrFake_ConnectAddr", &mConnectAddr);
        Bind("IrFake_BindAddr", &mBindAddr);
        mReset();
        NCSetIPSocketSet(qxtest::nclinux::Set());
        ASSERT_EQ(NCPollInit(), kMgErrNone);
        ASSERT_EQ(NCInit(), kMgErrNone);
        ASSERT_TRUE(IrdaAvailable());
    }
    // Fn is deduced from the member passed in, so the member's type alone decides how the export
    // is called; nothing checks it against the real signature. The return type is void because
    // ASSERT_EQ needs it.
    template <typename Fn> void Bind(const char* name, Fn* out) {
        void* p = nullptr;
        ASSERT_EQ(LoadExternalFunc(name, mLib, &p), kMgErrNone) << name;
        *out = reinterpret_cast<Fn>(p);
    }
    // The NC layer ends first, while its socket set and the library are still in place.
    void TearDown() override {
        NCExit();
        NCSetIPSocketSet(nullptr);
        // mLib stays null if SetUp stopped before loading; the bound function pointers are dead
        // after this.
        if (mLib) UnloadExternalLib(mLib);
        EndOccurrences();
        WEventQueueInit(0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }

    // As a member it outlives TearDown, which resets the target root before this is destroyed.
    qxtest::TempTargetRoot mRoot;
    pl::HMODULE mLib = nullptr;
    IrSetFn mSetDevices = nullptr;
    IrVoidFn mReset = nullptr;
    IrBytesFn mConnectAddr = nullptr;
    IrBytesFn mBindAddr = nullptr;
};

TEST_F(TCPSuppIrdaTest, ServiceNamesAreCutTo24Characters) {
    // 26 letters and 4 digits: the cut to 24 must end at 'X', dropping "YZ0123".
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    LStrHandle name = Str(thirty);
    int32 listener = 0;
    ASSERT_EQ(IrdaCreateListener(&name, &listener), kMgErrNone);
    EXPECT_NE(listener, 0);
    EXPECT_EQ(Service(mBindAddr()), thirty.substr(0, 24));
    EXPECT_EQ(TCPCloseCover(uInt32(listener)), kMgErrNone);
    // A null listener pointer creates nothing.
    EXPECT_EQ(IrdaCreateListener(&name, nullptr), kMgErrNone);
    int32 deviceId = 0x0A0B0C0D, conn = 0;
    TCPOpenParams pb{nullptr, -7, 0};
    const MgErr err = IrdaOpenConnCover(&pb, 0, &deviceId, &conn, &name);
    ASSERT_EQ(err, kMgErrNone);
    EXPECT_NE(conn, 0);
    EXPECT_EQ(pb.conn, uInt32(conn));
    const unsigned char* a = mConnectAddr();
    uInt32 id;
    // The id sits at offset 2, which is not aligned for a uInt32, so it is copied out.
    std::memcpy(&id, a + 2, 4);
    EXPECT_EQ(id, 0x0A0B0C0Du);
    EXPECT_EQ(Service(a), thirty.substr(0, 24));
    EXPECT_EQ(TCPCloseCover(uInt32(conn)), kMgErrNone);
    // The covers left the handle with the caller: it served three calls and is freed once, here.
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
}

TEST_F(TCPSuppIrdaTest, DeviceList) {
    // No device in range: count 0, the list left as it was.
    mSetDevices(0);
    // Starts at -1 so that a 0 afterwards proves the cover wrote it.
    int16 count = -1;
    UHandle list = nullptr;
    EXPECT_EQ(IrdaEnumDevicesCover(&count, &list), kMgErrNone);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    // Three: the third's name fills its whole 22-byte field.
    mSetDevices(3);
    ASSERT_EQ(IrdaEnumDevicesCover(&count, &list), kMgErrNone);
    ASSERT_EQ(count, 3);
    ASSERT_NE(list, nullptr);
    int32 n = 0;
    // The block starts with a 4-byte count, and the device entries follow it.
    std::memcpy(&n, *list, 4);
    ASSERT_EQ(n, 3);
    // This points into the list's own block, so it is valid only until the list is disposed.
    const auto* d = reinterpret_cast<const Device*>(*list + 4);
    // The last name has exactly 22 characters, leaving no room for a terminator in its field; a
    // read past the field would make the text longer.
    const char* names[] = {"dev0", "dev1", "QX-IRDA-FULL-NAME-22CH"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d[i].id, uInt32(0x1000 + i));
        EXPECT_EQ(Text(d[i].name), names[i]);
    }
    // Count only.
    count = 0;
    EXPECT_EQ(IrdaEnumDevicesCover(&count, nullptr), kMgErrNone);
    EXPECT_EQ(count, 3);
    // The name handles go first, since they are reached through the list's block.
    for (int i = 0; i < 3; ++i)
        DSDisposeHandle(reinterpret_cast<UHandle>(d[i].name));
    DSDisposeHandle(list);
}

} // namespace
