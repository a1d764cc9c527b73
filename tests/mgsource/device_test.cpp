// Tests of the device manager and the countdown thread. The driver is a real
// relocatable code image in a 'QXSB' resource file in the system folder of a
// temporary target root: its main routine is machine code that counts its
// calls and answers the routine table inside the image; each table entry is
// a jump through a cell to one of the C++ routines below, which play the
// driver's side.

#include "mgsource/extcode/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"
#include "tools/mqimage/mqimage.h"
#include "tools/resfixture/resfixture.h"

namespace {

namespace rf = resfixture;

// ---- The driver's side ----------------------------------------------------------------

struct FakeDriver {
    std::mutex lock; // the driver's own state; the device lock already serialises its routines
    int32 openResult = 0;
    int32 closeResult = 0;
    int32 pollsToComplete = 0; // 0: every request completes at dispatch
    // Requests in the order they were dispatched. DrvPoll completes the front one, so the oldest
    // finishes first.
    std::vector<DevRequest*> pending;
    std::vector<int32> kinds; // every dispatched kind, in order
    std::vector<DevRequest*> killed;
    int32 lastMagic = 0;
    int32 opens = 0, closes = 0, polls = 0;
    // Polls still needed until the front request completes. There is one counter for the whole
    // queue, not one per request.
    int32 countdown = 0;
};
// The routines are entered from the image with no context argument of their own, so they reach
// their state through this pointer. It is valid from SetUp to the end of TearDown.
FakeDriver* gDrv = nullptr;
int32 gMainCalls = 0; // incremented by the image's own main routine

// Gives each request kind its own result, so a test can tell from the value alone which kind the
// driver was handed.
int16 DoneResult(int32 kind) {
    return int16(100 + kind);
}

// Stores a driver number that depends on the unit, 7 for unit 0 and 8 for unit 1, so that a test
// can see that each device was opened with its own unit.
int32 DrvOpen(DevHandle dev, void*, int32 magic, int32 unit) {
    std::lock_guard hold(gDrv->lock);
    gDrv->opens++;
    gDrv->lastMagic = magic;
    (*dev)->driverNumber = int16(7 + unit);
    return gDrv->openResult;
}

void DrvDispatch(DevHandle, DevRequest* req) {
    std::lock_guard hold(gDrv->lock);
    gDrv->kinds.push_back(req->kind);
    // A kill arrives as the same record that is pending, now with the kill kind, so the address is
    // enough to find it. The erase takes out every copy, which matters when a record was
    // dispatched twice.
    if (req->kind == kDevKill) {
        std::erase(gDrv->pending, req);
        gDrv->killed.push_back(req);
        req->result = 0;
        return;
    }
    // A request that stays pending restarts the shared countdown, so it also delays the older
    // ones. With 0 polls configured, the result is there before the dispatch returns.
    if (gDrv->pollsToComplete > 0) {
        req->result = kDevInProgress;
        gDrv->pending.push_back(req);
        gDrv->countdown = gDrv->pollsToComplete;
    } else {
        req->result = DoneResult(req->kind);
    }
}

int32 DrvPoll(int32) {
    std::lock_guard hold(gDrv->lock);
    gDrv->polls++;
    // The countdown moves only while something is pending. With 2 polls configured, the first call
    // lowers it to 1 and returns 0, and the second reaches 0 and completes the front request.
    if (gDrv->pending.empty() || --gDrv->countdown > 0) return 0;
    DevRequest* req = gDrv->pending.front();
    gDrv->pending.erase(gDrv->pending.begin());
    req->result = DoneResult(req->kind);
    // Restarted for the next request in the queue, which needs its full number of polls again.
    gDrv->countdown = gDrv->pollsToComplete;
    return 1;
}

// The result is set by the test. Any request still pending should have been killed before this
// runs, which the tests check through the killed list.
int32 DrvClose(DevHandle, int32) {
    std::lock_guard hold(gDrv->lock);
    gDrv->closes++;
    return gDrv->closeResult;
}

// ---- The driver's image -----------------------------------------------------------------

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// The code image: header ("DRVR" at 8, version big-endian at 12), the entry
// cell (40), main (44: inc dword [gMainCalls]; mov eax, table; ret), the
// table (56), four stubs (72: jmp dword [cell]) and their cells (96).
std::vector<uint8_t> DriverImage(int32 version = 2, const char* magic = "DRVR", bool nullTable = false) {
    mqimage::ImageSpec fspec;
    std::vector<uint8_t>& b = fspec.body;
    // 112 bytes are the layout's end: the last of the four cells starts at 108 and takes 4 bytes.
    b.assign(112, 0x90);
    std::memset(b.data(), 0, 40);
    std::memcpy(b.data() + 8, magic, 4);
    mqimage::SetVersion(b, version);
    // For values that are offsets within the image: the place is also recorded as a fixup, so that
    // it can be turned into an address once the image has its place in memory. Absolute addresses
    // of this process are written with Put32 alone.
    auto fix = [&](uint32_t at, uint32_t value) {
        Put32(b, at, value);
        fspec.fixups.push_back({at, true});
    };
    fix(40, 44);
    b[44] = 0xFF;
    b[45] = 0x05;
    // The address is stored in 32 bits, as are those of the routines below, so the image works
    // only in a 32-bit process.
    Put32(b, 46, uint32_t(reinterpret_cast<uintptr_t>(&gMainCalls)));
    b[50] = 0xB8;
    // A null table is written without a fixup, since relocation would turn the 0 into a
    // valid-looking address.
    if (nullTable)
        Put32(b, 51, 0);
    else
        fix(51, 56);
    b[55] = 0xC3;
    const void* routines[4] = {reinterpret_cast<const void*>(&DrvOpen), reinterpret_cast<const void*>(&DrvDispatch),
                               reinterpret_cast<const void*>(&DrvPoll), reinterpret_cast<const void*>(&DrvClose)};
    // Traced for i = 1: the table entry at 60 points to the stub at 78, whose operand at 80 points
    // to the cell at 100, and that cell holds the address of DrvDispatch.
    for (uint32_t i = 0; i < 4; ++i) {
        fix(56 + 4 * i, 72 + 6 * i);
        b[72 + 6 * i] = 0xFF;
        b[73 + 6 * i] = 0x25;
        fix(74 + 6 * i, 96 + 4 * i);
        Put32(b, 96 + 4 * i, uint32_t(reinterpret_cast<uintptr_t>(routines[i])));
    }
    // The offset of the entry cell, not of the code: the cell at 40 in turn leads to main at 44.
    fspec.entryOffset = 40;
    return mqimage::Build(fspec);
}

rf::Bytes DriverFile(const std::string& name, const std::vector<uint8_t>& image, const char* fileType = "QXSB") {
    rf::Contents c;
    // The file type must be exactly four characters and a terminator, because the pointer is read
    // as an array of five.
    c.fileType = rf::Fcc(*reinterpret_cast<const char(*)[5]>(fileType));
    rf::Resource r;
    // The resource type stays the same whatever the file type is. A file made with another file
    // type therefore differs from a good one in that respect only.
    r.type = rf::Fcc("QXSB");
    r.id = 128;
    r.name = name;
    r.data = image;
    c.resources.push_back(r);
    return rf::Write(c).bytes;
}

using PS = qxtest::PStrBuf;

// An occurrence whose firing sets a flag, from the firing thread.
struct FiredFlag {
    // The handler is registered with the address of this object, so the object has to stay in
    // place until the destructor has released the handler.
    FiredFlag() {
        occ = AllocOccur();
        h = AllocOccurHdlrImmediate(occ, &Set, this, nullptr);
        OnOccurrence(h, true);
    }
    ~FiredFlag() {
        // Released in the reverse order of creation, the handler before the occurrence it is
        // attached to.
        DeallocOccurHdlr(h);
        DeallocOccur(occ);
    }
    static void Set(void* arg) { static_cast<FiredFlag*>(arg)->fired = true; }
    bool Fired() {
        // Firings still waiting for the firing thread are run first. Without this, a false answer
        // could mean only that the firing had not been delivered yet.
        OccurRunPending(kOccurFiringThread);
        return fired.load();
    }
    Occurrence occ = 0;
    OccurHdlr h = 0;
    std::atomic<bool> fired{false};
};

class Devices : public ::testing::Test {
protected:
    // Memory and threads come first, and the target root is set before the settings, file and
    // resource managers start, so that these work on the temporary root. The driver state is in
    // place before the device manager starts.
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
        ASSERT_EQ(InitOccurrences(), kMgErrNone);
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        gDrv = &mDriver;
        // The counter is global and raised by machine code, so it would otherwise carry over from
        // the previous test.
        gMainCalls = 0;
        ASSERT_EQ(DevMgrInit(), kMgErrNone);
    }
    void TearDown() override {
        // Must come before gDrv is cleared: devices that a test left open are closed here, and
        // DrvClose goes through that pointer.
        DevMgrExit();
        // Stops a countdown thread that a test left running, before its word and tick procedure
        // are taken away.
        CDMgrFinish();
        CDMgrSetCountdownWord(nullptr);
        CDMgrSetTickProc(nullptr);
        ExtCodeSetQXRTTable(nullptr);
        RFiniResourceMgr();
        CfgFini();
        pl::SetTargetRoot(nullptr);
        gDrv = nullptr;
    }
    // The resource gets the same name as the file, which is what a load by name expects. The
    // mismatch test writes its file directly for that reason.
    void Install(const std::string& name, const std::vector<uint8_t>& image,
                 const std::string& folder = "C/kq-rt/system", const char* fileType = "QXSB") {
        std::filesystem::create_directories(mRoot.Host(folder));
        ASSERT_TRUE(rf::SaveFile(mRoot.Host(folder + "/" + name), DriverFile(name, image, fileType)));
    }
    DevHandle Open(const std::string& name, int16 unit, MgErr* err) { return DevOpen(PS(name), unit, err); }
    void SetBool(const char* key, bool on) {
        // Boolean settings are written from an int32, so the bool is widened before its address is
        // passed.
        int32 v = on;
        ASSERT_EQ(CfgWrite(kCfgBool, key, &v), kMgErrNone);
    }
    qxtest::TempTargetRoot mRoot;
    FakeDriver mDriver;
};

