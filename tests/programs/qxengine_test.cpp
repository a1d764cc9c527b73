// qxengine as a real process: started in a temporary target root, it reads
// its preference file, writes its debug log, runs its main loop, quits in
// order on SIGTERM or SIGINT (exit 0, leftover report), rotates its log on
// the next start, and fails with a non-zero code when its root is unusable
// or its RT proxy window cannot be attached. Without a host side
// (QXRT_PROXY=external) a signal still stops it in order, window removed;
// names planted in /dev/shm do not keep it from starting; with the RT
// proxy's doorbells off (QXRT_DOORBELL) it starts and quits all the same.
// Every wait is bounded and synchronised on the program's output or exit.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/engine_process.h"
#include "tests/support/target_root.h"
#include "tools/vifixture/appres.h"

namespace {

constexpr int kStartMs = qxtest::kEngineStartMs;
constexpr int kExitMs = qxtest::kEngineExitMs;
// The first connect to a missing host side gives up after 10 s.
constexpr int kNoHostMs = 60000;
constexpr char kCurLog[] = "C/temp/qxengine_7.0b61__cur.txt";
constexpr char kPrevLog[] = "C/temp/qxengine_7.0b61__log.txt";
// Printed by the application when the main loop hands it the launch
// document "a": the loop is running.
constexpr char kLoopRunning[] = "Welcome to Embedded Quorvex";

// One run of the program with its output (stdout and stderr) collected.
class Engine : public qxtest::EngineProcess {
public:
    // extraEnv: "NAME=value" entries added to the environment (the in-process
    // host side serves the engine; no outside root leaks in). beforeExec, when
    // given, runs with the child's pid before the child executes the program.
    explicit Engine(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    const std::function<void(pid_t)>& beforeExec = {}) {
        Spawn(QXENGINE_PATH, args, extraEnv, beforeExec);
    }
    // Kept after the end: the program's shared windows are named after it.
    pid_t Pid() const { return SpawnedPid(); }
};

class QxEngineProgram : public ::testing::Test {
protected:
    void SetUp() override { qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\ndebugging=True\r\n"); }
    // Starts the engine with "a -- x y" and waits until its main loop runs.
    void RunUntilLoop(Engine& e) {
        ASSERT_TRUE(e.Started());
        ASSERT_TRUE(e.WaitOutput(kLoopRunning, kStartMs)) << e.Output();
    }
    std::vector<std::string> Args() const { return {"--root", mRoot.Dir(), "a", "--", "x", "y"}; }
    qxtest::TempTargetRoot mRoot;
};

class QxEngineSignal : public QxEngineProgram, public ::testing::WithParamInterface<int> {};

TEST_P(QxEngineSignal, RunsItsMainLoopAndQuitsInOrderOnTheSignal) {
    Engine e(Args());
    RunUntilLoop(e);
    // The current debug log is in the temporary folder the start-up made.
    std::string log = qxtest::ReadFile(mRoot.Host(kCurLog));
    EXPECT_NE(log.find("#AppName: qxengine"), std::string::npos) << log;
    EXPECT_NE(log.find("#Version: 7.0b61"), std::string::npos) << log;

    e.Signal(GetParam());
    int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
    EXPECT_NE(e.Output().find("Recovered 0 AZ Hdls for 0 bytes."), std::string::npos) << e.Output();
    EXPECT_NE(e.Output().find("stopped (exit code 0)"), std::string::npos) << e.Output();
}

INSTANTIATE_TEST_SUITE_P(Signals, QxEngineSignal, ::testing::Values(SIGTERM, SIGINT));

// QXRT_DOORBELL switches the RT proxy's doorbells off on one side or both:
// that side polls, and the engine still starts through the proxy and quits
// in order.
class QxEngineDoorbell : public QxEngineProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(QxEngineDoorbell, StartsThroughThePollingProxyAndQuitsInOrder) {
    Engine e(Args(), {std::string("QXRT_DOORBELL=") + GetParam()});
    RunUntilLoop(e);
    e.Signal(SIGTERM);
    int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
    EXPECT_NE(e.Output().find("stopped (exit code 0)"), std::string::npos) << e.Output();
}

INSTANTIATE_TEST_SUITE_P(Settings, QxEngineDoorbell, ::testing::Values("off", "engine-off", "host-off"));

TEST_F(QxEngineProgram, NextStartRotatesTheDebugLog) {
    std::string first;
    {
        Engine e(Args());
        RunUntilLoop(e);
        e.Signal(SIGTERM);
        int status = e.WaitExit(kExitMs);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << e.Output();
        first = qxtest::ReadFile(mRoot.Host(kCurLog));
        ASSERT_FALSE(first.empty());
        EXPECT_FALSE(std::filesystem::exists(mRoot.Host(kPrevLog)));
    }
    Engine e(Args());
    RunUntilLoop(e);
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host(kPrevLog)), first);
    EXPECT_TRUE(std::filesystem::exists(mRoot.Host(kCurLog)));
    e.Signal(SIGTERM);
    int status = e.WaitExit(kExitMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << e.Output();
}

TEST_F(QxEngineProgram, WithoutDebuggingNothingIsReportedButTheLoopStillRuns) {
    qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\ndebugging=False\r\n");
    Engine e(Args());
    ASSERT_TRUE(e.WaitOutput("running on target root", kStartMs)) << e.Output();
    // No report reaches the console; the log still starts.
    EXPECT_TRUE(qxtest::WaitUntil([&] { return std::filesystem::exists(mRoot.Host(kCurLog)); }, 30000));
    e.Signal(SIGTERM);
    int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status)) << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
    EXPECT_EQ(e.Output().find("Recovered"), std::string::npos) << e.Output();
}

