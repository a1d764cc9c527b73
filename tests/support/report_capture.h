// Captures the debug reports raised while the object lives, whatever the
// "debugging" switch says.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "mgsource/debug/dbgreportseams.h"
#include "qxtypes.h"
#include "tests/support/seam_scope.h"

namespace qxtest {

struct CapturedReport {
    int32 severity;
    std::string file;
    int32 line;
    std::string message;
};

class ReportCapture {
public:
    ReportCapture();
    ~ReportCapture();
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    std::vector<CapturedReport> Reports() const;
    // How many reports carry exactly this message (any severity, or the given one).
    int Count(const std::string& message, int32 severity = -1) const;
    void Clear();

private:
    static void Hook(int32 severity, const char* file, int32 line, const char* message, void* user);
    mutable std::mutex mLock;
    std::vector<CapturedReport> mReports;
    // Last: the table goes (and reports on other threads have ended) before
    // the reports do.
    DbgReportSeams mTable;
    SeamScope<DbgReportSeams> mScope;
};

} // namespace qxtest
