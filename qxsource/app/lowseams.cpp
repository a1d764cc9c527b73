// The tables the composition root installs into the lower floors' seams
// (lowseams.h). Each table is a constant of static storage; its routines are
// the higher floors' own entry points.

#include "qxsource/app/lowseams.h"

#include "mgsource/extcodeseams.h"
#include "qxsource/base/path.h"
#include "qxsource/base/stubexports.h"
#include "rtproxy/wsexports.h"

namespace {

// The external-code loader: the RT proxy's WinSock names, the desktop
// substitutes, the application's temporary folder.
constexpr ExtCodeSeams kExtCodeSeams{&QXWinSockExportLookup, &QXStubExportLookup, &FGetTempDir};

} // namespace

void LowInstallExtCodeSeams() {
    gExtCodeSeams.Install(&kExtCodeSeams);
}

void LowRemoveExtCodeSeams() {
    gExtCodeSeams.Remove();
}
