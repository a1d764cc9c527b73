// The table of seam steps (appseams.h). Each entry names one ...Seams table
// of a lower floor and installs the higher floor's routines into it; the
// entries are ordered from the lowest floor up, and removed top down.
// Calls every floor; no lock (start-up and shutdown run on the main thread).

#include "qxsource/app/appseams.h"

#include "qxsource/app/lowseams.h"

#include <iterator>

namespace {

// One entry per seam, lowest floor first.
constexpr AppSeamStep kSteps[] = {
    {"NCWinSockSeams", &LowInstallNCWinSockSeams, &LowRemoveNCWinSockSeams},
    {"MgAppSeams", &LowInstallMgAppSeams, &LowRemoveMgAppSeams},
    {"ExtCodeSeams", &LowInstallExtCodeSeams, &LowRemoveExtCodeSeams},
};

bool gInstalled = false;

} // namespace

void AppInstallSeams() {
    if (gInstalled) return;
    for (const AppSeamStep& s : kSteps)
        if (s.install) s.install();
    gInstalled = true;
}

void AppRemoveSeams() {
    if (!gInstalled) return;
    for (auto s = std::rbegin(kSteps); s != std::rend(kSteps); ++s)
        if (s->remove) s->remove();
    gInstalled = false;
}

bool AppSeamsInstalled() {
    return gInstalled;
}

const AppSeamStep* AppSeamSteps(int* count) {
    if (count) *count = int(std::size(kSteps));
    return kSteps;
}
