// Tests of the external-code loader on real 32-bit shared objects (the fake
// libraries of tests/support/fakes, copied into a temporary target root):
// loading from a path, along PATH, under the 8.3 name, from memory and from
// the host; lookups by name, decorated name and ordinal; the compatibility
// table and DllMain notices; a library calling an engine export; relocatable
// "MQ" images built by tools/mqimage; received host records; the WinSock
// shim before start-up.

#include "mgsource/extcode/extcode.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mgsource/extcode/dllfetchseams.h"
#include "mgsource/extcode/extcodeexecseams.h"
#include "mgsource/extcode/fetchdll.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"
#include "qxsource/base/path.h"
#include "rtproxy/wsexports.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"
#include "tools/mqimage/mqimage.h"
#include "wsockshim/wsockshimload.h"

// The header version the fake code resource reports.
extern "C" {
// It is exported with C linkage so that a loaded library can find it by its plain name. Tests
// change it to choose the version they need, so a test that depends on it sets it first.
QX_EXPORT int QXTestHeaderVersion = 3;
}

namespace {

// It guards the notes and the pending action below. It isn't recursive, so no test may hold it
// while loading a library that reports a note on the same thread.
std::mutex gNoteLock;
std::vector<std::pair<std::string, void*>> gNotes;
// Run (once) when a fake library reports this event, on the loading thread.
std::string gNoteActionEvent;
// QXTestFixtureNote moves it out before running it, which leaves it empty and makes the action a
// one-time affair.
std::function<void()> gNoteAction;

int NoteCount(const std::string& event) {
    std::lock_guard<std::mutex> hold(gNoteLock);
    int n = 0;
    for (auto& e : gNotes)
        if (e.first == event) n++;
    return n;
}

// The scan goes on to the end, so the latest note of that name wins. Null is returned both when
// there is no such note and when its value was null.
void* LastNote(const std::string& event) {
    std::lock_guard<std::mutex> hold(gNoteLock);
    void* v = nullptr;
    for (auto& e : gNotes)
        if (e.first == event) v = e.second;
    return v;
}

std::vector<char> ReadBytes(const char* path) {
    // A file that can't be opened gives an empty vector rather than an error.
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void CopyFixture(const char* from, const std::string& to) {
    // The folders of the target path are created as needed and an existing file is overwritten. A
    // failure throws, which gtest reports as a failed test.
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

class ExtCode : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets an empty target root of its own, so drive C and the search folders hold
        // nothing but what that test copies in.
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        // The temporary folder lies inside the test's root, which lets TempEmpty tell whether a
        // load left a file behind.
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        ExtCodeInit();
        std::lock_guard<std::mutex> hold(gNoteLock);
        gNotes.clear();
    }
    void TearDown() override {
        // Each test has to unload what it loaded. A library left over fails that test here instead
        // of disturbing the count in the next one.
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        // A test may install a table that lives on its own stack, so the pointer is withdrawn
        // before another test can load a library.
        ExtCodeSetQXRTTable(nullptr);
        pl::ResetEnvironment();
    }
    bool TempEmpty() { return std::filesystem::is_empty(mRoot.Host("C/temp")); }
    qxtest::TempTargetRoot mRoot;
};

using IntFn = int (*)();

TEST_F(ExtCode, LoadExternalLibFromPathLooksUpNamesAndOrdinals) {
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/libs/fixa.dll"));
    void* table[4] = {};
    ExtCodeSetQXRTTable(table);
    pl::HMODULE lib = nullptr;
    // It is filled beforehand so that the check below sees a successful load clear the text.
    char errText[64] = "x";
    ASSERT_EQ(LoadExternalLib("C:\\libs\\fixa.dll", &lib, errText), kMgErrNone);
    EXPECT_EQ(errText[0], 0);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(NoteCount("attach"), 1);
    EXPECT_EQ(LastNote("patch"), table); // on load
    EXPECT_EQ(LastNote("module"), pl::ProgramModule());

    // The name is found as exported, with a leading underscore, or as a decimal ordinal: "12"
    // reaches a function that returns 12.
    struct Case {
        const char* name;
        int result;
    } cases[] = {{"foo", 42}, {"_foo", 42}, {"bar", 7}, {"12", 12}};
    for (const Case& c : cases) {
        void* proc = nullptr;
        // The count is taken before each lookup because the load and the earlier lookups have
        // already left patch notes.
        int patches = NoteCount("patch");
        ASSERT_EQ(LoadExternalFunc(c.name, lib, &proc), kMgErrNone) << c.name;
        EXPECT_EQ(reinterpret_cast<IntFn>(proc)(), c.result) << c.name;
        EXPECT_EQ(NoteCount("patch"), patches + 1) << c.name; // on every lookup
    }
    qxtest::ReportCapture reports;
    // A nonzero start value shows that a failed lookup sets the result to null.
    void* proc = reinterpret_cast<void*>(1);
    EXPECT_EQ(LoadExternalFunc("nosuch", lib, &proc), kMgErrNoMatch);
    EXPECT_EQ(proc, nullptr);
    // The plain name is tried first and then the name with an underscore, and each miss is
    // reported, so one failed call gives two reports.
    EXPECT_EQ(reports.Count("LoadExternalFunc: can't find function nosuch"), 1);
    EXPECT_EQ(reports.Count("LoadExternalFunc: can't find function _nosuch"), 1);
    // A number is looked up as an ordinal, and one that the library doesn't export fails in the
    // same way as an unknown name.
    EXPECT_EQ(LoadExternalFunc("13", lib, &proc), kMgErrNoMatch);
    // A missing library leaves the procedure untouched.
    proc = reinterpret_cast<void*>(1);
    EXPECT_EQ(LoadExternalFunc("foo", nullptr, &proc), kMgErrNone);
    EXPECT_EQ(proc, reinterpret_cast<void*>(1));

    // The library binds to the engine's memory manager.
    ASSERT_EQ(LoadExternalFunc("MakeHandle", lib, &proc), kMgErrNone);
    UHandle h = reinterpret_cast<UHandle (*)(int)>(proc)(24);
    ASSERT_NE(h, nullptr);
    // The handle was made by code inside the library, so the engine's own check accepting it shows
    // that both use one heap. For the same reason it can be disposed of here.
    EXPECT_EQ(DSCheckHandle(h), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(h), 24);
    DSDisposeHandle(h);

    UnloadExternalLib(lib);
    EXPECT_EQ(NoteCount("detach"), 1);
    // A library found on disk is never deleted by unloading.
    EXPECT_TRUE(std::filesystem::exists(mRoot.Host("C/libs/fixa.dll")));
}

TEST_F(ExtCode, LibraryFoundInSystemFolderAlongPathAndUnderShortName) {
    // The three copies cover one search rule each: the system folder with the extension left out,
    // the second folder of PATH, and a name cut to its first eight letters, where longlibraryname
    // becomes longlibr.
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/kq-rt/system/sysfix.dll"));
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/second/pathfix.dll"));
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/second/longlibr.dll"));
    // C:\first is never created, so the search has to get past a missing folder to reach the
    // second one.
    pl::SetEnvironmentVariableA("PATH", "C:\\first;C:\\second");
    for (const char* name : {"sysfix", "pathfix.dll", "longlibraryname.dll"}) {
        pl::HMODULE lib = nullptr;
        ASSERT_EQ(LoadExternalLib(name, &lib, nullptr), kMgErrNone) << name;
        void* proc = nullptr;
        ASSERT_EQ(LoadExternalFunc("foo", lib, &proc), kMgErrNone);
        EXPECT_EQ(reinterpret_cast<IntFn>(proc)(), 42);
        char host[512];
        ASSERT_TRUE(ExtCodeModuleSource(lib, host, sizeof host));
        // The source is a host path, and finding the test's root in it rules out a library picked
        // up from elsewhere on the machine.
        EXPECT_NE(std::string(host).find(mRoot.Dir()), std::string::npos) << host;
        UnloadExternalLib(lib);
    }
    EXPECT_TRUE(std::filesystem::exists(mRoot.Host("C/second/longlibr.dll")));
    EXPECT_EQ(NoteCount("attach"), 3);
    EXPECT_EQ(NoteCount("detach"), 3);
}

TEST_F(ExtCode, DependenciesLoadThroughTheSameSearch) {
    CopyFixture(QX_FAKE_DEPUSER, mRoot.Host("C/libs/depuser.dll"));
    CopyFixture(QX_FAKE_DEPBASE, mRoot.Host("C/second/depbase.dll"));
    // Not found anywhere: the dependent library fails to load.
    pl::HMODULE lib = nullptr;
    // depbase.dll exists already but its folder isn't on PATH yet, so the load fails because of
    // the dependency and not because of the file that was named.
    EXPECT_EQ(LoadExternalLib("C:\\libs\\depuser.dll", &lib, nullptr), kMgErrNotFound);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    pl::SetEnvironmentVariableA("PATH", "C:\\second");
    ASSERT_EQ(LoadExternalLib("C:\\libs\\depuser.dll", &lib, nullptr), kMgErrNone);
    // The dependency counts as a loaded library too, which makes two after one load call.
    EXPECT_EQ(ExtCodeLoadedCount(), 2);
    EXPECT_NE(pl::GetModuleHandleA("depbase.dll"), nullptr);
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(lib, "UseDep"))(), 6);
    UnloadExternalLib(lib);
    // Unloading the dependent library releases its dependency as well; the test never unloads
    // depbase.dll itself.
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    // From memory, with the dependency along PATH.
    std::vector<char> image = ReadBytes(QX_FAKE_DEPUSER);
    // The image has no name and therefore no folder, so its dependency can only be found along
    // PATH.
    lib = PharLapLoadLibrary(nullptr, image.data(), int32(image.size()));
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(lib, "UseDep"))(), 6);
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
}