TEST_F(Devices, TwoUnitsLoadTheDriverOnceAndClosingBothUnloadsIt) {
    Install("fakedrv", DriverImage());
    // Only the address of this table matters. It is registered before the first open, because the
    // driver's code receives it when it is loaded.
    void* table[kQXRTTableSlots] = {};
    ExtCodeSetQXRTTable(table);
    qxtest::ReportCapture reports;
    // Starts with a value that is not success, so the check below proves that a successful open
    // writes the error code too.
    MgErr err = 99;
    DevHandle d0 = Open("fakedrv", 0, &err);
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(err, kMgErrNone);
    DevHandle d1 = Open("fakedrv", 1, &err);
    ASSERT_NE(d1, nullptr);
    // The image's main routine ran once while the driver's open ran twice: the second unit shares
    // the loaded code, and its use count is 2.
    EXPECT_EQ(gMainCalls, 1);
    EXPECT_EQ(mDriver.opens, 2);
    EXPECT_EQ(mDriver.lastMagic, kDrvrOpenMagic);
    EXPECT_EQ((*d0)->driver, (*d1)->driver);
    EXPECT_EQ((*d0)->driver->useCount, 2);
    EXPECT_EQ((*d0)->driverNumber, 7);
    EXPECT_EQ((*d1)->driverNumber, 8);
    // The driver's code got the compatibility table's address as its data word.
    EXPECT_EQ((*d0)->driver->code->mData, int32(reinterpret_cast<uintptr_t>(table)));
    // The engine's printf writes hex digits in upper case.
    char binSearch[64];
    std::snprintf(binSearch, sizeof binSearch, "BinSearch of handle 0x%lX returns 0",
                  (unsigned long)reinterpret_cast<uintptr_t>(d0));
    EXPECT_EQ(reports.Count(binSearch), 1);
    // The same name and unit answer the open device.
    EXPECT_EQ(Open("fakedrv", 0, &err), d0);
    // Answering an open device neither calls the driver again nor adds a use: a single DevClose of
    // d0 below removes it.
    EXPECT_EQ(mDriver.opens, 2);
    EXPECT_EQ(DevMgrDeviceCount(), 2);

    EXPECT_EQ(DevClose(d0), kMgErrNone);
    EXPECT_EQ(DevMgrDeviceCount(), 1);
    // The code stays loaded for the remaining unit, and the last close unloads it.
    EXPECT_EQ((*d1)->driver->useCount, 1);
    EXPECT_EQ(DevClose(d1), kMgErrNone);
    EXPECT_EQ(mDriver.closes, 2);
    EXPECT_EQ(DevMgrDeviceCount(), 0);
    // Unloaded: the next open loads the code again.
    DevHandle again = Open("fakedrv", 0, &err);
    ASSERT_NE(again, nullptr);
    // The count of main calls is the proof of the reload, since main runs once per load.
    EXPECT_EQ(gMainCalls, 2);
    EXPECT_EQ(DevClose(again), kMgErrNone);
}