TEST_F(QxEngineProgram, UnusableRootFailsWithANonZeroCode) {
    // A root beneath a plain file can be neither made nor used, even by root.
    qxtest::WriteFile(mRoot.Host("plain"), "x");
    Engine e({"--root", mRoot.Host("plain/sub"), "a"});
    ASSERT_TRUE(e.Started());
    int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status)) << e.Output();
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(e.Output().find("target root"), std::string::npos) << e.Output();
}

TEST_F(QxEngineProgram, MakesDriveCInAFreshRoot) {
    std::filesystem::remove_all(mRoot.Host("C"));
    Engine e({"--root", mRoot.Dir()});
    ASSERT_TRUE(e.WaitOutput("running on target root", kStartMs)) << e.Output();
    qxtest::WaitUntil([&] { return std::filesystem::exists(mRoot.Host("C/temp")); }, 30000);
    EXPECT_TRUE(std::filesystem::is_directory(mRoot.Host("C/temp")));
    e.Signal(SIGTERM);
    int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status)) << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
}

// The shared-memory windows of a process, as /dev/shm lists them.
std::vector<std::string> WindowsOf(pid_t pid) {
    std::vector<std::string> found;
    const std::string prefix = "qxrt-window." + std::to_string(pid) + ".";
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// Text after which the engine gets SIGTERM: its window is made; the first
// connect to the (missing) host side has given up and start-up waits for
// host files.
class QxEngineExternal : public QxEngineProgram, public ::testing::WithParamInterface<const char*> {};

// With QXRT_PROXY=external and no host side, a quit ends every wait
// of start-up (the RT proxy answers with its connection-down errors), the
// engine stops in order and its window is gone.
TEST_P(QxEngineExternal, WithoutAHostSideQuitsInOrderAndRemovesItsWindow) {
    // Windows an earlier program of the same pid left when it was killed go.
    Engine e(Args(), {"QXRT_PROXY=external"}, [](pid_t pid) { qxtest::EngineProcess::RemoveWindowsOf(pid); });
    ASSERT_TRUE(e.Started());
    ASSERT_TRUE(e.WaitOutput(GetParam(), kNoHostMs)) << e.Output();
    const std::vector<std::string> windows = WindowsOf(e.Pid());
    EXPECT_EQ(windows.size(), 1u);
    // The name is printed for the qxhostproxy that is to serve it.
    for (const std::string& w : windows)
        EXPECT_NE(e.Output().find("/" + w), std::string::npos) << e.Output();
    e.Signal(SIGTERM);
    int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
    EXPECT_NE(e.Output().find("stopped (exit code 0)"), std::string::npos) << e.Output();
    EXPECT_TRUE(WindowsOf(e.Pid()).empty());
}

INSTANTIATE_TEST_SUITE_P(When, QxEngineExternal, ::testing::Values("RT proxy window", "no host side answered"));

// Another process's objects in /dev/shm under the names a pid-and-counter
// scheme would give keep the engine neither from starting nor from stopping:
// its window's name cannot be taken in advance.
TEST_F(QxEngineProgram, PlantedWindowNamesDoNotStopStartUp) {
    std::vector<std::string> planted;
    Engine e(Args(), {}, [&](pid_t pid) {
        qxtest::EngineProcess::RemoveWindowsOf(pid); // an earlier program's of the same pid
        for (int n = 1; n <= 16; ++n) {
            std::string name = "/qxrt-window." + std::to_string(pid) + "." + std::to_string(n);
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0) continue;
            close(fd);
            planted.push_back(name);
        }
    });
    RunUntilLoop(e);
    e.Signal(SIGTERM);
    int status = e.WaitExit(kExitMs);
    std::vector<std::string> left = WindowsOf(e.Pid());
    for (const std::string& name : planted)
        shm_unlink(name.c_str());
    EXPECT_EQ(planted.size(), 16u);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
    EXPECT_EQ(left.size(), planted.size()); // the planted ones only: its own is gone
}