// The library the search found is the one loaded: while its dependency is
// attached, its folder is swapped for a link to a folder outside the target
// root holding another library of that name; the loader still loads (and
// reads) the file it found, never what the path names afterwards.
TEST_F(ExtCode, TheFileFoundIsTheFileLoadedWhateverThePathNamesLater) {
    CopyFixture(QX_FAKE_SWAPUSER, mRoot.Host("C/libs/swapuser.dll"));
    CopyFixture(QX_FAKE_SWAPBASE, mRoot.Host("C/second/swapbase.dll"));
    qxtest::TempTargetRoot outside; // only a folder beside the root
    CopyFixture(QX_FAKE_EXTLIB, outside.Host("elsewhere/swapuser.dll"));
    pl::SetEnvironmentVariableA("PATH", "C:\\second");
    {
        // The lock covers only the setting of the action. It has to be free again before the load,
        // because the library's note takes the same lock on this thread.
        std::lock_guard<std::mutex> hold(gNoteLock);
        gNoteActionEvent = "dependency attach";
        gNoteAction = [&] {
            // Renaming keeps the original file in existence under another folder, while the old
            // path now leads to the library outside.
            std::filesystem::rename(mRoot.Host("C/libs"), mRoot.Host("C/libs.found"));
            std::filesystem::create_directory_symlink(outside.Host("elsewhere"), mRoot.Host("C/libs"));
        };
    }
    pl::SetTargetRoot(mRoot.Dir().c_str()); // the second root object named itself
    pl::HMODULE lib = nullptr;
    ASSERT_EQ(LoadExternalLib("C:\\libs\\swapuser.dll", &lib, nullptr), kMgErrNone);
    // The swap hangs on this note, so one note confirms that it took place during the load and not
    // before or after it.
    EXPECT_EQ(NoteCount("dependency attach"), 1);
    EXPECT_TRUE(std::filesystem::is_symlink(mRoot.Host("C/libs"))); // the swap happened
    void* use = GetProcAddress(lib, "UseSwapBase");
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(reinterpret_cast<IntFn>(use)(), 9);
    // The library outside the root exports foo, so a null answer shows that lookups don't reach it
    // either.
    EXPECT_EQ(GetProcAddress(lib, "foo"), nullptr);
    EXPECT_EQ(NoteCount("attach"), 0); // the library outside never ran
    UnloadExternalLib(lib);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
}

