// The composition root's steps for the seams through which lower floors
// reach the host protocol: each pair installs the host
// protocol's routines into one table and removes them again. Entries of
// appseams.cpp's table; main thread only.
#pragma once

void AppInstallStubAlertSeams();
void AppRemoveStubAlertSeams();
// The publishing file protocol's file selections through the engine's
// file-dialog substitutes.
void AppInstallKQTLFileDialogSeams();
void AppRemoveKQTLFileDialogSeams();
// The host protocol's handlers, into its transport (rthandlerseams.h).
void AppInstallHostHandlerSeams();
void AppRemoveHostHandlerSeams();
// The host protocol's tag lists through diagram I/O's tag registry.
void AppInstallHostTagSeams();
void AppRemoveHostTagSeams();
// The host protocol's hearing of lower floors: the loader's record and the
// application-files check (error log), state changes and resets of VIs, the
// release of queued remote-panel messages.
void AppInstallExtCodeLogSeams();
void AppRemoveExtCodeLogSeams();
void AppInstallAppFilesReportSeams();
void AppRemoveAppFilesReportSeams();
void AppInstallExecResetSeams();
void AppRemoveExecResetSeams();
void AppInstallVIStateSeams();
void AppRemoveVIStateSeams();
void AppInstallFPMsgReleaseSeams();
void AppRemoveFPMsgReleaseSeams();
