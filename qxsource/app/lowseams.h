// The composition root's steps for the seams of the lower floors (the
// manager layer, the application's base modules, the RT proxy): each pair
// installs the higher floors' routines into one table and removes them
// again. Entries of appseams.cpp's table; main thread only.
#pragma once

void AppInstallNCWinSockSeams();
void AppRemoveNCWinSockSeams();
void AppInstallQnSocketSeams();
void AppRemoveQnSocketSeams();
void AppInstallMgAppSeams();
void AppRemoveMgAppSeams();
void AppInstallExtCodeSeams();
void AppRemoveExtCodeSeams();
// The main loop's background routine (mgsource/main/wbackgroundseams.h): the
// application's WBackground once MGInitAppGlobals has recorded its globals.
void AppInstallWBackgroundSeams();
void AppRemoveWBackgroundSeams();