TEST_F(ExtCode, MissingLibraryIsNotFoundWithoutHostLink) {
    qxtest::ReportCapture reports;
    // It starts out nonzero so that the null expected below must have been written by the failing
    // call.
    pl::HMODULE lib = reinterpret_cast<pl::HMODULE>(1);
    EXPECT_EQ(LoadExternalLib("nowhere.dll", &lib, nullptr), kMgErrNotFound);
    EXPECT_EQ(lib, nullptr);
    EXPECT_EQ(reports.Count("FetchDLLFromHost: Host communication not available"), 1);
}

TEST_F(ExtCode, ImageWithoutNameLoadsFromMemoryUnderTemporaryName) {
    std::vector<char> image = ReadBytes(QX_FAKE_EXTLIB);
    ASSERT_FALSE(image.empty());
    // The same bytes are loaded twice without a name. Each load must yield a separate module with
    // its own temporary name, or the second would just return the first.
    pl::HMODULE a = PharLapLoadLibrary(nullptr, image.data(), int32(image.size()));
    ASSERT_NE(a, nullptr);
    pl::HMODULE b = PharLapLoadLibrary(nullptr, image.data(), int32(image.size()));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    char name[300];
    ASSERT_GT(pl::GetModuleFileNameA(a, name, sizeof name), 0u);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(std::string(name).rfind("qxrt", 0), 0u) << name;
    char host[64] = "x";
    ASSERT_TRUE(ExtCodeModuleSource(a, host, sizeof host));
    EXPECT_STREQ(host, ""); // from memory: no file
    // The folder is checked while both modules are still loaded, so a temporary file that is
    // deleted only at unload would be caught.
    EXPECT_TRUE(TempEmpty());
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(a, "foo"))(), 42);
    // Each of the two loads hands the table to its own copy of the library.
    EXPECT_EQ(NoteCount("patch"), 2);
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_TRUE(TempEmpty());
    // No name and no image.
    EXPECT_EQ(PharLapLoadLibrary(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_FILE_NOT_FOUND);
}

TEST_F(ExtCode, EngineAliasesAnswerFromTheExportTable) {
    // Neither letter case nor a missing extension matters: each of these names stands for the
    // engine itself and yields the program's own module.
    for (const char* alias : {"KERNEL32.dll", "msvcrt", "QXRT.DLL", "qxengine.exe", "Quorvex"}) {
        pl::HMODULE lib = nullptr;
        ASSERT_EQ(LoadExternalLib(alias, &lib, nullptr), kMgErrNone) << alias;
        EXPECT_EQ(lib, pl::ProgramModule()) << alias;
    }
    pl::HMODULE self = pl::ProgramModule();
    void* proc = nullptr;
    ASSERT_EQ(LoadExternalFunc("DSNewHandle", self, &proc), kMgErrNone);
    EXPECT_EQ(proc, reinterpret_cast<void*>(&DSNewHandle));
    // The decoration is taken off before the lookup: the leading underscore and the "@4" are
    // dropped, which leaves DSNewHandle.
    EXPECT_EQ(GetProcAddress(self, "_DSNewHandle@4"), reinterpret_cast<void*>(&DSNewHandle));
    // WinSock names are the engine's entries, never the C library's.
    void* accept = GetProcAddress(self, "accept");
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept, QXWinSockExportLookup("accept"));
    // Both the engine and the C library have a function called accept, so the two addresses are
    // compared to be sure which one was returned.
    EXPECT_NE(accept, dlsym(RTLD_DEFAULT, "accept"));
    EXPECT_EQ(GetProcAddress(self, "_accept@12"), accept);
    // A name the C library has but the engine does not export.
    EXPECT_EQ(GetProcAddress(self, "fopen"), nullptr);
    UnloadExternalLib(self); // the engine is never unloaded
    EXPECT_NE(GetProcAddress(self, "DSNewHandle"), nullptr);
}

TEST_F(ExtCode, RegisteredExportTableIsConsulted) {
    // It is static so that the lambda can use it without a capture and still convert to the plain
    // function pointer that is registered.
    static int marker;
    auto lookup = [](const char* name) -> void* { return std::strcmp(name, "QXTestOnlyName") ? nullptr : &marker; };
    ASSERT_TRUE(ExtCodeRegisterExportTable(lookup));
    // The table compares with the exact plain name, so this decorated form is found only because
    // the decoration is removed before the table is asked.
    EXPECT_EQ(GetProcAddress(pl::ProgramModule(), "_QXTestOnlyName@8"), &marker);
    // The same lambda converts to the same function pointer, which is how the entry to remove is
    // identified.
    ExtCodeUnregisterExportTable(lookup);
    EXPECT_EQ(GetProcAddress(pl::ProgramModule(), "QXTestOnlyName"), nullptr);
}

TEST_F(ExtCode, LoadLibraryFuncLoadsByFileName) {
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/libs/fixl.dll"));
    void* fn = nullptr;
    EXPECT_EQ(LoadLibraryFunc(nullptr, reinterpret_cast<ConstCStr>("foo"), &fn), kMgErrNotFound);
    EXPECT_EQ(LoadLibraryFunc(reinterpret_cast<ConstCStr>("C:\\libs\\fixl.*"), nullptr, &fn), 25);
    // ".*" becomes the target's library extension.
    ASSERT_EQ(LoadLibraryFunc(reinterpret_cast<ConstCStr>("C:\\libs\\fixl.*"), reinterpret_cast<ConstCStr>("foo"), &fn),
              kMgErrNone);
    EXPECT_EQ(reinterpret_cast<IntFn>(fn)(), 42);
    EXPECT_EQ(LoadLibraryFunc(reinterpret_cast<ConstCStr>("QXRT.*"), reinterpret_cast<ConstCStr>("DSNewHandle"), &fn),
              kMgErrNone);
    EXPECT_EQ(fn, reinterpret_cast<void*>(&DSNewHandle));
    // LoadLibraryFunc hands back only the function, so the module has to be looked up by name
    // before it can be unloaded for the check in TearDown.
    pl::HMODULE lib = pl::GetModuleHandleA("fixl.dll");
    ASSERT_NE(lib, nullptr);
    UnloadExternalLib(lib);
}

// ---- Host fetch and received records ----------------------------------------

