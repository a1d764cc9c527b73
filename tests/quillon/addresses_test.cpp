// Unique ids, this machine's name and address, the Hosts list and the host
// table. The socket layer is a table of the test's own: this machine's
// network device and its name resolver are what each case needs, which the
// one proxied loopback device cannot be.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/threads.h"
#include "quillon/hosts.h"
#include "quillon/qnglobals.h"
#include "quillon/qnsockseams.h"
#include "quillon/realsocket.h"
#include "quillon/uniqueid.h"
#include "tests/support/seam_scope.h"

namespace {

// The machine the socket table describes.
struct FakeMachine {
    std::string device;        // the one device that exists ("" none)
    std::string deviceAddress; // its IPv4 address
    std::string hostName;
    std::map<std::string, std::vector<std::string>> resolves;
    // Raised by each HostByName call, so a case can prove that an answer was parsed or kept
    // instead of looked up again.
    int lookups = 0;
};
// Global because the functions in the socket table are plain pointers with no context argument;
// SetUp gives each Addresses case an empty one.
FakeMachine gMachine;

// Static storage, since DeviceCfg hands out a pointer to it. Each successful call overwrites the
// last answer.
uint8_t gCfg[kProxyDeviceCfgSize];
char gNtoa[16];
// One resolver answer in three linked parts: gEntry points to gEntryList, whose pointers lead into
// gEntryAddresses. All three must outlive HostByName's return, and the next successful lookup
// replaces them.
QXHostEnt gEntry;
std::vector<uint32_t> gEntryAddresses;
std::vector<char*> gEntryList;

// Without the empty check, a machine with no device would match a request for the name "". 7 is an
// arbitrary non-zero handle, and the only one DeviceCfg accepts.
int32 QN_SOCKAPI DeviceHandle(const char* name) {
    return !gMachine.device.empty() && gMachine.device == name ? 7 : 0;
}
void* QN_SOCKAPI DeviceCfg(int32 handle) {
    if (handle != 7) return nullptr;
    std::memset(gCfg, 0, sizeof gCfg);
    uint32_t a = inet_addr(gMachine.deviceAddress.c_str());
    // inet_addr already gives network byte order, so the bytes go in unchanged. memcpy spares the
    // offset from having to be aligned for a uint32_t.
    std::memcpy(gCfg + kProxyDeviceCfgAddr, &a, 4);
    return gCfg;
}
char* QN_SOCKAPI Ntoa(QXInAddr in) {
    in_addr a{};
    a.s_addr = in.s_addr;
    std::snprintf(gNtoa, sizeof gNtoa, "%s", inet_ntoa(a));
    return gNtoa;
}
// inet_pton takes nothing but four full decimal parts, where inet_addr would also read "10.1".
// Names and empty text therefore give kQXInaddrNone, which is how the code under test learns that
// it has to ask the resolver.
uInt32 QN_SOCKAPI InetAddr(const char* text) {
    in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : kQXInaddrNone;
}
int32 QN_SOCKAPI HostName(char* name, int32 len) {
    std::snprintf(name, size_t(len), "%s", gMachine.hostName.c_str());
    return 0;
}
QXHostEnt* QN_SOCKAPI HostByName(const char* name) {
    // Counted before the search, so lookups that fail are counted too.
    ++gMachine.lookups;
    auto it = gMachine.resolves.find(name);
    if (it == gMachine.resolves.end()) return nullptr;
    gEntryAddresses.clear();
    for (const std::string& s : it->second)
        gEntryAddresses.push_back(inet_addr(s.c_str()));
    // Pointers are taken only once every address is stored: a later push_back could move the
    // vector's storage and leave them dangling.
    gEntryList.clear();
    for (uint32_t& a : gEntryAddresses)
        gEntryList.push_back(reinterpret_cast<char*>(&a));
    // The list carries no count; readers stop at this null.
    gEntryList.push_back(nullptr);
    gEntry = QXHostEnt{nullptr, nullptr, int16(kQXAfInet), 4, gEntryList.data()};
    return &gEntry;
}

// The least table's failures for what these cases do not use.
const QnSocketSeams kMachineTable = [] {
    // Starting from a copy of the table in force means that only the six entries set below differ
    // from it.
    QnSocketSeams t = gQnSocketSeams.Now();
    t.deviceHandle = DeviceHandle;
    t.deviceCfg = DeviceCfg;
    t.inetNtoa = Ntoa;
    t.inetAddr = InetAddr;
    t.gethostname = HostName;
    t.gethostbyname = HostByName;
    return t;
}();

// The machine's name and its local addresses are kept once found, so both are forgotten before and
// after each case. Otherwise an answer from one fake machine would show up in the next case, or in
// a suite that uses another table.
class Addresses : public ::testing::Test {
protected:
    void SetUp() override {
        gMachine = FakeMachine{};
        QnForgetMachineForTests();
        QnForgetLocalAddressesForTests();
    }
    void TearDown() override {
        QnForgetMachineForTests();
        QnForgetLocalAddressesForTests();
    }
    // As a member it is made before SetUp and destroyed after TearDown, so both run with the fake
    // table in place.
    qxtest::SeamScope<QnSocketSeams> mScope{gQnSocketSeams, &kMachineTable};
};

// Network byte order, the order in which the functions under test give and take addresses.
uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

TEST(NewUniqueId, NeverZeroAndOneMorePerCallAcrossTheWrap) {
    uint32_t a = NewUniqueId::nextId();
    uint32_t b = NewUniqueId::nextId();
    EXPECT_NE(a, 0u);
    // Holds only while no other thread draws ids between the two calls.
    EXPECT_EQ(b, a + 1);
    uint32_t first = NewUniqueId::firstId();
    EXPECT_NE(first, 0u);
    // The value set is the next id issued, not the last one: the draws below give 0xFFFFFFFE,
    // 0xFFFFFFFF, then 1, with 0 stepped over.
    NewUniqueId::SetCounterForTests(0xFFFFFFFE);
    EXPECT_EQ(NewUniqueId::nextId(), 0xFFFFFFFEu);
    EXPECT_EQ(NewUniqueId::nextId(), 0xFFFFFFFFu);
    EXPECT_EQ(NewUniqueId::nextId(), 1u) << "0 is never issued";
    EXPECT_EQ(NewUniqueId::nextId(), 2u);
    EXPECT_EQ(NewUniqueId::firstId(), first) << "the first id stays what it was";
}

TEST(NewUniqueId, ThreadsDrawDistinctIds) {
    constexpr int kThreads = 4, kEach = 2000;
    // One vector per thread, so the recording needs no lock and the only thing the threads share
    // is the id counter.
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                drawn[size_t(t)].push_back(NewUniqueId::nextId());
        });
    for (auto& t : threads)
        t.join();
    std::set<uint32_t> all;
    for (const auto& d : drawn)
        all.insert(d.begin(), d.end());
    // The set drops duplicates, so a single id drawn twice would leave fewer than the 8000 drawn.
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(all.count(0), 0u);
}

