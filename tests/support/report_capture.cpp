/*
 * Gathers debug reports through a hook that carries the capturing object as its user pointer. Hook
 * appends under the mutex that the query methods also take, so a report may arrive from another
 * thread during a query.
 */
#include "tests/support/report_capture.h"

#include "mgsource/debug/dbgtools.h"

namespace qxtest {

ReportCapture::ReportCapture() {
    DbgSetReportHook(&ReportCapture::Hook, this);
}

ReportCapture::~ReportCapture() {
    DbgSetReportHook(nullptr, nullptr);
}

void ReportCapture::Hook(int32 severity, const char* file, int32 line, const char* message, void* user) {
    auto* self = static_cast<ReportCapture*>(user);
    std::lock_guard lock(self->mLock);
    self->mReports.push_back({severity, file ? file : "", line, message ? message : ""});
}

// Returns a copy, so the caller can walk it unlocked while Hook keeps appending.
std::vector<CapturedReport> ReportCapture::Reports() const {
    std::lock_guard lock(mLock);
    return mReports;
}

int ReportCapture::Count(const std::string& message, int32 severity) const {
    std::lock_guard lock(mLock);
    int n = 0;
    for (const auto& r : mReports)
        if (r.message == message && (severity < 0 || r.severity == severity)) ++n;
    return n;
}

void ReportCapture::Clear() {
    std::lock_guard lock(mLock);
    mReports.clear();
}

} // namespace qxtest