std::vector<char> Record(const std::string& module, const std::string& file, const std::vector<char>& image,
                         int32 declaredSize) {
    // Sized once and filled by copies: an insert at the end is misread as an
    // overrun by optimised builds.
    std::vector<char> r(kDllRecordHeader + image.size(), 0);
    // The record is two name fields of fixed size, then the declared image size and a source
    // number of four bytes each, then the image. The zero fill ends the names, so each must be
    // shorter than its field.
    std::memcpy(r.data(), module.data(), module.size());
    std::memcpy(r.data() + kDllRecordNameSize, file.data(), file.size());
    // The declared size is passed separately from the image, so a test can make a record that
    // claims more or fewer bytes than it carries.
    std::memcpy(r.data() + 2 * kDllRecordNameSize, &declaredSize, 4);
    int32 source = 5;
    std::memcpy(r.data() + 2 * kDllRecordNameSize + 4, &source, 4);
    if (!image.empty()) std::memcpy(r.data() + kDllRecordHeader, image.data(), image.size());
    return r;
}

// The seams take plain function pointers, so the state of the fake is static and carries over
// between tests. Each test sets what it needs before it loads.
struct FakeHost {
    static inline std::vector<char> image;
    static inline std::string requested;
    static inline int32 declared = 0;
    static bool CanFetch() { return true; }
    static MgErr Request(const char* name, const char*) {
        requested = name;
        return kMgErrNone;
    }
    // The answer is delivered in the middle of the wait, on the same thread, and under the name
    // that Request noted. A fetch therefore completes on the first pump.
    static bool Pump() {
        std::vector<char> r = Record(requested, requested, image, declared);
        ReceiveDllImage(r.data(), int32(r.size()));
        return true;
    }
};

TEST_F(ExtCode, LibraryMissingOnDiskIsFetchedFromTheHost) {
    FakeHost::image = ReadBytes(QX_FAKE_EXTLIB);
    FakeHost::declared = int32(FakeHost::image.size());
    // The seam is given the address of this table, and static storage keeps that address valid
    // throughout.
    static constexpr DllFetchSeams kHost{&FakeHost::CanFetch, &FakeHost::Request, &FakeHost::Pump};
    qxtest::SeamScope host(gDllFetchSeams, &kHost);
    pl::HMODULE lib = nullptr;
    ASSERT_EQ(LoadExternalLib("x.dll", &lib, nullptr), kMgErrNone);
    EXPECT_EQ(FakeHost::requested, "x.dll");
    EXPECT_EQ(reinterpret_cast<IntFn>(GetProcAddress(lib, "foo"))(), 42);
    EXPECT_TRUE(TempEmpty());
    UnloadExternalLib(lib);

    // An image size beyond the message fails the fetch, never reads past it.
    FakeHost::declared = int32(FakeHost::image.size()) + 1000;
    EXPECT_EQ(LoadExternalLib("y.dll", &lib, nullptr), kMgErrNotFound);
    // The host has no such library.
    FakeHost::declared = 0;
    // The image bytes still follow in the record, but a declared size of 0 decides the matter and
    // counts as no library.
    EXPECT_EQ(LoadExternalLib("z.dll", &lib, nullptr), kMgErrNotFound);
}

// A load started while one is in progress (here from inside the host fetch)
// is refused at once.
struct ReentrantHost {
    // It starts out nonzero, so the null expected afterwards shows that the inner load ran and was
    // refused.
    static inline pl::HMODULE inner = reinterpret_cast<pl::HMODULE>(1);
    static bool CanFetch() { return true; }
    static MgErr Request(const char*, const char*) {
        // This file does exist on the target drive, so the refusal can't be put down to a missing
        // library.
        inner = PharLapLoadLibrary("C:\\libs\\fixr.dll", nullptr, 0);
        // The error makes the outer load fail at the request, so Pump is not needed to deliver
        // anything.
        return kMgErrGeneric;
    }
    static bool Pump() { return false; }
};

TEST_F(ExtCode, RecursiveLoadIsRefused) {
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/libs/fixr.dll"));
    static constexpr DllFetchSeams kHost{&ReentrantHost::CanFetch, &ReentrantHost::Request, &ReentrantHost::Pump};
    qxtest::SeamScope host(gDllFetchSeams, &kHost);
    qxtest::ReportCapture reports;
    pl::HMODULE lib = nullptr;
    EXPECT_EQ(LoadExternalLib("nothere.dll", &lib, nullptr), kMgErrNotFound);
    EXPECT_EQ(ReentrantHost::inner, nullptr);
    EXPECT_EQ(reports.Count("Recursive calls to PharLapLoadLibrary"), 1);
    EXPECT_EQ(reports.Count("FetchDLLFromHost: Failed to request DLL"), 1);
    // The flag is clear again afterwards.
    ASSERT_EQ(LoadExternalLib("C:\\libs\\fixr.dll", &lib, nullptr), kMgErrNone);
    UnloadExternalLib(lib);
}

TEST_F(ExtCode, ExecutionThreadsLoadDirectlyWithoutTheHost) {
    FakeHost::image = ReadBytes(QX_FAKE_EXTLIB);
    FakeHost::declared = int32(FakeHost::image.size());
    // An earlier test may have left a name here, and the last check relies on it staying empty.
    FakeHost::requested.clear();
    static constexpr DllFetchSeams kHost{&FakeHost::CanFetch, &FakeHost::Request, &FakeHost::Pump};
    qxtest::SeamScope host(gDllFetchSeams, &kHost);
    // The seam answers true to the question whether the caller is an execution thread, so the test
    // needs no real one. The fake host stays able to deliver, which gives the refusal below its
    // meaning.
    static constexpr ExtCodeExecSeams kExecThread{[] { return true; }};
    qxtest::SeamScope execThread(gExtCodeExecSeams, &kExecThread);
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/libs/fixe.dll"));
    pl::HMODULE lib = nullptr;
    ASSERT_EQ(LoadExternalLib("C:\\libs\\fixe.dll", &lib, nullptr), kMgErrNone);
    EXPECT_EQ(NoteCount("patch"), 1);
    UnloadExternalLib(lib);
    // The same name and image load through the host in the fetch test, so only the kind of thread
    // makes the difference here.
    EXPECT_EQ(LoadExternalLib("x.dll", &lib, nullptr), kMgErrNotFound);
    EXPECT_EQ(FakeHost::requested, ""); // never asked the host
}

// ---- Loader file functions --------------------------------------------------