TEST_F(Devices, CallsDispatchEveryKindAndCompleteSynchronously) {
    Install("fakedrv", DriverImage());
    MgErr err;
    DevHandle dev = Open("fakedrv", 3, &err);
    ASSERT_NE(dev, nullptr);
    struct Case {
        int32 kind;
        // Each entry binds the selector that picks the kind: for DevReadWrite 0 reads and 1
        // writes, for DevCtrlStat 1 controls and 0 asks the status.
        int16 (*call)(DevHandle, DevRequest*);
    } cases[] = {
        {kDevRead, [](DevHandle d, DevRequest* r) { return DevReadWrite(d, r, 0, 0, 0); }},
        {kDevWrite, [](DevHandle d, DevRequest* r) { return DevReadWrite(d, r, 1, 0, 0); }},
        {kDevControl, [](DevHandle d, DevRequest* r) { return DevCtrlStat(d, r, 1, 0, 0); }},
        {kDevStatus, [](DevHandle d, DevRequest* r) { return DevCtrlStat(d, r, 0, 0, 0); }},
    };
    // With 0 the driver answers during dispatch. With 3 it leaves the request in progress, and the
    // synchronous call has to poll until it is done.
    for (int32 polls : {0, 3}) {
        mDriver.pollsToComplete = polls;
        for (const Case& c : cases) {
            DevRequest req;
            // Filled with garbage, so that the checks below show which fields the call sets itself
            // instead of relying on a cleared record.
            std::memset(&req, 0xAB, sizeof req);
            FiredFlag flag;
            req.occur = flag.occ;
            int32 pollsBefore = mDriver.polls;
            EXPECT_EQ(c.call(dev, &req), DoneResult(c.kind)) << c.kind;
            EXPECT_EQ(req.result, DoneResult(c.kind));
            EXPECT_EQ(req.kind, c.kind);
            EXPECT_EQ(req.unit, 3);
            EXPECT_EQ(req.reserved, 0u);
            EXPECT_EQ(req.link, nullptr);
            EXPECT_EQ(req.occur, 0); // the call's own occurrence argument
            // Exactly as many polls as the driver needs: none after an immediate answer, three
            // otherwise. Afterwards the request must be off the device's pending list.
            EXPECT_EQ(mDriver.polls - pollsBefore, polls) << c.kind;
            EXPECT_EQ((*dev)->pending, nullptr);
        }
    }
    // A pending request completed by the busy polling fires its occurrence.
    mDriver.pollsToComplete = 2;
    FiredFlag flag;
    DevRequest req{};
    // The call asks for asynchronous handling, but the setting is off, so it comes back with the
    // final result. The occurrence is fired all the same.
    EXPECT_EQ(DevReadWrite(dev, &req, 0, 1, flag.occ), DoneResult(kDevRead)); // async off: synchronous
    EXPECT_TRUE(flag.Fired());
    // Missing request, unknown device.
    EXPECT_EQ(DevReadWrite(dev, nullptr, 0, 0, 0), kMgErrNoRequest);
    EXPECT_EQ(DevKillIO(dev, nullptr), kMgErrNoRequest);
    EXPECT_EQ(DevClose(dev), kMgErrNone);
    // From here on dev is a closed handle that the manager no longer knows. The calls must answer
    // with an error, which DevCtrlStat also stores in the request.
    DevRequest late{};
    EXPECT_EQ(DevCtrlStat(dev, &late, 1, 0, 0), kMgErrUnknownDevice);
    EXPECT_EQ(late.result, kMgErrUnknownDevice);
    EXPECT_EQ(DevKillIO(dev, &late), kMgErrUnknownDevice);
    int32 polls = mDriver.polls;
    ProdDriver(dev); // unknown: the driver is not called
    EXPECT_EQ(mDriver.polls, polls);
    EXPECT_EQ(DevClose(dev), kMgErrUnknownDevice);
}

