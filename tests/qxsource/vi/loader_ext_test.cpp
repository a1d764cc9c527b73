// Tests of external code linked on demand while loading: a VI whose data
// space calls "fixa.dll:foo" gets the function's address in its slot from a
// real 32-bit library found along the search path; disposing the VI unloads
// the library; a library that is nowhere leaves the reference waiting and
// marks the missing external. Subroutine libraries ("<name>.qsb" files with
// a real DLL-based code resource) are loaded beside their caller, and one
// for another platform fails the caller's load (load error 21).

#include <filesystem>

#include "mgsource/extcode/extcode.h"
#include "qxapi/specialdirs.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/fakes/fixture_note.h"

void QXTestFixtureNote(const char*, void*) {}
// The header version the fake code resource reports.
extern "C" {
QX_EXPORT int QXTestHeaderVersion = 3;
}

namespace {

using namespace qxtest;
using P = qxtest::TestPath;

class LoaderExtTest : public LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        ExtCodeInit();
    }
    void TearDown() override {
        LoaderFixture::TearDown();
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
    }
    // A VI whose data space slot after the header calls library:function.
    vf::ViSpec CallsFunction(const std::string& name, const std::string& function) {
        return CallsFunctions(name, {function});
    }
    // A VI whose data-space slot after the header holds a subroutine record.
    vf::ViSpec CallsSubroutine(const std::string& name, const std::string& sub) {
        vf::ViSpec p = CallsFunction(name, "unused:x");
        p.lids->publics[0].refs.back().cls = vf::Fcc("QXSB");
        p.lids->publics[0].refs.back().name = sub;
        return p;
    }
    void PutSubroutine(const std::string& name, const std::string& platform) {
        resfixture::Contents c;
        c.fileType = vf::Fcc("QXSB");
        c.creator = vf::kCreator;
        auto add = [&](vf::FourCC type, vf::Bytes data) {
            resfixture::Resource r;
            r.type = type;
            r.id = 0;
            r.name = name;
            r.data = std::move(data);
            c.resources.push_back(std::move(r));
        };
        add(vf::Fcc("PLAT"), vf::Bytes(platform.begin(), platform.end()));
        auto image = resfixture::LoadFile(QX_FAKE_CODERES);
        ASSERT_TRUE(image.has_value());
        add(vf::Fcc("QXSB"), *image);
        Put(name + ".qsb", resfixture::Write(c).bytes);
    }
    void PutLibrary(const std::string& rel) {
        const std::string to = mRoot.Host("C/lib/" + rel);
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(QX_FAKE_EXTLIB, to, std::filesystem::copy_options::overwrite_existing);
    }
};

using IntFn = int (*)();

TEST_F(LoaderExtTest, FunctionIsLinkedFromALibraryFoundAlongTheSearchPath) {
    PutLibrary("libs/deep/fixa.dll");
    PutVI(CallsFunction("callsfoo.vi", "fixa.dll:foo"));
    P tree(Os("libs\\*"));
    Path entries[] = {tree};
    VISearchSetPath(entries, 1, -1, false);
    VIRec* vi = Open("callsfoo.vi");
    ASSERT_NE(vi, nullptr);
    const uInt32 address = DSWord(vi->mainDS, 328);
    ASSERT_NE(address, 0u);
    ASSERT_NE(address, 1u);
    EXPECT_EQ(reinterpret_cast<IntFn>(uintptr_t(address))(), 42);
    EXPECT_EQ(ExtCodeLoadedCount(), 1);
    LinkInfo* lib = FindLinkInfo(PS("fixa.dll").data(), kLinkExtLib, nullptr);
    ASSERT_NE(lib, nullptr);
    std::string text;
    ASSERT_TRUE(GetPathText(lib->path, &text));
    EXPECT_EQ(text, Os("libs\\deep\\fixa.dll"));
    // The last user gone, the function and its library go too.
    DisposeVI(vi, true);
    EXPECT_EQ(FindLinkInfo(PS("fixa.dll:foo").data(), kLinkExtFunc, nullptr), nullptr);
    EXPECT_EQ(FindLinkInfo(PS("fixa.dll").data(), kLinkExtLib, nullptr), nullptr);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
}

TEST_F(LoaderExtTest, ALibraryLinkedByNameIsFoundBesideItsVIThroughTopVI) {
    // The library sits beside the VI, in a folder that nothing else names;
    // the link holds the library's name as a path relative to the VI.
    PutLibrary("app/fixa.dll");
    vf::ViSpec plan = CallsFunction("beside.vi", "fixa.dll:foo");
    plan.lids->publics[0].refs.back().path = vf::Value::PathOf(1, {"fixa.dll"});
    PutVI(plan, "app");
    P topVI("<topvi>\\*");
    Path entries[] = {topVI};
    VISearchSetPath(entries, 1, -1, false);
    VIRec* vi = Open("app/beside.vi");
    ASSERT_NE(vi, nullptr);
    const uInt32 address = DSWord(vi->mainDS, 328);
    ASSERT_NE(address, 0u);
    ASSERT_NE(address, 1u);
    EXPECT_EQ(reinterpret_cast<IntFn>(uintptr_t(address))(), 42);
    LinkInfo* lib = FindLinkInfo(PS("fixa.dll").data(), kLinkExtLib, nullptr);
    ASSERT_NE(lib, nullptr);
    std::string text;
    ASSERT_TRUE(GetPathText(lib->path, &text));
    EXPECT_EQ(text, Os("app\\fixa.dll"));
    // "<topvi>" names a folder only while a VI loads.
    Path after = FEmptyPath(nullptr);
    EXPECT_NE(FGetSpecialDir(kSpecTopVI, after), kMgErrNone);
    FDestroyPath(&after);
    DisposeVI(vi, true);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
}