// Runs a check while a load is in progress: the host is asked for a library
// that exists nowhere, and the check runs inside that request, with
// gDllTable prepared and the load's in-progress flag set; the request then
// fails, and so does the load.
struct InsideLoad {
    static inline std::function<void()> check;
    static bool CanFetch() { return true; }
    static MgErr Request(const char*, const char*) {
        // The check is moved out before it runs, so it runs once even if it leads to another
        // request, and the empty member tells Run afterwards that it was reached.
        if (check) std::exchange(check, nullptr)();
        return kMgErrGeneric;
    }
    static bool Pump() { return false; }
    // A fatal assertion inside the check leaves only the check itself; the load still runs to its
    // failure and the seam is put back.
    static void Run(std::function<void()> fn) {
        static constexpr DllFetchSeams kHost{&CanFetch, &Request, &Pump};
        qxtest::SeamScope host(gDllFetchSeams, &kHost);
        check = std::move(fn);
        pl::HMODULE lib = nullptr;
        EXPECT_EQ(LoadExternalLib("nowhere.dll", &lib, nullptr), kMgErrNotFound);
        EXPECT_FALSE(check) << "the check did not run";
    }
};

bool IsTableHandle(pl::HANDLE h) {
    // Handles to table images are marked by the value 1 in their two lowest bits: 5 (binary 101)
    // would count as one and 8 (binary 1000) would not.
    return (reinterpret_cast<uintptr_t>(h) & 3u) == 1u;
}

TEST_F(ExtCode, LoaderFileFunctionsServeTableImagesDuringALoad) {
    const std::vector<char> image = ReadBytes(QX_FAKE_EXTLIB);
    ASSERT_GT(image.size(), 64u);
    const pl::DWORD size = pl::DWORD(image.size());
    InsideLoad::Run([&] {
        ASSERT_TRUE(ExtCodeLoadInProgress());
        // The image enters the table directly, without a host, under a module name and a file name
        // that differ only in case.
        ASSERT_GE(DllTableAddImage("Fix.DLL", "fix.dll", image.data(), int32(image.size())), 0);
        // Only opens of an existing file are served.
        EXPECT_EQ(DllLoaderOpen("fix.dll", pl::GENERIC_READ, 0, nullptr, pl::CREATE_ALWAYS, 0, nullptr),
                  pl::INVALID_HANDLE_VALUE);
        // The base name matches without regard to case, whatever the folder.
        pl::HANDLE h = DllLoaderOpen("C:\\any\\FIX.dll", pl::GENERIC_READ, pl::FILE_SHARE_READ, nullptr,
                                     pl::OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, pl::INVALID_HANDLE_VALUE);
        EXPECT_TRUE(IsTableHandle(h));
        struct SeekCase {
            pl::LONG dist;
            pl::DWORD method;
            pl::DWORD want; // INVALID_SET_FILE_POINTER: refused
            pl::DWORD error;
        };
        // Method 0 counts from the start, 1 from the current position and 2 from the end. The rows
        // share one handle, so order matters: the 16 in the third row rests on the second having
        // gone back to 0.
        const SeekCase seeks[] = {
            {0, 2, size, 0},
            {0, 0, 0, 0},
            {16, 1, 16, 0},
            {-4, 2, size - 4, 0},
            {-1, 0, pl::INVALID_SET_FILE_POINTER, pl::ERROR_NEGATIVE_SEEK},
            {0, 3, pl::INVALID_SET_FILE_POINTER, kErrorBadSeekMethod},
        };
        for (const SeekCase& c : seeks) {
            // The last error is cleared first so that a refused seek can't pass on an error left
            // by an earlier row.
            pl::SetLastError(0);
            EXPECT_EQ(DllLoaderSeek(h, c.dist, nullptr, c.method), c.want) << c.dist << " " << c.method;
            if (c.error) {
                EXPECT_EQ(pl::GetLastError(), c.error);
            }
        }
        // The position is still size - 4: a read takes what is left, then nothing.
        char buf[64];
        // The start value of 99 shows that the read really writes its count, also when that count
        // is 0.
        pl::DWORD done = 99;
        EXPECT_TRUE(DllLoaderRead(h, buf, sizeof buf, &done, nullptr));
        EXPECT_EQ(done, 4u);
        EXPECT_EQ(std::memcmp(buf, image.data() + size - 4, 4), 0);
        EXPECT_TRUE(DllLoaderRead(h, buf, sizeof buf, &done, nullptr));
        EXPECT_EQ(done, 0u);
        // Past the end: reads give nothing, never bytes beyond the image.
        EXPECT_EQ(DllLoaderSeek(h, 100, nullptr, 2), size + 100);
        EXPECT_TRUE(DllLoaderRead(h, buf, sizeof buf, &done, nullptr));
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(DllLoaderSeek(h, 0, nullptr, 0), 0u);
        EXPECT_TRUE(DllLoaderRead(h, buf, 4, &done, nullptr));
        // The literal is split because E is a hexadecimal digit, and in one piece the escape would
        // take it in as part of the number.
        EXPECT_EQ(std::memcmp(buf,
                              "\x7f"
                              "ELF",
                              4),
                  0);

        // The table's names are full paths of their own, and normal files.
        char full[64];
        pl::LPSTR part = nullptr;
        // Success returns the length without the terminator, 7 for "Fix.DLL". There is no folder
        // in front, so the file part starts at the beginning of the buffer.
        EXPECT_EQ(DllLoaderFullPath("Fix.DLL", sizeof full, full, &part), 7u);
        EXPECT_STREQ(full, "Fix.DLL");
        EXPECT_EQ(part, full);
        // A buffer that is too small gets the size needed with the terminator, 7 + 1 = 8, so the
        // two kinds of answer differ by one for the same name.
        EXPECT_EQ(DllLoaderFullPath("fix.dll", 4, full, nullptr), 8u); // too small: the size needed
        EXPECT_EQ(DllLoaderAttributes("fix.dll"), pl::FILE_ATTRIBUTE_NORMAL);

        // The close frees the image: the entry is gone.
        EXPECT_EQ(DllLoaderClose(h), 0);
        EXPECT_EQ(DllTableFindImage("fix.dll"), -1);
        EXPECT_EQ(DllLoaderAttributes("fix.dll"), pl::INVALID_FILE_ATTRIBUTES);
    });
    EXPECT_TRUE(TempEmpty());
}