TEST_F(Devices, AsynchronousCallsCompleteThroughProdDriverAndCanBeKilled) {
    Install("fakedrv", DriverImage());
    // The setting has to be written before CDMgrInit for the check below to hold. Without it, the
    // calls in this test would wait for completion.
    SetBool("useAsyncDeviceCalls", true);
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    ASSERT_TRUE(CDMgrUseAsyncDeviceCalls());
    MgErr err;
    DevHandle dev = Open("fakedrv", 0, &err);
    ASSERT_NE(dev, nullptr);
    // Both requests are dispatched before the first poll, and the second restarts the countdown at
    // 2. The first ProdDriver lowers it to 1, and the next one completes a.
    mDriver.pollsToComplete = 2;
    FiredFlag first, second;
    DevRequest a{}, b{};
    EXPECT_EQ(DevReadWrite(dev, &a, 1, 1, first.occ), kDevInProgress);
    EXPECT_EQ(DevCtrlStat(dev, &b, 1, 1, second.occ), kDevInProgress);
    EXPECT_EQ((*dev)->pending, &b); // newest first
    EXPECT_EQ(b.link, &a);
    // Two polls complete the first request: unlinked, its occurrence fired.
    ProdDriver(dev);
    EXPECT_FALSE(first.Fired());
    ProdDriver(dev);
    EXPECT_TRUE(first.Fired());
    EXPECT_EQ(a.result, DoneResult(kDevWrite));
    // The completed request sat at the end of the list, behind b. Unlinking it leaves b as the
    // head and must also clear b's link.
    EXPECT_EQ((*dev)->pending, &b);
    EXPECT_EQ(b.link, nullptr);
    // The second is killed: the driver sees a kind-0 request for that record.
    EXPECT_EQ(DevKillIO(dev, &b), kMgErrNone);
    EXPECT_EQ((*dev)->pending, nullptr);
    ASSERT_EQ(mDriver.killed.size(), 1u);
    EXPECT_EQ(mDriver.killed[0], &b);
    EXPECT_FALSE(second.Fired());
    // A close kills what is still pending first.
    DevRequest c{};
    EXPECT_EQ(DevReadWrite(dev, &c, 0, 1, 0), kDevInProgress);
    // A driver that reports an error on close makes DevClose fail, but the device is gone
    // nevertheless: the count below is 0.
    mDriver.closeResult = 5;
    EXPECT_EQ(DevClose(dev), kMgErrDriverFailed);
    ASSERT_EQ(mDriver.killed.size(), 2u);
    EXPECT_EQ(mDriver.killed[1], &c);
    EXPECT_EQ(DevMgrDeviceCount(), 0);
}

