// The engine's main thread for the remote-panel benchmarks: event queue,
// occurrences, NC layer, HTTP server and remote-panel server, served in
// passes until stopped. A benchmark may add set-up and tear-down steps that
// run on that thread (VIs, the message set).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bench/support/engine_thread.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/drives.h"
#include "qxsource/app/appseams.h"
#include "qxsource/hostproto/fpconn.h"
#include "qxsource/server/webserver.h"

namespace qxbench {

// A temporary target root whose preference file starts the HTTP server on
// an ephemeral port (extra lines appended), made the target root for the
// benchmark's life; the managers the engine thread needs are started.
class FPBenchRoot {
public:
    FPBenchRoot(const char* tag, const std::string& extra = "") {
        mRoot = std::filesystem::temp_directory_path() / (std::string(tag) + "." + std::to_string(getpid()));
        std::filesystem::create_directories(mRoot + "/C/www");
        std::ofstream(mRoot + "/C/kq-rt.ini") << "[qxrt]\nWebServer.Enabled=True\nWebServer.Port=0\n"
                                              << "WebServer.RootPath=C:\\www\nserver.tcp.enabled=False\n"
                                              << "SelectCallInterval=0\n"
                                              << extra;
        pl::SetTargetRoot(mRoot.c_str());
    }
    ~FPBenchRoot() {
        pl::SetTargetRoot(nullptr);
        std::filesystem::remove_all(mRoot);
    }
    FPBenchRoot(const FPBenchRoot&) = delete;
    FPBenchRoot& operator=(const FPBenchRoot&) = delete;
    static void StartManagers() {
        MemInit();
        ThInit();
        TimeMgrInit();
        CfgInit();
    }

private:
    std::string mRoot;
};

class FPEngine : public EngineThread {
public:
    ~FPEngine() override { Stop(); }
    // setUp runs after the servers started (false: failed), tearDown before they stop.
    bool Start(std::function<bool()> setUp = nullptr, std::function<void()> tearDown = nullptr) {
        mSetUp = std::move(setUp);
        mTearDown = std::move(tearDown);
        return EngineThread::Start();
    }

private:
    uint16_t Up() override {
        AppInstallSeams();
        MgErr err = WebServerInit();
        if (!err) err = InitFPServer();
        if (!err && mSetUp && !mSetUp()) err = kMgErrGeneric;
        return err ? 0 : QxWebListenerPort();
    }
    void Event(const WEventRec& ev) override {
        WEventRec copy = ev;
        FPHandleAppEvent(&copy);
    }
    void EndOfPass() override { FPPWriteAllPendingMsges(); }
    void Down() override {
        CleanUPFPPConnections();
        if (mTearDown) mTearDown();
        FPServerUninit();
        WebServerStop();
        WebServerUninit();
    }
    std::function<bool()> mSetUp;
    std::function<void()> mTearDown;
};

} // namespace qxbench