// The transport's clock needs whole nanoseconds per tick: a counter of at
// most 1 GHz.
TEST(QnMilliseconds, FollowsThePerformanceCounter) {
    pl::LARGE_INTEGER f{};
    ASSERT_TRUE(pl::QueryPerformanceFrequency(&f));
    EXPECT_GT(f.QuadPart, 0);
    EXPECT_LE(f.QuadPart, 1000000000LL);
    uint32_t before = QnMilliseconds();
    pl::Sleep(30);
    uint32_t after = QnMilliseconds();
    EXPECT_NE(before, 0u);
    // Unsigned subtraction stays right if the 32-bit count wraps between the readings: from
    // 0xFFFFFFF0 to 0x10 gives 32.
    EXPECT_GE(after - before, 30u);
}

TEST_F(Addresses, TheMachinesNameIsItsDevicesDottedAddress) {
    // The eth1 row has a usable address and still yields no name: a device counts only under a
    // name the code asks for, as ether0, sl0 and ppp0 are.
    struct Row {
        const char* device;
        const char* address;
        const char16_t* name; // null: none
    } rows[] = {
        {"", "", nullptr},
        {"ether0", "10.0.0.5", u"10.0.0.5"},
        {"sl0", "192.168.100.200", u"192.168.100.200"},
        {"ppp0", "10.1.2.3", u"10.1.2.3"},
        {"eth1", "10.1.2.3", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.device);
        // Needed for each row, as the name found for the row before would otherwise be returned
        // again.
        QnForgetMachineForTests();
        gMachine.device = row.device;
        gMachine.deviceAddress = row.address;
        const char16_t* name = GetHostMachineName();
        char16_t* copy = GetHostMachineNameCopy();
        if (row.name == nullptr) {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(copy, nullptr);
            // Without a name the address is 0, which callers have to read as "none".
            EXPECT_EQ(GetHostMachineAddress(), 0u);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string(name), row.name);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, name) << "the caller's own copy";
        EXPECT_EQ(std::u16string(copy), row.name);
        // The copy is allocated with new[] and belongs to the caller.
        delete[] copy;
        gMachine.lookups = 0;
        EXPECT_EQ(GetHostMachineAddress(), Ip(row.address));
        EXPECT_EQ(gMachine.lookups, 0) << "a dotted name needs no resolver";
        // With the device gone a fresh search would find nothing, so a name returned now can only
        // be the kept one.
        gMachine.device = "";
        EXPECT_EQ(std::u16string(GetHostMachineName()), row.name) << "kept once found";
    }
}