TEST_F(Devices, ARequestHandedInAgainWhilePendingKeepsThePendingListWhole) {
    Install("fakedrv", DriverImage());
    SetBool("useAsyncDeviceCalls", true);
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    MgErr err;
    DevHandle dev = Open("fakedrv", 0, &err);
    ASSERT_NE(dev, nullptr);
    // High enough that nothing completes during the test, so the list changes only through the
    // calls themselves.
    mDriver.pollsToComplete = 100;
    DevRequest a{}, b{};
    EXPECT_EQ(DevReadWrite(dev, &a, 0, 1, 0), kDevInProgress);
    EXPECT_EQ(DevReadWrite(dev, &b, 0, 1, 0), kDevInProgress);
    // The list is b, a at this point. The record has to leave its old place before it becomes the
    // head again, otherwise a would link to b and b back to a, and a walk over the list would
    // never end.
    EXPECT_EQ(DevReadWrite(dev, &a, 1, 1, 0), kDevInProgress);
    EXPECT_EQ((*dev)->pending, &a);
    EXPECT_EQ(a.link, &b);
    EXPECT_EQ(b.link, nullptr);
    EXPECT_EQ(DevClose(dev), kMgErrNone);
    // One kill for each record, although a was dispatched twice.
    EXPECT_EQ(mDriver.killed.size(), 2u);
}

TEST_F(Devices, DriversThatCannotBeLoadedOrOpenedFail) {
    // Each file has a single defect in the order of the loading steps: file type, version, magic
    // and routine table. The last one is sound and is refused by the driver itself.
    Install("notype", DriverImage(), "C/kq-rt/system", "TEST");
    Install("oldver", DriverImage(1));
    Install("nomagic", DriverImage(2, "XXXX"));
    Install("notable", DriverImage(2, "DRVR", true));
    Install("refuses", DriverImage());
    // A file whose resource has another name.
    ASSERT_TRUE(rf::SaveFile(mRoot.Host("C/kq-rt/system/noname"), DriverFile("other", DriverImage())));
    // The expected report tells the failures apart, since the error code is the same for each. A
    // null report means that no text is checked for that case.
    struct Case {
        const char* name;
        const char* report;
    } cases[] = {
        {"missing", "ROpenFile failed in LoadDRVR"},  {"notype", "file type mismatch in LoadDRVR"},
        {"noname", "resource not found in LoadDRVR"}, {"oldver", "PrepExternalCode error in LoadDRVR"},
        {"nomagic", "magic ID mismatch in LoadDRVR"}, {"notable", nullptr},
    };
    for (const Case& c : cases) {
        qxtest::ReportCapture reports;
        MgErr err = 0;
        EXPECT_EQ(Open(c.name, 0, &err), nullptr) << c.name;
        EXPECT_EQ(err, kMgErrDriverFailed) << c.name;
        if (c.report) {
            EXPECT_EQ(reports.Count(c.report), 1) << c.name;
        }
    }
    // The driver's open refuses: the freshly loaded code is disposed again.
    mDriver.openResult = 9;
    MgErr err = 0;
    EXPECT_EQ(Open("refuses", 0, &err), nullptr);
    EXPECT_EQ(err, kMgErrDriverFailed);
    EXPECT_EQ(DevMgrDeviceCount(), 0);
    mDriver.openResult = 0;
    // If the refused open had left the code loaded, the next open would reuse it and main would
    // not run again. One more call proves that it was unloaded.
    int32 mains = gMainCalls;
    DevHandle dev = Open("refuses", 0, &err);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(gMainCalls, mains + 1);
    EXPECT_EQ(DevClose(dev), kMgErrNone);
    // An empty name is refused as a bad argument, unlike the driver failures above.
    EXPECT_EQ(Open("", 0, &err), nullptr);
    EXPECT_EQ(err, kMgErrArg);
}