TEST_F(ExtCode, LoaderFileFunctionsFindFilesDirectlyAlongPathAndUnderShortNames) {
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/libs/direct.dll"));
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/second/onpath.dll"));
    CopyFixture(QX_FAKE_EXTLIB, mRoot.Host("C/second/longlibr.dll"));
    pl::SetEnvironmentVariableA("PATH", "C:\\first;C:\\second");
    const std::vector<char> image = ReadBytes(QX_FAKE_EXTLIB);
    InsideLoad::Run([&] {
        // The names cover a direct path, a bare name found along PATH, and a long name that is
        // missing from its own folder and is found along PATH as longlibr.dll.
        for (const char* name : {"C:\\libs\\direct.dll", "onpath.dll", "C:\\libs\\longlibraryname.dll"}) {
            pl::HANDLE h =
                DllLoaderOpen(name, pl::GENERIC_READ, pl::FILE_SHARE_READ, nullptr, pl::OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, pl::INVALID_HANDLE_VALUE) << name;
            // These images come from disk, so the handle must not carry the table's mark, or later
            // calls would treat it as a table entry.
            EXPECT_FALSE(IsTableHandle(h)) << name;
            EXPECT_EQ(DllLoaderSeek(h, 0, nullptr, 2), pl::DWORD(image.size())) << name;
            EXPECT_EQ(DllLoaderSeek(h, 0, nullptr, 0), 0u);
            char buf[4];
            pl::DWORD done = 0;
            EXPECT_TRUE(DllLoaderRead(h, buf, 4, &done, nullptr));
            EXPECT_EQ(done, 4u);
            EXPECT_EQ(std::memcmp(buf, image.data(), 4), 0) << name;
            EXPECT_TRUE(DllLoaderClose(h)) << name; // a file handle: CloseHandle's answer
        }
        // Attributes: the file's own, along PATH a normal file, else none.
        EXPECT_EQ(DllLoaderAttributes("C:\\libs\\direct.dll"), pl::GetFileAttributesA("C:\\libs\\direct.dll"));
        EXPECT_EQ(DllLoaderAttributes("onpath.dll"), pl::FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(DllLoaderAttributes("absent.dll"), pl::INVALID_FILE_ATTRIBUTES);
        // Other names get the Win32 full path.
        char mine[260], theirs[260];
        // The bare name is on PATH but not in the table, so the answer must match Win32's in both
        // length and text, with no trace of the PATH search.
        EXPECT_EQ(DllLoaderFullPath("onpath.dll", sizeof mine, mine, nullptr),
                  pl::GetFullPathNameA("onpath.dll", sizeof theirs, theirs, nullptr));
        EXPECT_STREQ(mine, theirs);
    });
    // Outside a load every call is the Win32 function's: no PATH search.
    EXPECT_EQ(DllLoaderAttributes("onpath.dll"), pl::INVALID_FILE_ATTRIBUTES);
    // The same bare name opened during the load above. Now that the load has ended, only the full
    // path below still works.
    EXPECT_EQ(DllLoaderOpen("onpath.dll", pl::GENERIC_READ, 0, nullptr, pl::OPEN_EXISTING, 0, nullptr),
              pl::INVALID_HANDLE_VALUE);
    pl::HANDLE h = DllLoaderOpen("C:\\libs\\direct.dll", pl::GENERIC_READ, 0, nullptr, pl::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, pl::INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DllLoaderClose(h));
}

TEST_F(ExtCode, ReceiveDllImageRefusesMalformedRecords) {
    qxtest::ReportCapture reports;
    // The table is prepared by hand because no load is running here, and it is emptied again at
    // the end.
    EXPECT_EQ(DllTablePrepare(), kMgErrNone);
    std::vector<char> r = Record("a.dll", "a.dll", {1, 2, 3}, 3);
    // Names that do not end within their fields.
    std::vector<char> bad = r;
    // The whole first field is overwritten, terminator included, so a reader that trusted the name
    // to end would run on into the next field.
    std::memset(bad.data(), 'n', kDllRecordNameSize);
    EXPECT_EQ(ReceiveDllImage(bad.data(), int32(bad.size())), kMgErrArg);
    bad = r;
    // The record is restored before this, so only the second name is without an end and each field
    // is tested by itself.
    std::memset(bad.data() + kDllRecordNameSize, 'n', kDllRecordNameSize);
    EXPECT_EQ(ReceiveDllImage(bad.data(), int32(bad.size())), kMgErrArg);
    // Shorter than its fixed part.
    EXPECT_EQ(ReceiveDllImage(r.data(), kDllRecordHeader - 1), kMgErrArg);
    // No matching request.
    EXPECT_EQ(ReceiveDllImage(r.data(), int32(r.size())), kMgErrArg);
    EXPECT_EQ(reports.Count("ReceiveDllImage: Could not find index or a dll image already exists."), 1);
    DllTableEmpty();
}

// ---- Relocatable images -----------------------------------------------------------

// mov eax, imm32 (relocated: address of the data word); mov eax, [eax]; ret.
std::vector<uint8_t> ReadWordBody(int32 version, size_t codeAt, uint32_t value) {
    // The body starts with a zeroed header that carries just the version. codeAt must not be less
    // than the header's size, or the resize below would cut the header off.
    std::vector<uint8_t> body(mqimage::kCodeHeaderSize, 0);
    mqimage::SetVersion(body, version);
    body.resize(codeAt);
    // The code takes 5 + 2 + 1 = 8 bytes, so the data word comes right after it: with codeAt 48 it
    // lies at 56, and the address to relocate is at 49.
    size_t dataAt = codeAt + 8;
    // The address is written as an offset within the body and only its low 16 bits are filled in,
    // so the body has to stay below 64 KB.
    uint8_t code[] = {0xB8, uint8_t(dataAt), uint8_t(dataAt >> 8), 0, 0, 0x8B, 0x00, 0xC3};
    body.insert(body.end(), code, code + sizeof code);
    // The word is stored with its lowest byte first, as the x86 load instruction expects.
    for (int i = 0; i < 4; i++)
        body.push_back(uint8_t(value >> (8 * i)));
    return body;
}

// The caller owns the handle and has to dispose of it.
UHandle ImageHandle(const std::vector<uint8_t>& image) {
    UHandle h = AZNewHandle(int32(image.size()));
    std::memcpy(*h, image.data(), image.size());
    return h;
}

MgErr Prep(const std::vector<uint8_t>& image, ExtCodeHeader** header) {
    UHandle h = ImageHandle(image);
    MgErr err = PrepExternalCode(h, header, nullptr, 99);
    // The source image is disposed of before the result is used, so the prepared code must not
    // depend on this handle afterwards.
    AZDisposeHandle(h);
    return err;
}

TEST_F(ExtCode, RelocatableImageRunsAfterRelocation) {
    for (int32 version : {2, 3, 4}) {
        mqimage::ImageSpec fspec;
        fspec.body = ReadWordBody(version, 48, 0x12345678u + version);
        // Offset 49 is the operand of the instruction at 48. Without this fixup the code would
        // read from address 56 instead of from the loaded image.
        fspec.fixups = {{49, true}};
        fspec.entryOffset = 48;
        fspec.extraPages = 1;
        if (version == 4) {
            // The header's own entry word, relocated.
            fspec.body[16] = 48;
            // A version 4 image keeps its entry in the header at offset 16, as an offset in the
            // body, so that word needs a fixup of its own to become an address.
            fspec.fixups.push_back({16, true});
        }
        ExtCodeHeader* h = nullptr;
        ASSERT_EQ(Prep(mqimage::Build(fspec), &h), kMgErrNone) << version;
        EXPECT_EQ(h->mSelf, h);
        EXPECT_EQ(h->mData, 99);
        EXPECT_EQ(h->mModule, nullptr);
        // The two cleared fields are checked only for versions 2 and 3; nothing is claimed about
        // them for version 4.
        if (version <= 3) {
            EXPECT_EQ(h->mClear0, 0u);
            EXPECT_EQ(h->mClear1, 0u);
        }
        auto entry = reinterpret_cast<uint32_t (*)()>(h->mEntry);
        // The value differs for each version, so a result left over from the image of an earlier
        // round would not pass.
        EXPECT_EQ(entry(), 0x12345678u + version) << version;
        // The prepared image belongs to the caller, and its entry must not be called after this.
        DisposeExternalCode(h);
    }
}

TEST_F(ExtCode, RelocatableImageEntryThroughJump) {
    mqimage::ImageSpec fspec;
    fspec.body = ReadWordBody(2, 48, 77);
    // 0xE9 is a jump with a 32-bit distance counted from the end of its five bytes. The distance
    // is therefore 48 - 5 = 43, and the jump at offset 0 lands on the code at 48.
    fspec.body[0] = 0xE9;
    int32 rel = 48 - 5;
    std::memcpy(&fspec.body[1], &rel, 4);
    fspec.fixups = {{49, true}};
    ExtCodeHeader* h = nullptr;
    ASSERT_EQ(Prep(mqimage::Build(fspec), &h), kMgErrNone);
    EXPECT_EQ(reinterpret_cast<uint32_t (*)()>(h->mEntry)(), 77u);
    DisposeExternalCode(h);
    // No jump where one must be.
    fspec.body[0] = 0x90;
    EXPECT_EQ(Prep(mqimage::Build(fspec), &h), kMgErrCorrupt);
    // A jump out of the image.
    fspec.body[0] = 0xE9;
    rel = 100000;
    // The target would be 5 + 100000 = 100005, far beyond this small image, so the entry has to be
    // refused before anyone calls it.
    std::memcpy(&fspec.body[1], &rel, 4);
    EXPECT_EQ(Prep(mqimage::Build(fspec), &h), kMgErrCorrupt);
}

TEST_F(ExtCode, RelocatableImageRefusals) {
    // This specification is valid as it stands, and each case below spoils one thing in a copy, so
    // the error can be traced to that one change.
    mqimage::ImageSpec fspec;
    fspec.body = ReadWordBody(2, 48, 1);
    fspec.fixups = {{49, true}};
    fspec.entryOffset = 48;
    ExtCodeHeader* h = nullptr;
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        MgErr err;
    };
    std::vector<Case> cases;
    auto versioned = [&](int32 v) {
        mqimage::ImageSpec s = fspec;
        mqimage::SetVersion(s.body, v);
        return mqimage::Build(s);
    };
    // Versions 2 to 4 load in the earlier test, so 1 and 5 are the nearest values on either side
    // of the accepted range.
    cases.push_back({"version 1", versioned(1), kMgErrCodeTooOld});
    cases.push_back({"version 5", versioned(5), kMgErrCodeTooNew});
    mqimage::ImageSpec out = fspec;
    // A fixup changes four bytes. Starting two bytes before the end, it would write two bytes past
    // the body.
    out.fixups = {{uint32_t(out.body.size() - 2), true}}; // its last two bytes are not enough for 4
    cases.push_back({"fixup past the end", mqimage::Build(out), kMgErrCorrupt});
    // The offset is close to the largest signed 32-bit value, so adding a base or a width to it
    // could wrap around and slip past a careless bounds check.
    out.fixups = {{0x7FFFFFF0u, false}};
    cases.push_back({"fixup far away", mqimage::Build(out), kMgErrCorrupt});
    std::vector<uint8_t> img = mqimage::Build(fspec);
    std::vector<uint8_t> pages = img;
    // 40 pages of 512 bytes claim 20480 bytes, while the whole image is built from a body of 60
    // bytes.
    mqimage::Put16(pages, mqimage::kOffPages, 40);
    cases.push_back({"pages beyond the image", pages, kMgErrCorrupt});
    std::vector<uint8_t> hdr = img;
    mqimage::Put16(hdr, mqimage::kOffHeaderParas, 2000);
    cases.push_back({"header beyond the image", hdr, kMgErrCorrupt});
    std::vector<uint8_t> table = img;
    mqimage::Put16(table, mqimage::kOffRelocCount, 5000);
    cases.push_back({"relocation table beyond the image", table, kMgErrCorrupt});
    std::vector<uint8_t> last = img;
    mqimage::Put16(last, mqimage::kOffLastPage, 600);
    cases.push_back({"last page over 512", last, kMgErrCorrupt});
    // Ten bytes are too few for the file header itself, so the size has to be checked before any
    // header field is read.
    cases.push_back({"header alone", std::vector<uint8_t>(img.begin(), img.begin() + 10), kMgErrCorrupt});
    for (const Case& c : cases)
        EXPECT_EQ(Prep(c.image, &h), c.err) << c.what;
    EXPECT_EQ(PrepExternalCode(nullptr, &h, nullptr, 0), kMgErrArg);
}

