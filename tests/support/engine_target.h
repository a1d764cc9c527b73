// The real qxengine on a target root prepared as `make run` prepares it: the
// fixture application in C:\kq-rt\system, the case's VIs in C:\vis, the
// settings in C:\kq-rt.ini with the engine's listeners on a loopback address
// of the case's own; and what the tests that drive its TCP VI Server share:
// the wait for the listener, the listener's port from the debug log, and the
// program's output for failure messages.
//
//     qxtest::EngineTarget t;
//     ASSERT_TRUE(t.PickAddress({qxtest::kTSPort, qxtest::kHostPort}));
//     t.Prepare(VI_FIXTURE_DIR, {"adder.vi"}, t.ListenLines());
//     ASSERT_TRUE(t.engine.Start(QXENGINE_PATH, t.root.Dir(), t.OutputFile()));
//     ASSERT_TRUE(t.WaitListening(kStartMs)) << t.Output();
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_process.h"
#include "tests/support/free_address.h"
#include "tests/support/target_root.h"
#include "tests/support/tsrawclient.h"

namespace qxtest {

constexpr uint16_t kTSPort = 3363;   // the TCP VI Server's default port
constexpr uint16_t kHostPort = 3079; // the host protocol's
constexpr char kEngineDebugLog[] = "C/temp/qxengine_7.0b61__cur.txt";
constexpr char kTSListenerLine[] = "TSSetServerStatus: Listener Created on Port ";

struct EngineTarget {
    TempTargetRoot root;
    EngineProcess engine;
    // The case's loopback address (host order) and the VI Server's port
    // there (0: the port the debug log names).
    uint32_t address = 0;
    uint16_t tsPort = kTSPort;

    // A free loopback address for the ports, claimed while this lives.
    bool PickAddress(const std::vector<uint16_t>& ports, uint32_t salt = 0) {
        mClaim = std::make_unique<FreeAddress>(ports, salt);
        address = mClaim->Address();
        return mClaim->Ok();
    }

    // Both listeners on the address.
    std::string ListenLines() const {
        const std::string dotted = DottedAddress(address);
        return "server.tcp.ListenAddress=" + dotted + "\r\nRT_FPProtocol.BindAddress=" + dotted + "\r\n";
    }

    // The fixture application and the VIs of fixtureDir in place, and the
    // settings lines in C:\kq-rt.ini.
    void Prepare(const std::string& fixtureDir, const std::vector<std::string>& vis, const std::string& settings) {
        for (const char* dir : {"C/kq-rt/system", "C/vis"})
            std::filesystem::create_directories(root.Host(dir));
        Copy(fixtureDir + "/qxapp.rsc", "C/kq-rt/system/qxapp.rsc");
        for (const std::string& vi : vis)
            Copy(fixtureDir + "/" + vi, "C/vis/" + vi);
        WriteFile(root.Host("C/kq-rt.ini"), "[qxrt]\r\n" + settings);
    }

    // Copies a file to a drive path of the root (replacing it).
    void Copy(const std::string& from, const std::string& to) const {
        std::filesystem::copy_file(from, root.Host(to), std::filesystem::copy_options::overwrite_existing);
    }

    std::string OutputFile() const { return root.Host("engine-output.txt"); }

    // The port the engine's debug log names for the VI Server's listener,
    // or 0.
    uint16_t LoggedPort() const {
        const std::string path = root.Host(kEngineDebugLog);
        if (!std::filesystem::exists(path)) return 0;
        const std::string log = ReadFile(path);
        const size_t at = log.find(kTSListenerLine);
        if (at == std::string::npos) return 0;
        const long port = std::strtol(log.c_str() + at + std::strlen(kTSListenerLine), nullptr, 10);
        return port > 0 && port <= 0xFFFF ? uint16_t(port) : 0;
    }

    // The listener is up once a client connects and is greeted (bounded
    // retries while the program runs).
    bool WaitListening(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline && engine.Running(); ++i) {
            if (tsPort == 0) tsPort = LoggedPort();
            ts::RawClient c;
            if (tsPort != 0 && c.ConnectTo(address, tsPort, 2000) && c.Greet(10000)) return true;
            poll(nullptr, 0, 100);
        }
        return false;
    }

    // The program's exit status and output, and its debug log (its last
    // logTail bytes when given).
    std::string Output(size_t logTail = std::string::npos) const {
        std::string s = "exit status " + std::to_string(engine.ExitStatus()) + "\n" + ReadFile(OutputFile());
        if (!std::filesystem::exists(root.Host(kEngineDebugLog))) return s + "\n--- debug log ---\n";
        const std::string log = ReadFile(root.Host(kEngineDebugLog));
        if (logTail == std::string::npos) return s + "\n--- debug log ---\n" + log;
        return s + "\n--- end of the debug log ---\n" + log.substr(log.size() > logTail ? log.size() - logTail : 0);
    }

    // Asks the engine to quit (SIGTERM) and expects it to end with status 0
    // within ms; one that does not is stopped. Nothing when it is not
    // running.
    void ExpectQuits(int ms = kEngineExitMs) {
        if (engine.Pid() <= 0) return;
        kill(engine.Pid(), SIGTERM);
        const int status = engine.WaitExit(ms);
        if (status == -1) {
            ADD_FAILURE() << "the engine did not quit\n" << Output();
            engine.ForceStop();
            return;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Output();
    }

private:
    std::unique_ptr<FreeAddress> mClaim;
};

} // namespace qxtest