TEST_F(Devices, DriverFolderFromTheQuorvexRTDirSetting) {
    Install("elsewhere", DriverImage(), "C/drivers");
    MgErr err = 0;
    // The driver is not in the default system folder, so the first attempt fails. The same open
    // succeeds once the setting names the folder, without a restart of the device manager.
    EXPECT_EQ(Open("elsewhere", 0, &err), nullptr);
    Path dir = nullptr;
    const char text[] = "C:\\drivers";
    // The length leaves out the terminator of the literal.
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(sizeof text - 1), &dir), kMgErrNone);
    ASSERT_EQ(CfgWrite(kCfgPath, "QUORVEXRTDir", &dir), kMgErrNone);
    FDestroyPath(&dir);
    DevHandle dev = Open("elsewhere", 0, &err);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(DevClose(dev), kMgErrNone);
}

TEST_F(Devices, NotStartedAnswersTwoAndExitClosesEveryDevice) {
    Install("fakedrv", DriverImage());
    MgErr err;
    ASSERT_NE(Open("fakedrv", 0, &err), nullptr);
    ASSERT_NE(Open("fakedrv", 1, &err), nullptr);
    // Neither device was closed by the test, so the two close calls counted below come from the
    // shutdown itself.
    DevMgrExit();
    EXPECT_EQ(mDriver.closes, 2);
    DevMgrExit(); // a second end does nothing
    EXPECT_EQ(Open("fakedrv", 0, &err), nullptr);
    // With the manager ended, an open is answered with kMgErrMemFull rather than with a driver
    // error.
    EXPECT_EQ(err, kMgErrMemFull);
    // The window query gives its fixed result with a place for the handle and with null alike.
    // What happens to the variable is not checked.
    void* window = reinterpret_cast<void*>(1);
    EXPECT_EQ(GetQXAppWindHandle(&window), kAppWindHandleResult);
    EXPECT_EQ(GetQXAppWindHandle(nullptr), kAppWindHandleResult);
}

TEST_F(Devices, ConcurrentCallsAreSerialisedAndCloseWaitsForThem) {
    Install("fakedrv", DriverImage());
    MgErr err;
    DevHandle dev = Open("fakedrv", 0, &err);
    ASSERT_NE(dev, nullptr);
    // Two polls per request keep every call busy for a while, so calls from different threads
    // really compete for the device.
    mDriver.pollsToComplete = 2;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                DevRequest r{};
                // Odd threads write and even ones ask the status. The two kinds have different
                // results, so a completion delivered to the wrong request would be counted as
                // wrong.
                int16 got = (t & 1) ? DevReadWrite(dev, &r, 1, 0, 0) : DevCtrlStat(dev, &r, 0, 0, 0);
                if (got != DoneResult((t & 1) ? kDevWrite : kDevStatus)) wrong++;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Four threads with 50 calls each: every call must have reached the driver exactly once.
    EXPECT_EQ(mDriver.kinds.size(), 200u);
    EXPECT_EQ(DevClose(dev), kMgErrNone);
}

// ---- Countdown thread ----------------------------------------------------------------------

struct TickWaiter {
    // Runs on the countdown thread. The count changes under the lock, so a waiter cannot miss a
    // tick between testing its condition and going to sleep.
    static void Tick() {
        std::lock_guard hold(sLock);
        sTicks++;
        sCv.notify_all();
    }
    // Waits (at most 10 s) until pred holds after a tick.
    template <typename Pred> static bool WaitFor(Pred pred) {
        // The condition is evaluated with the lock held and must not take it again. It is tested
        // before the first wait, so a condition that already holds returns at once.
        std::unique_lock hold(sLock);
        return sCv.wait_for(hold, std::chrono::seconds(10), pred);
    }
    static std::mutex sLock;
    static std::condition_variable sCv;
    static int sTicks;
};
std::mutex TickWaiter::sLock;
std::condition_variable TickWaiter::sCv;
int TickWaiter::sTicks = 0;

