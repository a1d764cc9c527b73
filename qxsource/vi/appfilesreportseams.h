// What the reading of the application-files flag (viopen.h) reports to the
// floors above it, for the host's error log. The composition root installs
// the table (qxseams.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct AppFilesReportSeams {
    // which: 1 (unreadable trailer) or 101 (not an application file), when
    // the flag is first read.
    void (*report)(int32 which);
};
// Least table: nothing is reported.
extern QXSeam<AppFilesReportSeams> gAppFilesReportSeams;
