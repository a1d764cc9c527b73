// The tables the composition root installs into the lower floors' seams
// (lowseams.h). Each table is a constant of static storage; its routines are
// the higher floors' own entry points.

#include "qxsource/app/lowseams.h"

#include "atadriver/atadrv.h"
#include "mgsource/extcodeseams.h"
#include "mgsource/mgappseams.h"
#include "pharlap/phsource/prefetch/prefetch.h"
#include "qxsource/app/appinit.h"
#include "qxsource/app/rttarget.h"
#include "qxsource/base/path.h"
#include "qxsource/base/pref.h"
#include "qxsource/base/stubexports.h"
#include "rtproxy/wsexports.h"

namespace {

// The external-code loader: the RT proxy's WinSock names, the desktop
// substitutes, the application's temporary folder.
constexpr ExtCodeSeams kExtCodeSeams{&QXWinSockExportLookup, &QXStubExportLookup, &FGetTempDir};

// The manager's main, start-up and exit: the application's settings,
// globals and hook, the preference block, the drivers' end.
void ExitDrivers() {
    PrefetchExit();
    AtaUninstall();
}
constexpr MgAppSeams kMgAppSeams{&ReadTargetSettings, &AppRTGlobalsInit, &AppInitGlobals, &MgrPrefBlockInit,
                                 &ExitDrivers};

} // namespace

void LowInstallMgAppSeams() {
    gMgAppSeams.Install(&kMgAppSeams);
}

void LowRemoveMgAppSeams() {
    gMgAppSeams.Remove();
}

void LowInstallExtCodeSeams() {
    gExtCodeSeams.Install(&kExtCodeSeams);
}

void LowRemoveExtCodeSeams() {
    gExtCodeSeams.Remove();
}