TEST_F(Devices, CountdownThreadDecrementsWordsToZeroAndCallsTheTickProc) {
    int32 interval = 1;
    ASSERT_EQ(CfgWrite(kCfgInt32, "CDIntervalTicks", &interval), kMgErrNone);
    uInt32 word = 5;
    uInt32 zero = 0;
    // The countdown thread works on these words at the same time, which is why they are reached
    // through atomic references.
    std::atomic_ref<uInt32>(*CDMgrSharedCountdownWord()).store(3);
    CDMgrSetCountdownWord(&word);
    TickWaiter::sTicks = 0;
    CDMgrSetTickProc(&TickWaiter::Tick);
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    EXPECT_EQ(CDMgrInterval(), 1);
    // Eight ticks are more than either start value, 5 and 3. Without a stop at 0, an unsigned word
    // would have wrapped around to a huge number by then.
    ASSERT_TRUE(TickWaiter::WaitFor([&] { return TickWaiter::sTicks >= 8; }));
    EXPECT_EQ(std::atomic_ref<uInt32>(word).load(), 0u); // never below 0
    EXPECT_EQ(std::atomic_ref<uInt32>(*CDMgrSharedCountdownWord()).load(), 0u);
    // A word at 0 stays 0.
    CDMgrSetCountdownWord(&zero);
    int seen = TickWaiter::sTicks;
    ASSERT_TRUE(TickWaiter::WaitFor([&] { return TickWaiter::sTicks >= seen + 3; }));
    EXPECT_EQ(std::atomic_ref<uInt32>(zero).load(), 0u);
    EXPECT_EQ(CDMgrInit(), kMgErrNone); // once only: still the same thread
    EXPECT_EQ(CDMgrFinish(), kMgErrNone);
    // An interval of 0 shows that no countdown is running. Finishing a second time is still a
    // success.
    EXPECT_EQ(CDMgrInterval(), 0);
    EXPECT_EQ(CDMgrFinish(), kMgErrNone);
}

// A tick procedure whose first call, on the first thread to tick, stalls
// until released; later ticks are counted per thread.
struct StallingTick {
    static void Tick() {
        // The lock is held on entry, but the wait below gives it up while stalled. Otherwise
        // neither the test nor a second countdown thread could get in.
        std::unique_lock hold(sLock);
        const auto me = std::this_thread::get_id();
        if (!sHaveFirst) {
            sHaveFirst = true;
            sFirst = me;
            sStalled = true;
            sCv.notify_all();
            // Bounded, so that a test that fails before it releases the thread does not leave it
            // stalled for good.
            sCv.wait_for(hold, std::chrono::seconds(60), [] { return sReleased; });
            // The stalled call is not counted. Any count in sFirstTicks therefore means that the
            // first thread ticked again after its release.
            return;
        }
        ++(me == sFirst ? sFirstTicks : sOtherTicks);
        sCv.notify_all();
    }
    template <typename Pred> static bool WaitFor(Pred pred) {
        std::unique_lock hold(sLock);
        return sCv.wait_for(hold, std::chrono::seconds(10), pred);
    }
    // Before a test: no thread has ticked yet (a thread of an earlier run
    // has left by then).
    static void Reset() {
        std::lock_guard hold(sLock);
        sHaveFirst = sStalled = sReleased = false;
        sFirst = std::thread::id();
        sFirstTicks = sOtherTicks = 0;
    }
    static std::mutex sLock;
    static std::condition_variable sCv;
    static bool sHaveFirst, sStalled, sReleased;
    static std::thread::id sFirst;
    static int sFirstTicks, sOtherTicks;
};
std::mutex StallingTick::sLock;
std::condition_variable StallingTick::sCv;
bool StallingTick::sHaveFirst = false;
bool StallingTick::sStalled = false;
bool StallingTick::sReleased = false;
std::thread::id StallingTick::sFirst;
int StallingTick::sFirstTicks = 0;
int StallingTick::sOtherTicks = 0;