TEST_F(ExtCode, DllCodeResourceWithoutHeaderEntryIs23) {
    std::vector<char> image = ReadBytes(QX_FAKE_EXTLIB);
    UHandle h = AZNewHandle(int32(image.size()));
    std::memcpy(*h, image.data(), image.size());
    ExtCodeHeader* header = nullptr;
    // The name is a Pascal string whose first byte is its length, here 5. The literal is split
    // because f is a hexadecimal digit and would otherwise join the escape.
    const uChar name[] = "\x05"
                         "fixrs";
    EXPECT_EQ(PrepExternalCode(h, &header, name, 0), kMgErrNoCodeEntry);
    AZDisposeHandle(h);
    // The attach note shows that the library was loaded before its missing entry was noticed, and
    // the detach note shows that it was unloaded again on that error.
    EXPECT_EQ(NoteCount("attach"), 1);
    EXPECT_EQ(NoteCount("detach"), 1);
    EXPECT_TRUE(TempEmpty());
}

TEST_F(ExtCode, DllCodeResourceHeaderIsFilled) {
    std::vector<char> image = ReadBytes(QX_FAKE_CODERES);
    UHandle h = AZNewHandle(int32(image.size()));
    std::memcpy(*h, image.data(), image.size());
    // The length byte 0x0B is 11, the length of "coderes.DLL" with its extension.
    const uChar name[] = "\x0B"
                         "coderes.DLL";
    qxtest::ReportCapture reports;
    // The version is set again here because the end of this test leaves it at 5, which would
    // matter if the test were repeated in the same process.
    QXTestHeaderVersion = 3;
    ExtCodeHeader* header = nullptr;
    ASSERT_EQ(PrepExternalCode(h, &header, name, 1234), kMgErrNone);
    EXPECT_EQ(reports.Count("It already has .dll extension"), 1);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->mSelf, header);
    EXPECT_EQ(header->mData, 1234);
    // For a resource that is a library, the header remembers its module; for a relocatable image
    // this field is null.
    EXPECT_EQ(header->mModule, pl::GetModuleHandleA("coderes.DLL"));
    EXPECT_EQ(reinterpret_cast<IntFn>(header->mEntry)(), 31);
    // Disposing of the header also unloads the library behind it, as the count below confirms.
    DisposeExternalCode(header);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    // Too new a resource is refused and its library freed.
    QXTestHeaderVersion = 5;
    // The same handle serves for a second load, so preparing the code neither consumed the
    // resource nor disposed of it.
    EXPECT_EQ(PrepExternalCode(h, &header, name, 0), kMgErrCodeTooNew);
    EXPECT_EQ(ExtCodeLoadedCount(), 0);
    AZDisposeHandle(h);
    EXPECT_TRUE(TempEmpty());
}