TEST_F(Addresses, GetMachineAddressReadsDottedQuadsAndResolvesNames) {
    // Two addresses, of which the first in the resolver's order is the one expected.
    gMachine.resolves["db.plant"] = {"10.9.8.7", "10.9.8.8"};
    gMachine.resolves["zero.plant"] = {"0.0.0.0"};
    struct Row {
        const char16_t* name;
        int32_t result;
        const char* address;
        int lookups;
    } rows[] = {
        {u"10.0.0.7", 0, "10.0.0.7", 0},
        {u"db.plant", 0, "10.9.8.7", 1},
        {u"nowhere.plant", int32_t(0x80004005), nullptr, 1},
        {u"zero.plant", int32_t(0x80004005), nullptr, 1},
        {u"0.0.0.0", int32_t(0x80004005), nullptr, 0},
        {u"", int32_t(0x80004005), nullptr, 1},
    };
    for (const Row& row : rows) {
        gMachine.lookups = 0;
        // A marker that no row expects as an address, so a write on a failing path is noticed.
        uint32_t a = 0xDEADBEEF;
        EXPECT_EQ(GetMachineAddress(row.name, &a), row.result);
        EXPECT_EQ(GetMachineAddress2(row.name, &a), row.result);
        EXPECT_EQ(a, row.address != nullptr ? Ip(row.address) : 0xDEADBEEFu) << "unchanged on failure";
        // Two calls were made and neither keeps the other's result: db.plant costs one lookup in
        // each, 2 in all.
        EXPECT_EQ(gMachine.lookups, 2 * row.lookups);
    }
}

TEST_F(Addresses, LocalAddressesAreTheNamesAddressesAndLoopback) {
    gMachine.hostName = "ctl";
    gMachine.resolves["ctl"] = {"10.0.0.9", "10.0.0.3", "192.168.1.1"};
    for (const char* a : {"127.0.0.1", "10.0.0.9", "10.0.0.3", "192.168.1.1"})
        EXPECT_TRUE(QnIsLocalAddress(Ip(a))) << a;
    for (const char* a : {"127.0.0.2", "10.0.0.4", "0.0.0.0", "255.255.255.255"})
        EXPECT_FALSE(QnIsLocalAddress(Ip(a))) << a;
    // Eight questions were asked above, and misses did not cause another lookup either.
    EXPECT_EQ(gMachine.lookups, 1) << "built once";

    // Without this the list built above would still answer, and the cleared resolver would never
    // be asked.
    QnForgetLocalAddressesForTests();
    gMachine.resolves.clear();
    EXPECT_TRUE(QnIsLocalAddress(Ip("127.0.0.1"))) << "even when the name does not resolve";
    EXPECT_FALSE(QnIsLocalAddress(Ip("10.0.0.9")));
}

// ---- Hosts ----------------------------------------------------------------

