// The execution system's seams, as the composition root fills them
// (execseams.cpp): the steps of the seam table (appseams.cpp) install the
// execution system's own tables.
#pragma once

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
void AppInstallExtCodeExecSeams();
void AppRemoveExtCodeExecSeams();
void AppInstallPxCalleeSeams();
void AppRemovePxCalleeSeams();
// What the event registrations ask of the object manager (exec/genrefnumseams.h).
void AppInstallGenRefnumSeams();
void AppRemoveGenRefnumSeams();
