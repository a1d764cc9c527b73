// The composition root's steps for the seams through which the application's
// base services reach the host protocol: each pair installs the host
// protocol's routines into one table and removes them again. Entries of
// appseams.cpp's table; main thread only.
#pragma once

void AppInstallStubAlertSeams();
void AppRemoveStubAlertSeams();
// The publishing file protocol's file selections through the engine's
// file-dialog substitutes.
void AppInstallKQTLFileDialogSeams();
void AppRemoveKQTLFileDialogSeams();
// The host protocol's tag lists through diagram I/O's tag registry.
void AppInstallHostTagSeams();
void AppRemoveHostTagSeams();