// ---- WinSock shim ---------------------------------------------------------------

TEST_F(ExtCode, ShimAnswersBeforeStartup) {
    int32 size = 0;
    const void* image = WinSockShimImage(&size);
    ASSERT_GT(size, 0);
    EXPECT_EQ(std::memcmp(image,
                          "\x7F"
                          "ELF",
                          4),
              0);
    // The shim is loaded from its bytes in memory and registered under the WinSock library's name,
    // so no file of that name is needed in the root.
    pl::HMODULE shim = PharLapLoadLibrary("wsock32.dll", image, size);
    ASSERT_NE(shim, nullptr);
    // Every name and its standard ordinal.
    for (auto [name, ordinal] : {std::pair{"accept", 1},
                                 {"socket", 23},
                                 {"gethostname", 57},
                                 {"WSAStartup", 115},
                                 {"__WSAFDIsSet", 151},
                                 {"WSARecvEx", 1107}}) {
        void* byName = GetProcAddress(shim, name);
        ASSERT_NE(byName, nullptr) << name;
        // GetProcAddress takes an ordinal as a small integer in place of the name pointer. Both
        // ways must lead to the same function.
        EXPECT_EQ(GetProcAddress(shim, reinterpret_cast<const char*>(uintptr_t(ordinal))), byName) << name;
    }
    CopyFixture(QX_FAKE_SOCKUSER, mRoot.Host("C/kq-rt/system/sockuser.dll"));
    // sockuser.dll is loaded while the shim is in place, and it is unloaded first at the end.
    pl::HMODULE user = nullptr;
    ASSERT_EQ(LoadExternalLib("sockuser.dll", &user, nullptr), kMgErrNone);
    void* probe = nullptr;
    ASSERT_EQ(LoadExternalFunc("ProbeWinSock", user, &probe), kMgErrNone);
    // All slots start at zero, so the nonzero values expected below must have been written by the
    // probe.
    unsigned out[5] = {};
    ASSERT_EQ(reinterpret_cast<int (*)(unsigned*)>(probe)(out), 0);
    EXPECT_EQ(out[4], 1u);
    EXPECT_EQ(out[0], 0xFFFFFFFFu); // accept before WSAStartup
    EXPECT_EQ(out[1], 10093u);
    EXPECT_EQ(out[2], 10093u); // WSACleanup before WSAStartup
    UnloadExternalLib(user);
    EXPECT_TRUE(FreeLibrary(shim));
    EXPECT_TRUE(TempEmpty());
}

} // namespace

// The fake libraries report to the test program through this export.
extern "C" QX_EXPORT void QXTestFixtureNote(const char* event, void* value) {
    // The action is taken out while the lock is held but runs after its release. It may do work
    // that reports another note, and that would block on the same lock.
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> hold(gNoteLock);
        gNotes.emplace_back(event, value);
        // The swap leaves gNoteAction empty, so later notes of the same event are only recorded.
        if (gNoteAction && gNoteActionEvent == event) std::swap(action, gNoteAction);
    }
    if (action) action();
}
