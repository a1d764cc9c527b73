// Nothing saved is lost when the process dies mid-write. A child process
// (crash_child.cpp) writes a flat datalog and a datalog of variable-size
// records, converts an old datalog in place, saves a resource file and
// rewrites an INI file through the engine's entry points, reporting each
// step it begins and each one that answered. It is killed (SIGKILL) just
// before each of its file-changing calls in turn, and at random moments;
// then every file it left must open, hold every answered record or the last
// answered generation (or the one being written), read the same through the
// independent readers, and take further writes.
//
// A killed process loses nothing from the page cache, so the order of the
// data and header syncs (what a power loss would test) is not seen here;
// only what the process had written when it died.
//
// Bounded by a trial count and a wall-clock budget: with slow child starts
// (an emulator) the deterministic kill points are spread evenly over the
// calls instead of taking each. QX_CRASH_SEED replays a run's choices;
// QX_CRASH_LAUNCHER names a program that starts the child (qemu-i386 for an
// emulated child beside a native test).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/qxresfile.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "mgsource/settings/inifile.h"
#include "mgsource/text/supportinit.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxsource/base/path.h"
#include "qxsource/base/resedit.h"
#include "qxsource/dio/datalog.h"
#include "qxsource/dio/filerefnum.h"
#include "tests/qxsource/dio/crash_workload.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"
#include "tools/dtlgfixture/dtlg.h"
#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/archive.h"

extern char** environ;

namespace {

using namespace crashwl;
using P = qxtest::TestPath;
namespace dl = dtlgfixture;
namespace vf = vifixture;
namespace rf = resfixture;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// True when 32-bit programs may run under an emulator here: forced, or
// handed to qemu by the kernel.
bool Emulated() {
    if (Env("QX_EMULATE") == "1" || !Env("QX_CRASH_LAUNCHER").empty()) return true;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/sys/fs/binfmt_misc", ec)) {
        const std::string name = entry.path().filename();
        if (name == "register" || name == "status") continue;
        const std::string text = qxtest::ReadFile(entry.path());
        if (text.find("enabled\n") == 0 && text.find("qemu") != std::string::npos &&
            text.find("magic 7f454c46010101") != std::string::npos)
            return true;
    }
    return false;
}

// What a child reported: per kind, the last answered value and the target
// of the step under way (equal when none is).
struct ChildRun {
    bool killed = false; // ended by SIGKILL
    int exitCode = -1;
    bool done = false;
    long writes = -1;
    std::string error;
    std::map<std::string, int32> acked, target;
    int begun = 0; // steps begun after arming
};