TEST_F(LoaderExtTest, TwoVIsShareOneLibraryAndAMissingFunctionGetsNoAddress) {
    PutLibrary("fixa.dll");
    PutVI(CallsFunction("one.vi", "fixa.dll:foo"));
    PutVI(CallsFunction("two.vi", "fixa.dll:nosuch"));
    P folder(Os(""));
    Path entries[] = {folder};
    VISearchSetPath(entries, 1, -1, false);
    VIRec* one = Open("one.vi");
    VIRec* two = Open("two.vi");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(ExtCodeLoadedCount(), 1);
    EXPECT_NE(DSWord(one->mainDS, 328), 0u);
    EXPECT_EQ(DSWord(two->mainDS, 328), 0u);
    DisposeVI(one, true);
    EXPECT_EQ(ExtCodeLoadedCount(), 1); // two.vi's function still holds it
    DisposeVI(two, true);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
}

TEST_F(LoaderExtTest, MissingLibraryLeavesTheReferenceWaiting) {
    PutVI(CallsFunction("lonely.vi", "nolib.dll:foo"));
    LinkLoadClearMissingExternal();
    VIRec* vi = Open("lonely.vi");
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(DSWord(vi->mainDS, 328), 0u);
    EXPECT_TRUE(LinkLoadMissingExternal());
    EXPECT_EQ(LinkWaitingCount(PS("nolib.dll:foo").data()), 1);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
}

TEST_F(LoaderExtTest, ScriptNodeTableIsFilledFromItsServer) {
    PutLibrary("fixa.dll");
    vf::ViSpec plan = CallsFunction("script.vi", "unused:x");
    plan.lids->publics[0].refs.back().cls = vf::Fcc("SFTB");
    plan.lids->publics[0].refs.back().name = "fixa.dll";
    PutVI(plan);
    // Without server entries the table cannot be had: the reference waits.
    VIRec* vi = Open("script.vi");
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(DSWord(vi->mainDS, 328), 0u);
    DisposeVI(vi, true);
    ScriptNodeServer server{};
    server.load = [](ConstPStr, void** lib) -> MgErr {
        return LoadExternalLib("C:\\lib\\fixa.dll", reinterpret_cast<pl::HMODULE*>(lib), nullptr);
    };
    server.fill = [](void* lib, uInt32 table[24]) {
        void* foo = nullptr;
        LoadExternalFunc("foo", static_cast<pl::HMODULE>(lib), &foo);
        table[2] = uInt32(uintptr_t(foo)); // the other entries stay missing
    };
    LinkLoadSetScriptNodeServer(&server);
    vi = Open("script.vi");
    ASSERT_NE(vi, nullptr);
    auto table = reinterpret_cast<UHandle>(uintptr_t(DSWord(vi->mainDS, 328)));
    ASSERT_NE(table, nullptr);
    uInt32 words[24];
    std::memcpy(words, *table, sizeof words);
    EXPECT_EQ(words[0] & 1, 1u); // incomplete
    EXPECT_NE(words[1], 0u);
    EXPECT_EQ(reinterpret_cast<IntFn>(uintptr_t(words[2]))(), 42);
    EXPECT_EQ(ExtCodeLoadedCount(), 1);
    DisposeVI(vi, true);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    LinkLoadSetScriptNodeServer(nullptr);
}

using SubEntry = int (*)();

TEST_F(LoaderExtTest, SubroutineLibraryBesideItsCallerIsPatchedIntoTheDataSpace) {
    PutSubroutine("sub", "i386");
    PutVI(CallsSubroutine("usesub.vi", "sub"));
    VIRec* vi = Open("usesub.vi");
    ASSERT_NE(vi, nullptr);
    auto* record = reinterpret_cast<ExtCodeHeader*>(uintptr_t(DSWord(vi->mainDS, 328)));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->mVersion, 3);
    EXPECT_EQ(reinterpret_cast<SubEntry>(record->mEntry)(), 31);
    EXPECT_EQ(ExtCodeLoadedCount(), 1);
    DisposeVI(vi, true);
    EXPECT_EQ(FindLinkInfo(PS("sub").data(), kLinkSubroutine, nullptr), nullptr);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
}

TEST_F(LoaderExtTest, SubroutineForAnotherPlatformFailsItsCaller) {
    PutSubroutine("sub", "m68k");
    PutVI(CallsSubroutine("usesub.vi", "sub"));
    VIRec* vi = nullptr;
    EXPECT_EQ(LoadDirect("usesub.vi", &vi), kMgErrVILoadFailed);
    EXPECT_EQ(vi, nullptr);
    EXPECT_EQ(CountVIs(), 0);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    // Missing altogether, the subroutine only waits.
    PutVI(CallsSubroutine("usenone.vi", "none"));
    EXPECT_EQ(LoadDirect("usenone.vi", &vi), kMgErrNone);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(DSWord(vi->mainDS, 328), 0u);
    EXPECT_EQ(LinkWaitingCount(PS("none").data()), 1);
}

} // namespace
