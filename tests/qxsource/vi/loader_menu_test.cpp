// A VI's run-time-menu word comes from its stored instrument state: VI files
// of the independent fixture builder (current and old state layout) loaded
// through the real loader carry the word into the VI, and a VI whose word
// says it has a menu gets its menu record when its running state is
// broadcast; a VI without one gets none.

#include <string>

#include "qxsource/base/progmenu.h"
#include "qxsource/exec/vistate.h"
#include "tests/qxsource/vi/loader_env.h"

namespace {

using namespace qxtest;

class LoadedMenu : public LoaderFixture {
protected:
    void TearDown() override {
        LoaderFixture::TearDown();
        RTMenuFini();
    }
};

TEST_F(LoadedMenu, TheStoredMenuWordReachesTheVIAndItsMenuIsSetUpWhenItRuns) {
    struct Case {
        const char* file;
        uInt32 word;  // as loaded
        bool hasMenu; // a record after the running state's broadcast
    };
    const Case cases[] = {
        {"rtmenu.vi", 0x2, true},    // current layout, a menu file
        {"rtmenuold.vi", 0x8, true}, // old layout, word at 424
        {"noop.vi", 0x4, false},     // initialised, no menu
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        auto bytes = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/" + k.file);
        ASSERT_TRUE(bytes.has_value());
        ASSERT_NO_FATAL_FAILURE(PutAt(k.file, *bytes));
        VIRec* vi = nullptr;
        ASSERT_EQ(LoadDirect(k.file, &vi), kMgErrNone);
        ASSERT_NE(vi, nullptr);
        EXPECT_EQ(vi->rtMenu.menuWord, k.word);
        EXPECT_EQ(vi->rtMenu.owner, vi);
        EXPECT_EQ(vi->rtMenu.menu, nullptr); // not before it runs

        SetVIRunning(vi);
        SetVIIdle(vi);
        ASSERT_EQ(vi->rtMenu.menu != nullptr, k.hasMenu);
        if (k.hasMenu) {
            EXPECT_TRUE(RTMenuIsValid(vi->rtMenu.menu->cookie));
            // Set up: the upper half is the initialised mark.
            EXPECT_EQ(vi->rtMenu.menuWord, k.word | kRTMenuInitHighBits);
        }
    }
}

// A VI made in memory starts with the word 4: initialised, without a menu.
TEST_F(LoadedMenu, ANewVIHasTheInitialisedWordAndNoMenu) {
    VIRec* vi = NewVICore(kVITypeProxyCaller, PS("new.vi").data(), 0, false);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(vi->rtMenu.menuWord, 4u);
    EXPECT_EQ(RTMenuSetup(&vi->rtMenu), kMgErrNone);
    EXPECT_EQ(vi->rtMenu.menu, nullptr);
    DisposeVI(vi, false);
}

} // namespace