class HostsList : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreateHosts(&h)); }
    // CreateHosts hands over one reference; a result other than 0 here means that the case left
    // one behind.
    void TearDown() override { EXPECT_EQ(h->Release(), 0); }
    // Relies on Get failing just past the last entry. The list must hold fewer than 65536 entries:
    // with more, every 16-bit index is valid and i wraps to 0 without end.
    std::vector<uint32_t> All() {
        std::vector<uint32_t> v;
        uint32_t a = 0;
        for (uint16_t i = 0; h->Get(i, &a); ++i)
            v.push_back(a);
        return v;
    }
    IHosts* h = nullptr;
};

TEST_F(HostsList, KeepsInsertionOrderUntilSortedDuplicatesIncluded) {
    uint32_t out = 0x55;
    EXPECT_FALSE(h->Get(0, &out));
    EXPECT_EQ(out, 0x55u);
    h->Clear();
    EXPECT_EQ(h->Count(), 0);
    h->Add(30);
    // Negative if read as signed, so its place after sorting tells an unsigned comparison from a
    // signed one.
    h->Add(0xF0000000);
    h->Add(10);
    h->Add(30);
    EXPECT_EQ(h->Count(), 4);
    EXPECT_EQ(All(), (std::vector<uint32_t>{30, 0xF0000000, 10, 30}));
    EXPECT_FALSE(h->Get(4, &out)) << "an index equal to the count";
    EXPECT_EQ(out, 0x55u);
    EXPECT_TRUE(h->Contains(10));
    EXPECT_EQ(All(), (std::vector<uint32_t>{10, 30, 30, 0xF0000000})) << "Contains sorts, unsigned";
    EXPECT_FALSE(h->Contains(20));
    // Takes out both entries of 30, not just the first.
    h->Remove(30);
    EXPECT_EQ(All(), (std::vector<uint32_t>{10, 0xF0000000}));
    // Removing an address that is not listed changes nothing.
    h->Remove(99);
    EXPECT_EQ(h->Count(), 2);
    h->Add(5);
    EXPECT_EQ(All(), (std::vector<uint32_t>{10, 0xF0000000, 5})) << "unsorted again after an Add";
}

TEST_F(HostsList, CountsModulo65536) {
    for (uint32_t i = 0; i < 65537; ++i)
        h->Add(i);
    // 65537 entries come out as 1 because the count is 16 bits wide. The entries are all kept, as
    // the read at index 65535 shows.
    EXPECT_EQ(h->Count(), 1);
    uint32_t a = 0;
    EXPECT_TRUE(h->Get(65535, &a));
    EXPECT_EQ(a, 65535u);
}

TEST_F(HostsList, AnswersItsTwoInterfaces) {
    // Not null at the start, so the null expected after the refused query must have been written
    // by it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(h->QueryInterface(kQnIidHosts, &out), 0);
    EXPECT_EQ(out, h);
    EXPECT_EQ(h->QueryInterface(kQnIidUnknown, &out), 0);
    // The first reference and one from each successful query make 3. Two releases bring that to 1,
    // which TearDown gives back.
    EXPECT_EQ(h->Release(), 2);
    EXPECT_EQ(h->Release(), 1);
    EXPECT_EQ(h->QueryInterface(kQnIidMalloc, &out), kQnENoInterface);
    EXPECT_EQ(out, nullptr);
}

// ---- the host table ---------------------------------------------------------

class HostTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QnGlobalsStartup()); }
    void TearDown() override { QnGlobalsCleanup(); }
    static std::vector<uint32_t> Listed() {
        std::vector<uint32_t> v;
        uint32_t a = 0;
        for (uint16_t i = 0; QnGetHosts()->Get(i, &a); ++i)
            v.push_back(a);
        return v;
    }
    // Address and use count of each entry in stored order, so a comparison also checks the order.
    static std::vector<std::pair<uint32_t, uint16_t>> Table() {
        std::vector<std::pair<uint32_t, uint16_t>> v;
        for (uint32_t i = 0; i < QnHostTable->count; ++i)
            v.emplace_back(QnHostTable->entries[i].address, QnHostTable->entries[i].uses);
        return v;
    }
};

