// The target error log's entries as plain values, for comparing against
// tables of expected entries.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/hostproto/rterrlog.h"

namespace qxtest {

// Copies the log out through the RQX calls into owned strings, so whole vectors compare with
// EXPECT_EQ and operator<< prints a mismatch readably.
struct LogEntry {
    int32 kind, node, code;
    std::string text; // without its terminating NUL
    bool operator==(const LogEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
    return os << "{" << e.kind << ", " << e.node << ", " << e.code << ", \"" << e.text << "\"}";
}

inline std::vector<LogEntry> LogEntries() {
    std::vector<LogEntry> out;
    for (int32 i = 0, n = RQXGetNumLogEntries(); i < n; ++i) {
        LogEntry e{};
        LStrHandle text = nullptr;
        uInt32 time = 0;
        EXPECT_EQ(RQXGetLogEntry(i, &e.kind, &e.node, &e.code, &time, &text), 0);
        if (text) {
            // The length comes from cnt, so NULs inside the text survive; one trailing NUL goes, a
            // cnt of 3 holding "ab" and a NUL giving "ab".
            e.text.assign(reinterpret_cast<const char*>((*text)->str), size_t((*text)->cnt));
            if (!e.text.empty() && e.text.back() == '\0') e.text.pop_back();
            // The handle is this loop's to free; text starts as null again for the next entry.
            DSDisposeHandle(reinterpret_cast<UHandle>(text));
        }
        out.push_back(e);
    }
    return out;
}

} // namespace qxtest
