// Every report, whatever the switches, is also handed to the report routine
// of this table when one is installed; tests capture reports through it
// (tests/support/report_capture.h). The routine runs under the debug lock:
// reports it raises are dropped (a DAbort still ends the process). Installing
// or removing a table takes the same lock, so once that returns no report on
// another thread still runs the old table's routine or reads its user datum.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct DbgReportSeams {
    void (*report)(int32 severity, const char* file, int32 line, const char* message, void* user);
    void* user; // handed to report
};
// Least table: no report is taken (and none is formatted for it).
extern QXSeam<DbgReportSeams> gDbgReportSeams;