// A window that can be neither made nor attached stops the engine
// at once with a message, instead of a start-up that waits for a host side.
TEST_F(QxEngineProgram, AWindowThatCannotBeAttachedFailsWithAMessage) {
    Engine e(Args(), {"QXRT_WINDOW=/qxrt-window.missing." + std::to_string(getpid())});
    ASSERT_TRUE(e.Started());
    int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_NE(WEXITSTATUS(status), 0) << e.Output();
    EXPECT_NE(e.Output().find("RT proxy window"), std::string::npos) << e.Output();
}

TEST(QxEngineOptions, HelpPrintsUsageAndMissingRootArgumentFails) {
    {
        Engine e({"--help"});
        int status = e.WaitExit(kExitMs);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(e.Output().find("usage: qxengine"), std::string::npos) << e.Output();
    }
    Engine e({"--root"});
    int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// ---- The application ------------------------------------------------------------

// A root prepared as `make run` prepares it: the application resource file
// in the application folder (C:\kq-rt\system), start-up VIs named in the
// preference file.
class QxEngineApp : public QxEngineProgram {
protected:
    void InstallAppRes(const std::vector<uint8_t>& bytes) {
        qxtest::WriteFile(mRoot.Host("C/kq-rt/system/qxapp.rsc"), std::string(bytes.begin(), bytes.end()));
    }
    void InstallDefaultAppRes() {
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/qxapp.rsc", mRoot.Host("C/kq-rt/system/qxapp.rsc"));
    }
    // Waits for the exit after SIGTERM; the exit status.
    int Stop(Engine& e) {
        e.Signal(SIGTERM);
        return e.WaitExit(kExitMs);
    }
};

TEST_F(QxEngineApp, StartsItsApplicationLaunchesTheStartUpVIsLastFirstAndQuitsInOrder) {
    InstallDefaultAppRes();
    // Start-up VIs from a folder (top.vi with its subVIs beside it) and from
    // a VI library archive (outer.vi and its subVI inner.vi inside it).
    std::filesystem::create_directories(mRoot.Host("C/vis"));
    std::filesystem::create_directories(mRoot.Host("C/arch"));
    for (const char* n : {"top.vi", "mid.vi", "leaf.vi"})
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/" + n, mRoot.Host(std::string("C/vis/") + n));
    std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/launch.qlb", mRoot.Host("C/arch/launch.qlb"));
    qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"),
                      "[qxrt]\r\ndebugging=True\r\nDPrintfLogging=True\r\ndumpLoadLog=True\r\n"
                      "AutoLaunchVIs=\"C:\\vis\\top.vi;C:\\arch\\launch.qlb\\outer.vi;C:\\vis\\nothere.vi\"\r\n");
    Engine e({"--root", mRoot.Dir()});
    ASSERT_TRUE(e.Started());
    ASSERT_TRUE(e.WaitOutput(kLoopRunning, kStartMs)) << e.Output();
    // Both start-up VIs run to their end on the execution system.
    ASSERT_TRUE(e.WaitOutput("\"top.vi\" finished its run", kStartMs)) << e.Output();
    ASSERT_TRUE(e.WaitOutput("\"outer.vi\" finished its run", kStartMs)) << e.Output();
    const std::string out = e.Output();
    // The application resource file was found: no report of its absence.
    EXPECT_EQ(out.find("application resource file"), std::string::npos) << out;
    EXPECT_EQ(out.find("getting config token"), std::string::npos) << out;
    // Last entry first.
    const size_t last = out.find("AutoLaunch VI C:\\vis\\nothere.vi");
    const size_t middle = out.find("AutoLaunch VI C:\\arch\\launch.qlb\\outer.vi loaded and started");
    const size_t first = out.find("AutoLaunch VI C:\\vis\\top.vi loaded and started");
    ASSERT_NE(last, std::string::npos) << out;
    ASSERT_NE(middle, std::string::npos) << out;
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_LT(last, middle);
    EXPECT_LT(middle, first);
    EXPECT_NE(out.find("AutoLaunch VI C:\\vis\\nothere.vi: no such file"), std::string::npos) << out;
    // The loader is in: no VI is reported as unloadable, none refused to run.
    EXPECT_EQ(out.find("VI loading is not available in this engine"), std::string::npos) << out;
    EXPECT_EQ(out.find("could not be opened and run"), std::string::npos) << out;
    EXPECT_EQ(out.find("not been compiled correctly"), std::string::npos) << out;
    EXPECT_EQ(out.find("Unknown Conversion"), std::string::npos) << out;
    const int status = Stop(e);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
    EXPECT_NE(e.Output().find("Recovered 0 AZ Hdls for 0 bytes."), std::string::npos) << e.Output();
    // The debug log keeps the reports: every VI loaded (the subVIs from the
    // folder and from inside the archive), both runs and the missing one.
    const std::string log = qxtest::ReadFile(mRoot.Host(kCurLog));
    for (const char* text : {"Loading: C:\\vis\\top.vi", "Loading: C:\\vis\\mid.vi", "Loading: C:\\vis\\leaf.vi",
                             "Loading: C:\\arch\\launch.qlb\\outer.vi", "Loading: C:\\arch\\launch.qlb\\inner.vi",
                             "AutoLaunch VI C:\\vis\\top.vi loaded and started",
                             "AutoLaunch VI C:\\arch\\launch.qlb\\outer.vi loaded and started",
                             "\"top.vi\" finished its run", "\"outer.vi\" finished its run", "no such file"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

// Two start-up VIs of one name in different folders: the loader knows VIs by
// name, so the second cannot be opened beside the first. It is reported as
// not opened, never answered with the first one (run again, or refused as
// running).
TEST_F(QxEngineApp, ASecondStartUpVIOfTheSameNameIsReportedAsNotOpened) {
    InstallDefaultAppRes();
    for (const char* dir : {"C/a", "C/b"}) {
        std::filesystem::create_directories(mRoot.Host(dir));
        for (const char* n : {"top.vi", "mid.vi", "leaf.vi"})
            std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/" + n, mRoot.Host(std::string(dir) + "/" + n));
    }
    qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\ndebugging=True\r\nDPrintfLogging=True\r\n"
                                                 "AutoLaunchVIs=\"C:\\a\\top.vi;C:\\b\\top.vi\"\r\n");
    Engine e({"--root", mRoot.Dir()});
    ASSERT_TRUE(e.Started());
    ASSERT_TRUE(e.WaitOutput(kLoopRunning, kStartMs)) << e.Output();
    ASSERT_TRUE(e.WaitOutput("AutoLaunch VI C:\\a\\top.vi could not be opened and run (error 7)", kStartMs))
        << e.Output();
    ASSERT_TRUE(e.WaitOutput("\"top.vi\" finished its run", kStartMs)) << e.Output();
    const std::string out = e.Output();
    EXPECT_NE(out.find("AutoLaunch VI C:\\b\\top.vi loaded and started"), std::string::npos) << out;
    EXPECT_NE(out.find("AutoLaunch VI C:\\a\\top.vi: the VI of that name in memory is C:\\b\\top.vi"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("AutoLaunch VI C:\\a\\top.vi loaded and started"), std::string::npos) << out;
    const int status = Stop(e);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
    // Only the first one ran.
    const std::string all = e.Output();
    const size_t run = all.find("\"top.vi\" finished its run");
    EXPECT_EQ(all.find("\"top.vi\" finished its run", run + 1), std::string::npos) << all;
}

TEST_F(QxEngineApp, WithoutTheApplicationResourceFileItStillStartsAndSaysSo) {
    Engine e({"--root", mRoot.Dir()});
    ASSERT_TRUE(e.Started());
    ASSERT_TRUE(e.WaitOutput(kLoopRunning, kStartMs)) << e.Output();
    EXPECT_NE(e.Output().find("application resource file \"qxapp.rsc\" could not be opened"), std::string::npos)
        << e.Output();
    const int status = Stop(e);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
}

TEST_F(QxEngineApp, AnApplicationResourceFileOfAnotherVersionIsRefused) {
    vifixture::AppResSpec appRes = vifixture::DefaultAppRes();
    appRes.vers[1].version = 0x7006062;
    InstallAppRes(vifixture::BuildAppRes(appRes));
    Engine e({"--root", mRoot.Dir()});
    ASSERT_TRUE(e.Started());
    const int status = e.WaitExit(kExitMs);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << e.Output();
    EXPECT_NE(
        e.Output().find("Executable version (7.0b61) doesn't match resource file (7.0b62).\nCheck your configuration."),
        std::string::npos)
        << e.Output();
    EXPECT_EQ(e.Output().find(kLoopRunning), std::string::npos) << e.Output();
    EXPECT_NE(e.Output().find("stopped (exit code 1)"), std::string::npos) << e.Output();
}

// A listener whose port is taken says which server, where and why, and which
// settings change them, on the console (even with "debugging" off) and in
// the debug log; the engine goes on without it and quits in order.
TEST_F(QxEngineApp, AListenerThatCannotStartSaysWhichServerWhereAndWhy) {
    InstallDefaultAppRes();
    constexpr uint16_t kTSPort = 3363, kHostPort = 3079, kWebPort = 8042;
    const uint32_t address = qxtest::PickLoopbackAddress({kTSPort, kHostPort, kWebPort}, 1);
    ASSERT_NE(address, 0u) << "no free loopback address";
    const std::string dotted = qxtest::DottedAddress(address);
    // Another program listens on each of the three ports there.
    std::vector<int> taken;
    for (uint16_t port : {kTSPort, kHostPort, kWebPort}) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(address);
        ASSERT_GE(fd, 0);
        taken.push_back(fd);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        ASSERT_EQ(listen(fd, 1), 0) << std::strerror(errno);
    }
    struct Close {
        std::vector<int>& fds;
        ~Close() {
            for (int fd : fds)
                close(fd);
        }
    } closeTaken{taken};
    qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\ndebugging=False\r\nserver.tcp.ListenAddress=" + dotted +
                                                     "\r\nRT_FPProtocol.BindAddress=" + dotted +
                                                     "\r\nWebServer.Enabled=True\r\nWebServer.ListenAddress=" + dotted +
                                                     "\r\nWebServer.Port=8042\r\n");
    Engine e({"--root", mRoot.Dir()});
    ASSERT_TRUE(e.Started());
    const std::string inUse = " port is already in use there (by another program, or another qxengine); stop that "
                              "program, or set ";
    const std::string notices[] = {
        "The TCP VI Server cannot listen on " + dotted + " port 3363: the" + inUse +
            "server.tcp.port or server.tcp.ListenAddress in C:\\kq-rt.ini",
        "The host protocol cannot listen on " + dotted + " port 3079: the" + inUse +
            "RT_FPProtocol.Port or RT_FPProtocol.BindAddress in C:\\kq-rt.ini",
        "The HTTP server cannot listen on " + dotted + " port 8042: the" + inUse +
            "WebServer.Port or WebServer.ListenAddress in C:\\kq-rt.ini",
    };
    for (const std::string& notice : notices)
        ASSERT_TRUE(e.WaitOutput(notice, kStartMs)) << notice << "\n" << e.Output();
    const std::string log = qxtest::ReadFile(mRoot.Host(kCurLog));
    for (const std::string& notice : notices)
        EXPECT_NE(log.find(notice), std::string::npos) << notice << "\n" << log;
    const int status = Stop(e);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
}

// A built application: its file (the path of "RTTarget.ApplicationPath") is the
// archive whose top-level VIs the end of the launch documents opens; the
// loader writes what it loads to the status log; the quit tells the host
// connection before the engine ends.
TEST_F(QxEngineApp, ABuiltApplicationOpensItsTopLevelVIsAndTheQuitTellsTheHostConnection) {
    InstallDefaultAppRes();
    std::filesystem::create_directories(mRoot.Host("C/arch"));
    std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/launch.qlb", mRoot.Host("C/arch/launch.qlb"));
    qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\ndebugging=True\r\nDPrintfLogging=True\r\n"
                                                 "numStatusItemsToLog=1\r\n"
                                                 "RTTarget.ApplicationPath=\"C:\\arch\\launch.qlb\"\r\n");
    Engine e({"--root", mRoot.Dir()});
    ASSERT_TRUE(e.Started());
    ASSERT_TRUE(e.WaitOutput(kLoopRunning, kStartMs)) << e.Output();
    const int status = Stop(e);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << e.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << e.Output();
    const std::string out = e.Output();
    EXPECT_EQ(out.find("were not opened"), std::string::npos) << out;
    // Only the top-level member was asked for; its subVI came with it.
    EXPECT_EQ(qxtest::ReadFile(mRoot.Host("C/temp/QXStatus.txt")),
              "Loading: C:\\arch\\launch.qlb\\outer.vi\r\nLoading: C:\\arch\\launch.qlb\\inner.vi\r\n")
        << out;
    // The quit tells the host connection (the first report) before the
    // quit's own steps take the connections down (the second).
    const size_t term = out.find("SIGTERM received");
    const size_t first = out.find("Disconnecting..", term);
    ASSERT_NE(first, std::string::npos) << out;
    const size_t second = out.find("Disconnecting..", first + 1);
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(second, out.find("FINISH EXEC: Start")) << out;
    EXPECT_NE(out.find("Recovered 0 AZ Hdls for 0 bytes."), std::string::npos) << out;
}

} // namespace
