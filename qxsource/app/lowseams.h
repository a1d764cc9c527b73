// The composition root's steps for the seams of the lower floors (the
// manager layer, the application's base modules, the RT proxy): each pair
// installs the higher floors' routines into one table and removes them
// again. Entries of appseams.cpp's table; main thread only.
#pragma once

void LowInstallNCWinSockSeams();
void LowRemoveNCWinSockSeams();
void LowInstallQnSocketSeams();
void LowRemoveQnSocketSeams();
void LowInstallMgAppSeams();
void LowRemoveMgAppSeams();
void LowInstallExtCodeSeams();
void LowRemoveExtCodeSeams();
// The main loop's background routine (mgsource/wbackgroundseams.h): the
// application's WBackground once MGInitAppGlobals has recorded its globals.
void LowInstallWBackgroundSeams();
void LowRemoveWBackgroundSeams();
