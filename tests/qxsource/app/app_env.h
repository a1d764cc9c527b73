// The application on a temporary target root: the manager layer started,
// the application's globals recorded, an application resource file written
// by the fixture builder into the application folder (C:\kq-rt\system), a
// preference file, and every report captured. Start() sends the start event
// as the manager does; Stop() the stop event.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "mgsource/debug/dbgreportseams.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/eventq.h"
#include "mgsource/main/mginit.h"
#include "mgsource/main/window.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxsource/app/appinit.h"
#include "qxsource/app/appstart.h"
#include "qxsource/app/appstepseams.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/appquitseams.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"
#include "tools/vifixture/appres.h"

namespace qxtest {

class AppEnv : public ::testing::Test {
protected:
    // The text of the preference file's section "qxrt" (lines with CR LF).
    virtual std::string Prefs() const { return "debugging=False\r\n"; }
    // The application resource file; null: none is written.
    virtual bool WriteAppRes(vifixture::AppResSpec*) const { return true; }

    void SetUp() override {
        mOpenSaved = gAppOpenSeams.Current();
        vifixture::AppResSpec appRes = vifixture::DefaultAppRes();
        if (WriteAppRes(&appRes)) WriteBytes("C/kq-rt/system/qxapp.rsc", vifixture::BuildAppRes(appRes));
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\n" + Prefs());
        pl::SetTargetRoot(mRoot.Dir().c_str());
        // As the program's start prepares it: the temporary folder.
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        pl::ResetEnvironment();
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        // Default folders another test of this process left behind would
        // outlive the memory zones this test's manager exit takes down.
        DisposeSpecialDirs();
        SetAppDefaultFolders(AppDefaultFolders{});
        ASSERT_EQ(MGInit(nullptr, nullptr), kMgErrNone);
        AppInitGlobals("qxengine");
        mReportsTaken.Use(DbgReportSeams{&Capture, this});
    }
    void TearDown() override {
        mStepTrace.Restore();
        if (MGIsInitialised()) MGSendStopEvent();
        AppResetSteps();
        gAppOpenSeams.Restore(mOpenSaved);
        AppClearRunRequests();
        AppQuitReset();
        AppClearLogFileSaved(); // process-wide: the next start finds it as a new process does
        mReportsTaken.Restore();
        while (MGInitCount() > 0)
            MGExit();
        WEventQueueSetFilter(nullptr);
    }

    void WriteBytes(const std::string& rel, const std::vector<uint8_t>& bytes) {
        WriteFile(mRoot.Host(rel), std::string(bytes.begin(), bytes.end()));
    }
    // Sends the start event; its result (the exit code).
    MgErr Start() { return MGSendStartEvent(false); }

    bool Reported(const std::string& text) {
        std::lock_guard hold(mLock);
        for (const std::string& r : mReports)
            if (r.find(text) != std::string::npos) return true;
        return false;
    }
    std::string AllReports() {
        std::lock_guard hold(mLock);
        std::string all;
        for (const std::string& r : mReports)
            all += r + "\n";
        return all;
    }

    TempTargetRoot mRoot;
    const AppOpenSeams* mOpenSaved = nullptr;
    qxtest::SeamOverride<AppStepSeams> mStepTrace{gAppStepSeams};

private:
    static void Capture(int32, const char*, int32, const char* message, void* user) {
        auto* self = static_cast<AppEnv*>(user);
        std::lock_guard hold(self->mLock);
        self->mReports.emplace_back(message ? message : "");
    }
    std::mutex mLock;
    std::vector<std::string> mReports;
    qxtest::SeamOverride<DbgReportSeams> mReportsTaken{gDbgReportSeams};
};

// Records step names.
inline void RecordStep(const char* name, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(name);
}

} // namespace qxtest
