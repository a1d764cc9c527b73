// The composition root's steps for the seams of the manager layer's host
// fetch and main loop, the application's base modules, the VI objects and
// the VI opener, and the execution system's: each pair installs the higher
// floors' routines into one table and removes them again. Entries of
// appseams.cpp's table; main thread only.
#pragma once

void AppInstallMemAlertSeams();
void AppRemoveMemAlertSeams();
void AppInstallDllFetchSeams();
void AppRemoveDllFetchSeams();
void AppInstallWHostSeams();
void AppRemoveWHostSeams();
void AppInstallPrefServerSeams();
void AppRemovePrefServerSeams();
void AppInstallPrefAppSeams();
void AppRemovePrefAppSeams();
void AppInstallVIObjSeams();
void AppRemoveVIObjSeams();
void AppInstallVIOpenExecSeams();
void AppRemoveVIOpenExecSeams();

// Where start-up and shutdown switch the services these tables reach: the
// servers from the TCP VI Server's start to its end, the application's
// names while its resource file is open, the settings VI objects consult
// from their reading to their disposal, the run of an opened VI while the
// application opens and runs VIs itself. Off, the tables answer as the
// least tables do.
void BasePrefServersOn(bool on);
void BasePrefNamesFromFile(bool on);
void BaseConfigBoolOn(bool on);
void BaseOpenRunsOn(bool on);
