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

#include "mgsource/config.h"
#include "mgsource/connect.h"
#include "mgsource/eventq.h"
#include "mgsource/memory.h"
#include "mgsource/occurmgr.h"
#include "mgsource/thread.h"
#include "mgsource/timemgr.h"
#include "platform/drives.h"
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

class FPEngine {
public:
    // setUp runs after the servers started (false: failed), tearDown before they stop.
    bool Start(std::function<bool()> setUp = nullptr, std::function<void()> tearDown = nullptr) {
        mSetUp = std::move(setUp);
        mTearDown = std::move(tearDown);
        mThread = std::thread([this] { Main(); });
        for (int i = 0; i < 30000 && !mReady.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return mReady.load() && mPort.load() != 0;
    }
    void Stop() {
        if (!mThread.joinable()) return;
        mStop = true;
        mThread.join();
    }
    uint16_t Port() const { return mPort.load(); }

private:
    static bool NoSettings(const char*, int32*) { return false; }
    void Main() {
        ThThread self = nullptr;
        MgErr err = ThPseudoThreadCreate(&self);
        if (!err) err = WEventQueueInit(1);
        OccurSetSettingReader(NoSettings);
        if (!err) err = InitOccurrences();
        if (!err) err = NCPollInit();
        if (!err) err = NCInit();
        if (!err) err = WebServerInit();
        if (!err) err = InitFPServer();
        if (!err) FPServerInstallWebHook();
        if (!err && mSetUp && !mSetUp()) err = kMgErrGeneric;
        mPort = err ? 0 : QxWebListenerPort();
        mReady = true;
        while (!mStop.load()) {
            OccurRunPendingHere();
            WEventRec ev;
            bool any = false;
            while (WEventQueueGet(&ev)) {
                any = true;
                if (ev.kind == kWEvProc) {
                    int32 d[5];
                    std::memcpy(d, ev.data, sizeof d);
                    reinterpret_cast<WPostedProc>(intptr_t(d[0]))(d[1], d[2], d[3], d[4]);
                } else {
                    FPHandleAppEvent(&ev);
                }
            }
            FPPWriteAllPendingMsges();
            if (!any) std::this_thread::yield();
        }
        CleanUPFPPConnections();
        if (mTearDown) mTearDown();
        FPServerUninit();
        WebServerStop();
        WebServerUninit();
        NCExit();
        EndOccurrences();
        WEventQueueInit(0);
        if (self) ThThreadDestroy(self);
    }
    std::thread mThread;
    std::atomic<bool> mStop{false}, mReady{false};
    std::atomic<uint16_t> mPort{0};
    std::function<bool()> mSetUp;
    std::function<void()> mTearDown;
};

} // namespace qxbench