// Waits, bounded, until no more than n countdown threads are left.
bool ThreadsLeftAtMost(int32 n) {
    // Yields between checks and sleeps 1 ms on every hundredth round, which makes 1000 sleeps, so
    // at least about a second, before it gives up.
    for (int i = 0; i < 100000; ++i) {
        if (CDMgrThreadsLeft() <= n) return true;
        std::this_thread::yield();
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return CDMgrThreadsLeft() <= n;
}

TEST_F(Devices, ACountdownThreadGivenUpOnStopsByItselfAndLeavesTheNextOneAlone) {
    int32 interval = 1;
    ASSERT_EQ(CfgWrite(kCfgInt32, "CDIntervalTicks", &interval), kMgErrNone);
    StallingTick::Reset();
    CDMgrSetTickProc(&StallingTick::Tick);
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    // The stop below must meet a thread that is inside its tick, otherwise the thread would simply
    // end in time and nothing would be left behind.
    ASSERT_TRUE(StallingTick::WaitFor([] { return StallingTick::sStalled; }));
    // The stop gives up on the stalled thread, which runs on.
    ThSetTerminateTimeout(20);
    // The short timeout makes the stop give up quickly. It reports success even so, and only the
    // count of threads left shows that the old one still exists.
    EXPECT_EQ(CDMgrFinish(), kMgErrNone);
    ThSetTerminateTimeout(10000);
    EXPECT_EQ(CDMgrThreadsLeft(), 1);
    // A new start has a thread of its own, which ticks.
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    // The old thread is still alive, so its id cannot have been reused, and ticks counted as other
    // ones must come from the new thread.
    ASSERT_TRUE(StallingTick::WaitFor([] { return StallingTick::sOtherTicks >= 3; }));
    {
        // Set under the lock that the stalled thread's condition is tested with, so that the
        // wake-up cannot be lost.
        std::lock_guard hold(StallingTick::sLock);
        StallingTick::sReleased = true;
        StallingTick::sCv.notify_all();
    }
    // Released, the old thread sees its own stop and leaves without another
    // tick; the new one goes on ticking.
    ASSERT_TRUE(ThreadsLeftAtMost(1));
    int seen = 0;
    {
        std::lock_guard hold(StallingTick::sLock);
        seen = StallingTick::sOtherTicks;
    }
    // Twenty more ticks of the new thread show that it survived the end of the old one, and give a
    // wrong extra tick of the old one time to appear.
    ASSERT_TRUE(StallingTick::WaitFor([&] { return StallingTick::sOtherTicks >= seen + 20; }));
    {
        std::lock_guard hold(StallingTick::sLock);
        EXPECT_EQ(StallingTick::sFirstTicks, 0);
    }
    EXPECT_EQ(CDMgrInterval(), 1);
    EXPECT_EQ(CDMgrFinish(), kMgErrNone);
    EXPECT_TRUE(ThreadsLeftAtMost(0));
}

TEST_F(Devices, NegativeIntervalBehavesAsTheDefault) {
    int32 interval = -5;
    // Three cases lead to the default of 55: a negative value, 0 and a missing setting. The thread
    // is finished in between, because a second CDMgrInit while it runs would keep the old
    // interval.
    ASSERT_EQ(CfgWrite(kCfgInt32, "CDIntervalTicks", &interval), kMgErrNone);
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    EXPECT_EQ(CDMgrInterval(), 55);
    EXPECT_EQ(CDMgrFinish(), kMgErrNone);
    interval = 0;
    ASSERT_EQ(CfgWrite(kCfgInt32, "CDIntervalTicks", &interval), kMgErrNone);
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    EXPECT_EQ(CDMgrInterval(), 55);
    EXPECT_EQ(CDMgrFinish(), kMgErrNone);
    ASSERT_EQ(CfgRemove("CDIntervalTicks"), kMgErrNone);
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    EXPECT_EQ(CDMgrInterval(), 55);
}

TEST_F(Devices, HardWaitVeryHighRaisesThePriorityClassTable) {
    SetBool("HardWaitVeryHigh", true);
    int32 before = 0;
    // Passing the value as the third argument reads the entry, passing it as the second writes it.
    // The old value is read before CDMgrInit changes it and is also part of the expected report.
    ASSERT_EQ(ThPriorityMapGetSet(kThPriVeryHigh, nullptr, &before), kMgErrNone);
    qxtest::ReportCapture reports;
    ASSERT_EQ(CDMgrInit(), kMgErrNone);
    int32 after = 0;
    ThPriorityMapGetSet(kThPriVeryHigh, nullptr, &after);
    EXPECT_EQ(after, 14);
    EXPECT_EQ(reports.Count("change system priority " + std::to_string(before) + " to 14 for gHardWaitVeryHigh"), 1);
    // Puts the old priority back, since the table belongs to the process and would otherwise
    // affect the tests that follow.
    ThPriorityMapGetSet(kThPriVeryHigh, &before, nullptr);
}

} // namespace