ChildRun RunChild(const std::string& root, const std::string& dir, long dieAt, int killAtBegin) {
    ChildRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.error = "pipe";
        return run;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    const std::string die = std::to_string(dieAt);
    std::string child = QX_CRASH_CHILD, launcher = Env("QX_CRASH_LAUNCHER");
    std::vector<char*> argv;
    if (!launcher.empty()) argv.push_back(launcher.data());
    for (const std::string* a : std::initializer_list<const std::string*>{&child, &root, &dir, &die})
        argv.push_back(const_cast<char*>(a->c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        run.error = "spawn";
        return run;
    }
    // Lines until the child's end closes the pipe; at most two minutes of
    // silence (an emulated child start is slow), then it is killed.
    std::string pending;
    bool sentKill = false;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) {
            run.error = "no word from the child";
            kill(pid, SIGKILL);
            break;
        }
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            std::istringstream line(pending.substr(0, nl));
            std::string tag, kind;
            line >> tag;
            if (tag == "A" || tag == "B") {
                int32 v = 0;
                line >> kind >> v;
                run.target[kind] = v;
                if (tag == "A") run.acked[kind] = v;
                if (tag == "B" && ++run.begun == killAtBegin && !sentKill) {
                    kill(pid, SIGKILL);
                    sentKill = true;
                }
            } else if (tag == "W") {
                line >> run.writes;
            } else if (tag == "D") {
                run.done = true;
            } else {
                run.error = pending.substr(0, nl);
            }
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(InitSupport(), kMgErrNone);
        pl::SetTargetRoot(mRoot.Dir().c_str());
        for (const char* d : {"C/lib", "C/temp"})
            std::filesystem::create_directories(mRoot.Host(d));
        ASSERT_EQ(FMInit(), kMgErrNone);
        RSetResMemMapping(false);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
        ASSERT_EQ(FileIOInit(), kMgErrNone);
        ASSERT_EQ(CfgInit(), kMgErrNone);
        AppDefaultFolders folders;
        folders.libDir = FEmptyPath(nullptr);
        folders.tempDir = FEmptyPath(nullptr);
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>("C:\\lib"), 6, &folders.libDir), kMgErrNone);
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>("C:\\temp"), 7, &folders.tempDir), kMgErrNone);
        ASSERT_EQ(SetAppDefaultFolders(folders), kMgErrNone);
        FDestroyPath(&folders.libDir);
        FDestroyPath(&folders.tempDir);
        ASSERT_EQ(InitSpecialDirs(), kMgErrNone);
        mTypes = std::make_unique<Types>();
    }
    void TearDown() override {
        mTypes.reset();
        DisposeSpecialDirs();
        EXPECT_EQ(FileIOUninit(), kMgErrNone);
        RFiniResourceMgr();
        pl::SetTargetRoot(nullptr);
    }

    // The flat log: lo..hi records (the answered count, and the count the
    // write under way would give), all as written; then one more.
    void CheckFix(const std::string& dir, int32 lo, int32 hi) {
        Types& t = *mTypes;
        P path(FixPath(dir));
        FileRefNum r = 0;
        ASSERT_EQ(RTDatalogOpen(path, 0, 2, &t.table, t.i32, &r, 0), kMgErrNone);
        int32 count = -1, pos = -1;
        EXPECT_EQ(RTFileSize(r, &t.table, t.i32Ref, 0, 0, &count), kMgErrNone);
        EXPECT_GE(count, lo);
        EXPECT_LE(count, hi);
        int32 v = FixValue(count);
        EXPECT_EQ(RTFileWrite(r, &t.table, t.i32Ref, 0, 0, &t.table, t.i32, &v, &pos, 0), kMgErrNone);
        EXPECT_EQ(pos, count + 1);
        UHandle arr = nullptr;
        int32 n = count + 1;
        EXPECT_EQ(DatalogReadRecords(r, &t.table, t.i32Ref, 0, 0, &n, &arr, &pos, 0), kMgErrNone);
        ASSERT_NE(arr, nullptr);
        int32 got = -1;
        std::memcpy(&got, *arr, 4);
        EXPECT_EQ(got, count + 1);
        for (int32 i = 0; i < got && i <= count; ++i) {
            int32 value;
            std::memcpy(&value, *arr + 4 + 4 * i, 4);
            ASSERT_EQ(value, FixValue(i)) << "record " << i << " of " << count + 1;
        }
        DSDisposeHandle(arr);
        EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
        // The independent reader: the count, and the records where it puts them.
        const rf::Bytes file = rf::LoadFile(mRoot.Host("C/" + dir.substr(3) + "/fix.dtl")).value();
        const dl::DatalogRead d = dl::ReadDatalog(file, false);
        ASSERT_EQ(d.count, uint32_t(count + 1));
        EXPECT_EQ(file.size(), 16 + d.type.size() + 4 * size_t(count + 1));
        for (int32 i = 0; i <= count; ++i)
            ASSERT_EQ(dl::Word(file, 16 + d.type.size() + 4 * size_t(i)), uint32_t(FixValue(i))) << i;
    }

    void CheckVar(const std::string& dir, int32 lo, int32 hi) {
        Types& t = *mTypes;
        P path(VarPath(dir));
        FileRefNum r = 0;
        ASSERT_EQ(RTDatalogOpen(path, 0, 2, &t.table, t.pair, &r, 0), kMgErrNone);
        int32 count = -1, pos = -1;
        EXPECT_EQ(RTFileSize(r, &t.table, t.pairRef, 0, 0, &count), kMgErrNone);
        EXPECT_GE(count, lo);
        EXPECT_LE(count, hi);
        PairRec p{count, NewLStr(VarText(count))};
        EXPECT_EQ(RTFileWrite(r, &t.table, t.pairRef, 0, 0, &t.table, t.pair, &p, &pos, 0), kMgErrNone);
        DSDisposeHandle(reinterpret_cast<UHandle>(p.s));
        EXPECT_EQ(pos, count + 1);
        UHandle arr = nullptr;
        int32 n = count + 1;
        EXPECT_EQ(DatalogReadRecords(r, &t.table, t.pairRef, 0, 0, &n, &arr, &pos, 0), kMgErrNone);
        ASSERT_NE(arr, nullptr);
        int32 got = -1;
        std::memcpy(&got, *arr, 4);
        EXPECT_EQ(got, count + 1);
        bool same = true;
        for (int32 i = 0; i < got; ++i) {
            PairRec q;
            std::memcpy(&q, *arr + 4 + 8 * i, 8);
            if (same && (q.n != i || LStrText(q.s) != VarText(i))) {
                ADD_FAILURE() << "record " << i << " of " << count + 1 << ": " << q.n << " " << LStrText(q.s);
                same = false;
            }
            if (q.s) DSDisposeHandle(reinterpret_cast<UHandle>(q.s));
        }
        DSDisposeHandle(arr);
        EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
        const rf::Bytes file = rf::LoadFile(mRoot.Host("C/" + dir.substr(3) + "/var.dtl")).value();
        const dl::DatalogRead d = dl::ReadDatalog(file, true);
        ASSERT_EQ(d.count, uint32_t(count + 1));
        ASSERT_EQ(d.recordOffset.size(), size_t(count + 1));
        for (int32 i = 0; i <= count; ++i) {
            vf::In in(std::span<const uint8_t>(file).subspan(d.recordOffset[size_t(i)]));
            const vf::Value v = vf::ReadValue(in, vf::ClusterTd({vf::Num(vf::tc::kI32), vf::StringTd()}));
            ASSERT_EQ(v.items[0].i, i);
            ASSERT_EQ(v.items[1].text, VarText(i));
        }
    }

    // The generation a resource list holds ("STR " 7 names it), after
    // checking that the list is exactly that generation.
    static int32 GenerationOf(UHandle list) {
        int32 n = 0;
        if (list) std::memcpy(&n, *list, 4);
        std::vector<std::tuple<uInt32, int32, std::string, std::string>> got;
        for (int32 i = 0; i < n; ++i) {
            REdEntry e;
            std::memcpy(&e, *list + 4 + 16 * i, 16);
            got.emplace_back(e.type, e.id, LStrText(e.name), LStrText(e.data));
        }
        int32 g = -1;
        for (const auto& [type, id, name, data] : got)
            if (type == FourCC("STR ") && id == 7 && data.rfind("generation ", 0) == 0)
                g = std::atoi(data.c_str() + 11);
        std::vector<std::tuple<uInt32, int32, std::string, std::string>> want;
        for (const ResPlan& r : ResGeneration(g))
            want.emplace_back(r.type, r.id, r.name, r.data);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "generation " << g;
        return g;
    }

    void CheckRes(const std::string& dir, int32 lo, int32 hi) {
        P path(ResPath(dir));
        UHandle list = nullptr;
        ASSERT_EQ(REdLoadResFile(path, &list), kMgErrNone);
        const int32 g = GenerationOf(list);
        EXPECT_TRUE(g == lo || g == hi) << g << " not " << lo << " or " << hi;
        REdDisposeList(&list);
        const std::string host = mRoot.Host("C/" + dir.substr(3) + "/saved.rsc");
        const rf::ReadResult read = rf::Read(rf::LoadFile(host).value());
        EXPECT_TRUE(read.ok()) << read.message;
        // A further save over it, read back.
        const std::vector<ResPlan> plan = ResGeneration(g + 1);
        list = DSNewHClr(4 + 16 * int32(plan.size()));
        const int32 n = int32(plan.size());
        std::memcpy(*list, &n, 4);
        for (int32 i = 0; i < n; ++i) {
            const ResPlan& r = plan[size_t(i)];
            REdEntry e{r.type, r.id, r.name.empty() ? nullptr : NewLStr(r.name), NewLStr(r.data)};
            std::memcpy(*list + 4 + 16 * i, &e, 16);
        }
        EXPECT_EQ(REdSaveResFile(path, &list), kMgErrNone);
        REdDisposeList(&list);
        ASSERT_EQ(REdLoadResFile(path, &list), kMgErrNone);
        EXPECT_EQ(GenerationOf(list), g + 1);
        REdDisposeList(&list);
    }

    void CheckIni(const std::string& dir, int32 lo, int32 hi) {
        const std::string path = IniPath(dir);
        int32 g = -1;
        {
            ph_fwk::IniFile f(path);
            try {
                for (int32 j = 1; j <= kIniFixedKeys; ++j)
                    EXPECT_EQ(f.GetValue(kIniSection, "k" + std::to_string(j)), IniFixedValue(j));
                g = std::atoi(f.GetValue(kIniSection, "gen").c_str());
            } catch (const ph_fwk::IniFile::EntryNotFoundError&) {
                ADD_FAILURE() << "an entry is missing";
            }
            EXPECT_TRUE(g == lo || g == hi) << g << " not " << lo << " or " << hi;
            f.SetValue(kIniSection, "gen", std::to_string(g + 1));
        }
        ph_fwk::IniFile again(path);
        try {
            EXPECT_EQ(again.GetValue(kIniSection, "gen"), std::to_string(g + 1));
            EXPECT_EQ(again.GetValue(kIniSection, "k1"), IniFixedValue(1));
        } catch (const ph_fwk::IniFile::EntryNotFoundError&) {
            ADD_FAILURE() << "an entry is missing after a further write";
        }
    }

    // The old datalog as the test writes it into each trial's folder.
    static rf::Bytes OldDatalog() {
        dl::DatalogPlan plan;
        plan.version = dl::kVersion2;
        plan.type = vf::Num(vf::tc::kI32);
        for (int32 i = 0; i < kOldRecords; ++i)
            plan.records.push_back(vf::Value::Int(OldValue(i)));
        return dl::BuildDatalog(plan).bytes;
    }

    // The converted datalog: the old file as it was, or the converted one
    // whole (while the conversion ran, either); never none. It then opens
    // (converted first when still old) with every record.
    void CheckOld(const std::string& dir, int32 lo, int32 hi) {
        const std::string host = mRoot.Host("C/" + dir.substr(3) + "/old.dtl");
        const std::optional<rf::Bytes> file = rf::LoadFile(host);
        ASSERT_TRUE(file.has_value()) << "no file at the converted datalog's path";
        const dl::DatalogRead d = dl::ReadDatalog(*file, false);
        if (d.version == dl::kVersion2) {
            EXPECT_EQ(lo, 0);
            EXPECT_EQ(*file, OldDatalog());
        } else {
            EXPECT_EQ(hi, 1);
            EXPECT_EQ(d.version, dl::kVersionCurrent);
            ASSERT_EQ(d.count, uint32_t(kOldRecords));
            for (int32 i = 0; i < kOldRecords; ++i)
                ASSERT_EQ(dl::Word(*file, 16 + d.type.size() + 4 * size_t(i)), uint32_t(OldValue(i))) << i;
        }
        Types& t = *mTypes;
        P path(OldPath(dir));
        FileRefNum r = 0;
        MgErr err = RTDatalogOpen(path, 0, 2, &t.table, t.i32, &r, 0);
        if (d.version == dl::kVersion2) {
            ASSERT_EQ(err, -1);
            err = RTDatalogOpen(path, 0, 2, &t.table, t.i32, &r, 1);
        }
        ASSERT_EQ(err, kMgErrNone);
        UHandle arr = nullptr;
        int32 n = kOldRecords, pos = -1;
        EXPECT_EQ(DatalogReadRecords(r, &t.table, t.i32Ref, 0, 0, &n, &arr, &pos, 0), kMgErrNone);
        ASSERT_NE(arr, nullptr);
        int32 got = -1;
        std::memcpy(&got, *arr, 4);
        EXPECT_EQ(got, kOldRecords);
        for (int32 i = 0; i < got; ++i) {
            int32 value;
            std::memcpy(&value, *arr + 4 + 4 * i, 4);
            ASSERT_EQ(value, OldValue(i)) << "record " << i;
        }
        DSDisposeHandle(arr);
        EXPECT_EQ(FCloseRefNum(int32(r)), kMgErrNone);
    }

    // Everything a run left, against what it reported.
    void CheckSurvivors(const std::string& dir, const ChildRun& run) {
        ASSERT_TRUE(run.error.empty()) << run.error;
        ASSERT_EQ(run.acked.size(), 5u) << "the child died before its first generation was written";
        CheckFix(dir, run.acked.at("fix"), run.target.at("fix"));
        CheckVar(dir, run.acked.at("var"), run.target.at("var"));
        CheckRes(dir, run.acked.at("res"), run.target.at("res"));
        CheckIni(dir, run.acked.at("ini"), run.target.at("ini"));
        CheckOld(dir, run.acked.at("old"), run.target.at("old"));
    }

    qxtest::TempTargetRoot mRoot;
    std::unique_ptr<Types> mTypes;
};

