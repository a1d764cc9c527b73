// The execution system's seams, as the composition root fills them
// (execseams.cpp): the steps of the seam table (appseams.cpp) install the
// execution system's own tables; the VI Server's table, which is set and
// reset as the VI Server starts and stops, gets the execution entries here.
#pragma once

// Enters the execution system's services into the VI Server's seam table
// (reserve, run, reset and clone data spaces, proxy callers, cleanup
// procedures, the connector-pane check). Start-up, after the VI Server's
// init, before references are used.
void QXInstallVIServerExecSeams();

// The seam steps of the execution system (appseams.cpp's table).
void AppInstallExecVIServerSeams();
void AppRemoveExecVIServerSeams();
void AppInstallExecPanelSeams();
void AppRemoveExecPanelSeams();
void AppInstallQXClientSeams();
void AppRemoveQXClientSeams();
void AppInstallTargetExecSeams();
void AppRemoveTargetExecSeams();
void AppInstallStepHostSeams();
void AppRemoveStepHostSeams();
void AppInstallExecTraceSeams();
void AppRemoveExecTraceSeams();
