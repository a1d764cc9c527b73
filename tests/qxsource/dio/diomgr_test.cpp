// The distributed-I/O manager binding against the fake manager library
// (tests/support/fakes/diomgr.cpp) installed as "GPQXMgr.dll" in a temporary
// target root's system folder: the library's states, the items of a server
// up to the end code, and libraries that write more than the engine gave.

#include "qxsource/dio/diomgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/target_root.h"

namespace {

class DioManager : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        ASSERT_EQ(MemInit(), kMgErrNone);
        ExtCodeInit();
    }
    void TearDown() override {
        if (mLib) UnloadExternalLib(mLib);
        DIOMgrRelease();
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    void Install(const char* fake) {
        std::filesystem::copy_file(fake, mRoot.Host("C/kq-rt/system/GPQXMgr.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The test's own handle on the bound library (the loader answers the
    // module already loaded under the name) reaches the control API.
    template <typename Fn> Fn Control(const char* name) {
        if (!mLib && LoadExternalLib("GPQXMgr.dll", &mLib, nullptr) != kMgErrNone) return nullptr;
        void* p = nullptr;
        return LoadExternalFunc(name, mLib, &p) == kMgErrNone ? reinterpret_cast<Fn>(p) : nullptr;
    }
    void AddItem(const char* server, const char* path, const char* first, const char* second) {
        auto add = Control<void (*)(const char*, const char*, const char*, const char*)>("QxDioFake_AddItem");
        ASSERT_NE(add, nullptr);
        add(server, path, first, second);
    }
    void SetSwitch(const char* name, int32 value) {
        auto set = Control<void (*)(const char*, int32)>("QxDioFake_SetSwitch");
        ASSERT_NE(set, nullptr);
        set(name, value);
    }

    qxtest::TempTargetRoot mRoot;
    pl::HMODULE mLib = nullptr;
};

// Each state of the manager library: what the four calls answer, and the
// binding after a library is installed later.
struct LibraryCase {
    const char* name;
    const char* fake;  // installed before the first call (null: none)
    const char* later; // installed after the first calls (null: none)
    int32 bind;        // DIOMgrBind's first answer
};

class DioLibraryStates : public DioManager, public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(DioLibraryStates, CallsAnswerTheBindingsOutcome) {
    const LibraryCase& c = GetParam();
    if (c.fake) Install(c.fake);
    EXPECT_EQ(DIOMgrBind(), c.bind);
    if (c.bind != kDIOMgrBound) {
        // Every call retries the binding and answers its failure.
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        EXPECT_EQ(DIOMgrInitServerList("srv"), 0);
        char path[kDIOMgrTextSize] = "junk", first[kDIOMgrTextSize] = "junk", second[kDIOMgrTextSize] = "junk";
        EXPECT_EQ(DIOMgrGetNextItemPath(path, first, second), c.bind);
        EXPECT_STREQ(path, "");
        EXPECT_FALSE(DIOMgrConfigUpdated());
        EXPECT_EQ(DIOMgrClose(0), c.bind);
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
    } else {
        EXPECT_EQ(DIOMgrBind(), kDIOMgrBound); // at once when bound
        EXPECT_EQ(ExtCodeLoadedCount(), 1);
    }
    if (!c.later) return;
    Install(c.later);
    EXPECT_EQ(DIOMgrBind(), kDIOMgrBound);
    EXPECT_EQ(ExtCodeLoadedCount(), 1);
}

const LibraryCase kLibraryCases[] = {
    {"Absent", nullptr, nullptr, kDIOMgrNoLibrary},
    {"Present", QX_FAKE_DIOMGR, nullptr, kDIOMgrBound},
    {"LackingAnEntry", QX_FAKE_DIOMGR_NODEVICE, nullptr, kDIOMgrNoEntry},
    {"InstalledAfterFailure", nullptr, QX_FAKE_DIOMGR, kDIOMgrNoLibrary},
    {"CompletedAfterMissingEntry", QX_FAKE_DIOMGR_NODEVICE, QX_FAKE_DIOMGR, kDIOMgrNoEntry},
};
INSTANTIATE_TEST_SUITE_P(Binding, DioLibraryStates, ::testing::ValuesIn(kLibraryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DioManager, ItemsOfOneServerUpToTheEndCode) {
    Install(QX_FAKE_DIOMGR);
    ASSERT_EQ(DIOMgrBind(), kDIOMgrBound);
    AddItem("rack1", "rack1/mod0/ch0", "Analog Input", "V");
    AddItem("rack2", "rack2/mod3/ch1", "Counter", "Hz");
    AddItem("rack1", "rack1/mod0/ch1", "Analog Input", "mA");
    auto setUpdated = Control<void (*)(int32)>("QxDioFake_SetConfigUpdated");
    auto get = Control<int32 (*)(const char*)>("QxDioFake_Get");
    ASSERT_TRUE(setUpdated && get);

    EXPECT_FALSE(DIOMgrConfigUpdated());
    setUpdated(1);
    EXPECT_TRUE(DIOMgrConfigUpdated());
    EXPECT_EQ(DIOMgrInitServerList("nosuch"), 1); // the library's own answer
    ASSERT_EQ(DIOMgrInitServerList("rack1"), 0);
    std::vector<std::string> items;
    int32 result = 0;
    for (int i = 0; i < 10; ++i) {
        char path[kDIOMgrTextSize], first[kDIOMgrTextSize], second[kDIOMgrTextSize];
        result = DIOMgrGetNextItemPath(path, first, second);
        if (result != 0) break;
        items.push_back(std::string(path) + "|" + first + "|" + second);
    }
    EXPECT_EQ(result, kDIOMgrNoMoreItems);
    EXPECT_EQ(items, (std::vector<std::string>{"rack1/mod0/ch0|Analog Input|V", "rack1/mod0/ch1|Analog Input|mA"}));
    EXPECT_EQ(DIOMgrClose(0), 0);
    EXPECT_EQ(get("closes"), 1);
    EXPECT_EQ(get("lastCloseFlags"), 0);
}

// A library writes strings into buffers whose size it is never told, and
// decides alone when the item list ends: the engine's room holds, a string
// that does not fit is refused, and an endless list is cut.
TEST_F(DioManager, ItemsBeyondTheirRoomAreRefused) {
    Install(QX_FAKE_DIOMGR);
    ASSERT_EQ(DIOMgrBind(), kDIOMgrBound);
    AddItem("rack1", "rack1/mod0/ch0", "Analog Input", "V");
    struct Case {
        const char* name;
        int32 longStrings;
        int32 expect;
        size_t length; // of the path handed back
    };
    const Case cases[] = {
        {"exactly its room", kDIOMgrTextSize - 1, 0, size_t(kDIOMgrTextSize - 1)},
        {"one byte over", kDIOMgrTextSize, kDIOMgrItemTooLong, 0},
        {"far over", 3 * kDIOMgrTextSize, kDIOMgrItemTooLong, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSwitch("longStrings", c.longStrings);
        ASSERT_EQ(DIOMgrInitServerList("rack1"), 0);
        // Each out is followed by a canary the library must never reach.
        struct Out {
            char text[kDIOMgrTextSize];
            char canary[64];
        } outs[3];
        for (Out& o : outs)
            std::memset(o.canary, 0x5A, sizeof o.canary);
        EXPECT_EQ(DIOMgrGetNextItemPath(outs[0].text, outs[1].text, outs[2].text), c.expect);
        EXPECT_EQ(std::strlen(outs[0].text), c.length);
        for (const Out& o : outs)
            for (char b : o.canary)
                ASSERT_EQ(b, 0x5A);
    }
    SetSwitch("longStrings", 0);
    SetSwitch("endless", 1);
    ASSERT_EQ(DIOMgrInitServerList("rack1"), 0);
    int32 result = 0;
    int32 count = 0;
    for (; count <= kDIOMgrMaxItems + 1; ++count) {
        char path[kDIOMgrTextSize], first[kDIOMgrTextSize], second[kDIOMgrTextSize];
        result = DIOMgrGetNextItemPath(path, first, second);
        if (result != 0) break;
    }
    EXPECT_EQ(result, kDIOMgrTooManyItems);
    EXPECT_EQ(count, kDIOMgrMaxItems);
    // A new server list starts the count again.
    ASSERT_EQ(DIOMgrInitServerList("rack1"), 0);
    char path[kDIOMgrTextSize], first[kDIOMgrTextSize], second[kDIOMgrTextSize];
    EXPECT_EQ(DIOMgrGetNextItemPath(path, first, second), 0);
}

} // namespace
