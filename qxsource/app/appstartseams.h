// The check at the end of the start (appinit.cpp, AppRunStartHook): runs
// after InitApp succeeds, its result ending the initialisation. Least table:
// no check, the start's own result stands; nothing installs another, a test
// that makes the start fail or quit with a code puts its table in for a while
// (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct AppStartSeams {
    MgErr (*start)();
};
extern const AppStartSeams kAppStartSeamsLeast;
extern QXSeam<AppStartSeams> gAppStartSeams;