TEST_F(HostTable, CountsUsesAndMirrorsTheTableInTheHostsList) {
    IHosts* hosts = QnGetHosts();
    // An addition answers true when the address was not in the table, a removal when its last use
    // went. Removing 2 from 1, 2, 3 closes the gap and keeps the order; adding 2 again puts it at
    // the end.
    struct Step {
        bool add;
        uint32_t address;
        bool result;
        std::vector<std::pair<uint32_t, uint16_t>> table;
    } steps[] = {
        {true, 1, true, {{1, 1}}},
        {true, 1, false, {{1, 2}}},
        {false, 1, false, {{1, 1}}},
        {false, 1, true, {}},
        {true, 1, true, {{1, 1}}},
        {true, 2, true, {{1, 1}, {2, 1}}},
        {true, 3, true, {{1, 1}, {2, 1}, {3, 1}}},
        {false, 2, true, {{1, 1}, {3, 1}}},
        {false, 9, false, {{1, 1}, {3, 1}}},
        {true, 2, true, {{1, 1}, {3, 1}, {2, 1}}},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << ++n);
        EXPECT_EQ(s.add ? QnAddHostAddress(s.address, hosts) : QnRemoveHostAddress(s.address, hosts), s.result);
        EXPECT_EQ(Table(), s.table);
        std::vector<uint32_t> addresses;
        for (auto e : s.table)
            addresses.push_back(e.first);
        EXPECT_EQ(Listed(), addresses);
    }
    // Clearing the list leaves the table as it was, and QnSyncHosts fills the list from the table
    // in table order.
    hosts->Clear();
    QnSyncHosts();
    EXPECT_EQ(Listed(), (std::vector<uint32_t>{1, 3, 2})) << "a list that differs is refilled";
}

TEST_F(HostTable, StoresAtMost4096Addresses) {
    IHosts* hosts = QnGetHosts();
    // 4095 hosts in use (filled in place: each addition rebuilds the list).
    for (uint32_t i = 0; i < 4095; ++i)
        QnHostTable->entries[i] = {i + 1, 1};
    QnHostTable->count = 4095;
    // Takes the last free slot, index 4095, which the use count at the end of this case reads.
    EXPECT_TRUE(QnAddHostAddress(4096, hosts));
    EXPECT_EQ(QnHostTable->count, 4096);
    EXPECT_TRUE(QnAddHostAddress(5000, hosts)) << "not known before, though not stored";
    EXPECT_EQ(QnHostTable->count, 4096);
    EXPECT_EQ(hosts->Count(), 4096);
    EXPECT_FALSE(hosts->Contains(5000));
    EXPECT_TRUE(QnAddHostAddress(5000, hosts)) << "still not known";
    // Already stored, so only its use count rises, even with the table full.
    EXPECT_FALSE(QnAddHostAddress(4096, hosts));
    EXPECT_EQ(QnHostTable->entries[4095].uses, 2);
}

TEST_F(HostTable, ACleanUpAndANewStartMakeBothAgain) {
    IHosts* before = QnGetHosts();
    QnAddHostAddress(7, before);
    EXPECT_TRUE(QnGlobalsStartup()) << "a second start-up does nothing";
    EXPECT_EQ(QnGetHosts(), before);
    // One clean-up is enough after two start-ups: the second was not counted.
    QnGlobalsCleanup();
    EXPECT_EQ(QnGetHosts(), nullptr);
    EXPECT_FALSE(QnAddHostAddress(7, before)) << "no table between clean-up and start-up";
    ASSERT_TRUE(QnGlobalsStartup());
    EXPECT_EQ(QnHostTable->count, 0);
    EXPECT_EQ(QnGetHosts()->Count(), 0);
}

// Uses no fixture, so the names must be there without a start-up made by this case.
TEST(ServiceNames, AreTheirTexts) {
    ASSERT_NE(QnClassAds, nullptr);
    EXPECT_STREQ(QnClassAds->c_str(), "QnClassAds");
    EXPECT_STREQ(QnTimeSync->c_str(), "QnTimeSync");
    EXPECT_STREQ(QnKarnholdServer->c_str(), "QnKarnholdServer");
}

} // namespace