TEST_F(CrashTest, EverySurvivorOpensHoldsWhatWasAnsweredAndTakesMore) {
    const auto start = std::chrono::steady_clock::now();
    const bool emulated = Emulated();
    const double budget = emulated ? 20.0 : 30.0; // seconds for all trials
    const long seedEnv = std::atol(Env("QX_CRASH_SEED").c_str());
    const unsigned seed = seedEnv > 0 ? unsigned(seedEnv) : std::random_device{}();
    std::printf("crash test seed %u (QX_CRASH_SEED replays it)\n", seed);
    std::mt19937 rng(seed);
    int trial = 0;
    auto nextDir = [&] {
        const std::string name = "t" + std::to_string(trial++);
        std::filesystem::create_directories(mRoot.Host("C/" + name));
        EXPECT_TRUE(rf::SaveFile(mRoot.Host("C/" + name + "/old.dtl"), OldDatalog()));
        return "C:\\" + name;
    };
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

    // A run to the end: the number of calls, and the final files.
    const std::string first = nextDir();
    const ChildRun whole = RunChild(mRoot.Dir(), first, 0, 0);
    ASSERT_TRUE(whole.done && whole.exitCode == 0) << whole.error;
    ASSERT_GT(whole.writes, 0);
    EXPECT_EQ(whole.acked.at("fix"), kSetupRecords + 7);
    EXPECT_EQ(whole.acked.at("var"), kSetupRecords + 6);
    EXPECT_EQ(whole.acked.at("old"), 1);
    ASSERT_NO_FATAL_FAILURE(CheckSurvivors(first, whole));
    const double perTrial = std::max(elapsed(), 0.01);

    // Before each call in turn, or, when the budget does not reach, before
    // calls spread evenly over them from a random first one. One kill of
    // each kind is made even when the run to the end took the whole budget
    // (a loaded machine).
    const long calls = whole.writes;
    const long fits = std::max(8L, long(budget * 0.75 / perTrial));
    const long stride = std::max(1L, (calls + fits - 1) / fits);
    int killedAt = 0;
    for (long k = 1 + long(rng() % unsigned(stride)); k <= calls && (killedAt == 0 || elapsed() < budget * 0.75);
         k += stride) {
        SCOPED_TRACE("killed before call " + std::to_string(k) + " of " + std::to_string(calls));
        const std::string dir = nextDir();
        const ChildRun run = RunChild(mRoot.Dir(), dir, k, 0);
        ASSERT_TRUE(run.killed) << "the child did not die: " << run.error;
        ASSERT_NO_FATAL_FAILURE(CheckSurvivors(dir, run));
        ++killedAt;
    }
    // At random moments: killed as soon as a randomly chosen step begins,
    // so that the kill lands somewhere inside it.
    int random = 0;
    for (int i = 0; i < 24 && (i == 0 || elapsed() < budget); ++i) {
        const int step = 1 + int(rng() % 14);
        SCOPED_TRACE("killed at step " + std::to_string(step));
        const std::string dir = nextDir();
        const ChildRun run = RunChild(mRoot.Dir(), dir, 0, step);
        ASSERT_TRUE(run.error.empty()) << run.error;
        ASSERT_NO_FATAL_FAILURE(CheckSurvivors(dir, run));
        ++random;
    }
    std::printf("%ld calls; killed before %d of them (every %ld), %d at random moments, in %.1f s\n", calls, killedAt,
                stride, random, elapsed());
    EXPECT_GT(killedAt, 0);
}

} // namespace
