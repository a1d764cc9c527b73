// What a user meets when starting the real qxengine as make run starts it:
// the command line (help, unknown options), the block that says the engine
// is ready and where each server is bound (checked by connecting there), the
// notes on settings lines that are not read (console and debug log), what
// becomes of the VIs named on the command line, start-up messages in plain
// words (no "Internal Error" for a missing qxapp.rsc, no failure reports on
// a healthy start and stop), qxhostproxy's --help, and the root and drive
// folder make run takes. Every wait is bounded and ends on the program's
// output or exit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/engine_process.h"
#include "tests/support/free_address.h"
#include "tests/support/target_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr int kStartMs = qxtest::kEngineStartMs;
constexpr int kExitMs = 60000;
constexpr char kCurLog[] = "C/temp/qxengine_7.0b61__cur.txt";
constexpr char kReady[] = "qxengine is ready on target root ";
constexpr char kStops[] = ", stops it";

bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Exit status of a program that ended normally, -1 otherwise.
int ExitCode(int status) {
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Program : public qxtest::EngineProcess {
public:
    Program(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        Spawn(path, args, env);
    }
};

// ---- The command line -----------------------------------------------------------

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says; // on the program's output
};

class QxEngineCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(QxEngineCommandLine, HelpExitsZeroAndABadCommandLineExitsTwoWithTheUsage) {
    const CommandLineCase& c = GetParam();
    qxtest::TempTargetRoot root;
    std::vector<std::string> args = {"--root", root.Dir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program e(QXENGINE_PATH, args);
    ASSERT_TRUE(e.Started());
    const int status = e.WaitExit(kExitMs);
    const std::string out = e.Output();
    EXPECT_EQ(ExitCode(status), c.exitCode) << out;
    EXPECT_TRUE(Has(out, c.says)) << out;
    EXPECT_TRUE(Has(out, "usage: qxengine [--root DIR]")) << out;
    EXPECT_TRUE(Has(out, "--help, -h")) << out;
    // Nothing was started: no engine output, no internal error.
    EXPECT_FALSE(Has(out, "running on target root")) << out;
    EXPECT_FALSE(Has(out, "Internal Error")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QxEngineCommandLine,
    ::testing::Values(CommandLineCase{"LongHelp", {"--help"}, 0, "VI or archive"},
                      CommandLineCase{"ShortHelp", {"-h"}, 0, "QXRT_ROOT=DIR"},
                      CommandLineCase{"HelpAfterAPath", {"C:\\vis\\top.vi", "--help"}, 0, "--root DIR"},
                      CommandLineCase{"UnknownLongOption", {"--verbose"}, 2, "qxengine: unknown option --verbose"},
                      CommandLineCase{"UnknownShortOption", {"-x"}, 2, "qxengine: unknown option -x"},
                      CommandLineCase{"RootWithoutFolder", {"--root"}, 2, "--root needs a folder"},
                      CommandLineCase{"TemplateFlagWithoutPath", {"-n"}, 2, "a path must follow -n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QxHostProxyCommandLine, HelpListsTheOptionsAndExitsZeroABadOptionExitsTwo) {
    for (const char* help : {"--help", "-h"}) {
        Program p(QXHOSTPROXY_PATH, {help});
        ASSERT_TRUE(p.Started());
        const int status = p.WaitExit(kExitMs);
        const std::string out = p.Output();
        EXPECT_EQ(ExitCode(status), 0) << help << "\n" << out;
        for (const char* option : {"--window NAME", "--create", "--attach-wait MS", "--no-doorbell", "QXRT_BIND"})
            EXPECT_TRUE(Has(out, option)) << option << "\n" << out;
    }
    Program p(QXHOSTPROXY_PATH, {"--colour"});
    ASSERT_TRUE(p.Started());
    const int status = p.WaitExit(kExitMs);
    EXPECT_EQ(ExitCode(status), 2) << p.Output();
    EXPECT_TRUE(Has(p.Output(), "usage: qxhostproxy")) << p.Output();
}

// ---- A started engine -------------------------------------------------------------

class QxEngineMeets : public ::testing::Test {
protected:
    // The default application resource file, as make run installs it.
    void InstallAppRes() {
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/qxapp.rsc", mRoot.Host("C/kq-rt/system/qxapp.rsc"));
    }
    void Settings(const std::string& text) { qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), text); }
    // Settings lines that put every listener on a loopback address of this
    // test's own, apart from other engines on the machine.
    std::string OwnAddress() const {
        const std::string a = mAddress.Dotted();
        return "server.tcp.ListenAddress=" + a + "\r\nRT_FPProtocol.BindAddress=" + a +
               "\r\nWebServer.ListenAddress=" + a + "\r\n";
    }
    // Starts the engine as make run does (--root, then the extra arguments)
    // and waits for the end of its ready block.
    void Start(Program*& e, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--root", mRoot.Dir()};
        args.insert(args.end(), extra.begin(), extra.end());
        e = new Program(QXENGINE_PATH, args);
        mEngine.reset(e);
        ASSERT_TRUE(e->Started());
        ASSERT_TRUE(e->WaitOutput(kStops, kStartMs)) << e->Output();
    }
    // SIGTERM; the engine must stop in order.
    void StopInOrder() {
        const int status = mEngine->Stop(kExitMs);
        EXPECT_EQ(ExitCode(status), 0) << mEngine->Output();
        EXPECT_TRUE(Has(mEngine->Output(), "stopped (exit code 0)")) << mEngine->Output();
    }
    std::string Absolute(const std::string& rel) {
        return std::filesystem::absolute(mRoot.Host(rel)).lexically_normal().string();
    }
    qxtest::TempTargetRoot mRoot;
    qxtest::FreeAddress mAddress{{3079, 3363}, 9};
    std::unique_ptr<Program> mEngine;
};

// Connects to address:port on loopback; true when something accepts.
bool Reachable(uint32_t address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The ready block names the root, each server where its listener is bound
// (the HTTP server on a port of its choosing, said so), the settings file and
// the debug log as Linux paths and how to stop the engine; the same block is
// in the debug log; each address it names accepts a connection.
TEST_F(QxEngineMeets, TheReadyBlockSaysWhereEachServerListensAndWhereTheLogIs) {
    InstallAppRes();
    const uint32_t address = mAddress.Address();
    ASSERT_NE(address, 0u) << "no free loopback address";
    const std::string dotted = qxtest::DottedAddress(address);
    Settings("[qxrt]\r\ndebugging=False\r\nserver.tcp.ListenAddress=" + dotted + "\r\nRT_FPProtocol.BindAddress=" +
             dotted + "\r\nWebServer.Enabled=True\r\nWebServer.ListenAddress=" + dotted + "\r\n");
    Program* e = nullptr;
    Start(e);
    const std::string out = e->Output();
    EXPECT_TRUE(Has(out, kReady + Absolute("").substr(0, Absolute("").size() - 1))) << out;
    EXPECT_TRUE(Has(out, "  host protocol   listening on " + dotted + " port 3079\n")) << out;
    EXPECT_TRUE(Has(out, "  TCP VI Server   listening on " + dotted + " port 3363\n")) << out;
    const std::string web = "  HTTP server     listening on " + dotted + " port ";
    ASSERT_TRUE(Has(out, web)) << out;
    const long webPort = e->NumberAfter(web);
    ASSERT_GT(webPort, 0) << out;
    EXPECT_TRUE(Has(out, web + std::to_string(webPort) + " (a free port taken at start: WebServer.Port is not set)\n"))
        << out;
    EXPECT_TRUE(Has(out, "  settings        " + Absolute("C/kq-rt.ini") + " (C:\\kq-rt.ini)\n")) << out;
    EXPECT_TRUE(Has(out, "  debug log       " + Absolute(kCurLog) + "\n")) << out;
    EXPECT_TRUE(Has(out, "  Ctrl-C, or kill -TERM " + std::to_string(e->Pid()) + ", stops it")) << out;
    // A client reaches every server where the block says.
    EXPECT_TRUE(Reachable(address, 3079));
    EXPECT_TRUE(Reachable(address, 3363));
    EXPECT_TRUE(Reachable(address, uint16_t(webPort)));
    const std::string log = qxtest::ReadFile(mRoot.Host(kCurLog));
    EXPECT_TRUE(Has(log, "  TCP VI Server   listening on " + dotted + " port 3363")) << log;
    EXPECT_TRUE(Has(log, "  debug log       " + Absolute(kCurLog))) << log;
    StopInOrder();
}

// A server switched off, or one whose port is taken, is named as such.
TEST_F(QxEngineMeets, TheReadyBlockNamesAServerThatIsOffOrNotListening) {
    InstallAppRes();
    const uint32_t address = mAddress.Address();
    ASSERT_NE(address, 0u) << "no free loopback address";
    const std::string dotted = qxtest::DottedAddress(address);
    // Another program holds the host protocol's port there.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3079);
    a.sin_addr.s_addr = htonl(address);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    Settings("[qxrt]\r\nserver.tcp.enabled=False\r\nRT_FPProtocol.BindAddress=" + dotted + "\r\n");
    Program* e = nullptr;
    Start(e);
    const std::string out = e->Output();
    close(fd);
    EXPECT_TRUE(Has(out, "  host protocol   not listening (see the message above)\n")) << out;
    EXPECT_TRUE(Has(out, "  TCP VI Server   off (server.tcp.enabled=False)\n")) << out;
    EXPECT_TRUE(Has(out, "  HTTP server     off (WebServer.Enabled=True turns it on)\n")) << out;
    StopInOrder();
}

// A listen address that is not an IPv4 address is told as a settings
// mistake (no "Internal Error"), for each server, and that server listens on
// loopback instead.
TEST_F(QxEngineMeets, AListenAddressThatIsNotIPv4IsToldAndLoopbackUsed) {
    InstallAppRes();
    Settings("[qxrt]\r\ndebugging=False\r\nRT_FPProtocol.Port=0\r\nRT_FPProtocol.BindAddress=::1\r\n"
             "server.tcp.port=0\r\nserver.tcp.ListenAddress=localhost\r\n"
             "WebServer.Enabled=True\r\nWebServer.ListenAddress=10.0.0.256\r\n");
    Program* e = nullptr;
    Start(e);
    const std::string out = e->Output();
    const char* told[][2] = {{"The host protocol", "RT_FPProtocol.BindAddress=::1"},
                             {"The TCP VI Server", "server.tcp.ListenAddress=localhost"},
                             {"The HTTP server", "WebServer.ListenAddress=10.0.0.256"}};
    for (const auto& [server, line] : told)
        EXPECT_TRUE(Has(out, std::string(server) + ": " + line +
                                 " in C:\\kq-rt.ini is not an IPv4 address (four numbers 0-255 with dots between); "
                                 "listening on 127.0.0.1 instead"))
            << server << "\n"
            << out;
    for (const char* server : {"  host protocol   ", "  TCP VI Server   ", "  HTTP server     "}) {
        const std::string where = std::string(server) + "listening on 127.0.0.1 port ";
        ASSERT_TRUE(Has(out, where)) << out;
        const long port = e->NumberAfter(where);
        EXPECT_GT(port, 0) << out;
        EXPECT_TRUE(Reachable(0x7F000001, uint16_t(port))) << server;
    }
    EXPECT_FALSE(Has(out, "Internal Error")) << out;
    StopInOrder();
}

// Lines of the settings file that are not read as written are told on the
// console and in the debug log, with the file, the line and why, even with
// "debugging" off; the lines that are right still count.
TEST_F(QxEngineMeets, EverySettingsLineNotReadIsToldWithItsLineAndWhy) {
    InstallAppRes();
    Settings("debugging=True\r\n"             // 1: before any section
             "[qxrt]\r\n"                     // 2
             "server.tcp.enabled = False\r\n" // 3: a blank before '='
             "; a comment?\r\n"               // 4
             "   # indented\r\n"              // 5
             "DWarnLogging\r\n"               // 6: no '='
             "= 3\r\n"                        // 7: no name
             "# a comment\r\n"                // 8: a comment, read as one
             "WebServer.Enabled=False\r\n"    // 9
             "WebServer.Enabled=True\r\n"     // 10: set again
             "[other] and more\r\n"           // 11: text after ']'
             "[qxrt]\r\n" +
             OwnAddress());
    Program* e = nullptr;
    Start(e);
    const std::string out = e->Output();
    const std::string log = qxtest::ReadFile(mRoot.Host(kCurLog));
    const std::string file = "Settings file C:\\kq-rt.ini line ";
    const std::string notes[] = {
        file + "1: comes before the first [section] line: not read",
        file + "3: the name \"server.tcp.enabled \" ends in a blank, so it does not set \"server.tcp.enabled\": "
               "write server.tcp.enabled=value, with no blank before '='",
        file + "4: ';' does not start a comment in this file (only '#' as a line's first character does); the "
               "line is read as a setting named \"; a comment?\"",
        file + "5: an indented '#' does not start a comment",
        file + "6: no '=' in it: it sets nothing",
        file + "7: no name before '=': not read",
        file + "10: sets \"WebServer.Enabled\" again (first set on line 9): the value of this line counts",
        file + "11: the text after ']' is not read",
    };
    for (const std::string& n : notes) {
        EXPECT_TRUE(Has(out, n)) << n << "\n" << out;
        EXPECT_TRUE(Has(log, n)) << n << "\n" << log;
    }
    EXPECT_FALSE(Has(out, file + "8:")) << out;
    EXPECT_FALSE(Has(out, file + "2:")) << out;
    EXPECT_FALSE(Has(out, file + "9:")) << out;
    // What is written right is read: the TCP VI Server stays on (line 3 set
    // another key), the HTTP server is on (line 10).
    EXPECT_TRUE(Has(out, "  TCP VI Server   listening on ")) << out;
    EXPECT_TRUE(Has(out, "  HTTP server     listening on ")) << out;
    StopInOrder();
}

// A folder where the settings file should be: said, and the engine runs on
// the defaults.
TEST_F(QxEngineMeets, AFolderInPlaceOfTheSettingsFileIsTold) {
    InstallAppRes();
    std::filesystem::create_directories(mRoot.Host("C/kq-rt.ini"));
    Program* e = nullptr;
    Start(e);
    const std::string note =
        "Settings file C:\\kq-rt.ini is a folder, not a file: no setting is read from it, every one keeps its default";
    EXPECT_TRUE(Has(e->Output(), note)) << e->Output();
    EXPECT_TRUE(Has(qxtest::ReadFile(mRoot.Host(kCurLog)), note));
    StopInOrder();
}

// VIs named on the command line are opened once the engine runs: one saved
// to run when opened runs (given relative to C:\), one that is not stays
// loaded, a missing one is named; each is told whatever "debugging" says.
TEST_F(QxEngineMeets, VIsNamedOnTheCommandLineAreOpenedAndWhatBecameOfEachIsTold) {
    InstallAppRes();
    std::filesystem::create_directories(mRoot.Host("C/vis"));
    for (const char* n : {"startup.vi", "inner.vi", "top.vi", "mid.vi", "leaf.vi"})
        std::filesystem::copy_file(std::string(VI_FIXTURE_DIR) + "/" + n, mRoot.Host(std::string("C/vis/") + n));
    Settings("[qxrt]\r\ndebugging=True\r\n" + OwnAddress());
    Program* e = nullptr;
    Start(e, {"vis\\startup.vi", "C:\\vis\\top.vi", "C:\\vis\\nothere.vi", "--", "kept", "for", "the", "app"});
    ASSERT_TRUE(e->WaitOutput("\"startup.vi\" finished its run", kStartMs)) << e->Output();
    const std::string out = e->Output();
    EXPECT_TRUE(Has(out, "Launch document C:\\vis\\startup.vi loaded and started (it is saved to run when opened)"))
        << out;
    EXPECT_TRUE(Has(out, "Launch document C:\\vis\\top.vi loaded; not run, as it is not saved to run when opened"))
        << out;
    EXPECT_TRUE(Has(out, "Launch document C:\\vis\\nothere.vi: no such file")) << out;
    EXPECT_FALSE(Has(out, "\"top.vi\" finished its run")) << out;
    EXPECT_FALSE(Has(out, "Launch document C:\\kept")) << out;
    EXPECT_FALSE(Has(out, "Internal Error")) << out;
    StopInOrder();
}

// Without qxapp.rsc the start says so in plain words; with "debugging" on, a
// healthy start and stop report no failure of a library the engine does not
// use and no illegal entry.
TEST_F(QxEngineMeets, AStartWithoutQxappRscAndAHealthyStopRaiseNoFalseAlarm) {
    Settings("[qxrt]\r\ndebugging=True\r\n" + OwnAddress());
    Program* e = nullptr;
    Start(e);
    StopInOrder();
    const std::string out = e->Output();
    EXPECT_TRUE(Has(out, "The application resource file \"qxapp.rsc\" could not be opened in C:\\kq-rt\\system (no "
                         "such file, error 7); starting without it"))
        << out;
    for (const char* alarm : {"Internal Error", "contact Kelquin", "irda", "Illegal entry", "Failed to"})
        EXPECT_FALSE(Has(out, alarm)) << alarm << "\n" << out;
}

// ---- make run and make build ------------------------------------------------------

// What make would run (make -n), from the source tree.
std::string MakeDryRun(const std::vector<std::string>& args) {
    std::string cmd = std::string("make -n -s -C '") + QX_SOURCE_DIR + "'";
    for (const std::string& a : args)
        cmd += " '" + a + "'";
    cmd += " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(MakeRun, TakesTheRootFromROOTOrQXRT_ROOTAndDriveCAsTheEngineDoes) {
    qxtest::TempTargetRoot a, b;
    // QXRT_ROOT alone.
    std::string out = MakeDryRun({"run", "QXRT_ROOT=" + a.Dir()});
    EXPECT_TRUE(Has(out, "qxengine --root " + a.Dir())) << out;
    // ROOT wins over QXRT_ROOT; ARGS follow.
    out = MakeDryRun({"run", "QXRT_ROOT=" + a.Dir(), "ROOT=" + b.Dir(), "ARGS=C:\\x.vi"});
    EXPECT_TRUE(Has(out, "qxengine --root " + b.Dir() + " C:\\x.vi")) << out;
    // A root with only "c" keeps it; with both, "C" is the engine's drive C.
    std::filesystem::remove_all(a.Host("C"));
    std::filesystem::create_directories(a.Host("c"));
    out = MakeDryRun({"run", "ROOT=" + a.Dir()});
    EXPECT_TRUE(Has(out, a.Dir() + "/c/kq-rt/system")) << out;
    std::filesystem::create_directories(a.Host("C"));
    out = MakeDryRun({"run", "ROOT=" + a.Dir()});
    EXPECT_TRUE(Has(out, a.Dir() + "/C/kq-rt/system")) << out;
    EXPECT_FALSE(Has(out, a.Dir() + "/c/kq-rt/system")) << out;
}

TEST(MakeBuild, BuildsEveryProgramTheReadmeNames) {
    const std::string out = MakeDryRun({"build"});
    for (const char* target : {"qxengine", "qxhostproxy", "vidump", "vifixtures", "kqmcdrv", "standins"})
        EXPECT_TRUE(Has(out, std::string(" ") + target)) << target << "\n" << out;
}

} // namespace
