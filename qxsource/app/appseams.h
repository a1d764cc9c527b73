// The seam steps of the composition root: every table through which a lower
// floor calls a higher one (qxseams.h) is installed here, as one named step
// with its matching removal, in one table (appseams.cpp).
//
// AppInstallSeams runs the install steps in table order, AppRemoveSeams the
// removals in reverse; both are idempotent. The program installs the seams
// before the manager starts and removes them after it has stopped; a test
// that runs part of the engine without the program installs them itself.
//
// Main thread only (start-up and shutdown).
#pragma once

struct AppSeamStep {
    const char* name;
    void (*install)();
    void (*remove)();
};

void AppInstallSeams();
void AppRemoveSeams();
bool AppSeamsInstalled();
// The table, for tests: count entries.
const AppSeamStep* AppSeamSteps(int* count);
