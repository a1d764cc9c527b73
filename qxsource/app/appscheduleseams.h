// How the event handler's panel and request messages put an element back to
// work (apphandler.cpp). The least table is the real service, ScheduleQE;
// nothing installs another, a test that watches the elements puts its table
// in for a while (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"

struct QE;

struct AppScheduleSeams {
    void (*schedule)(QE* qe);
};
extern const AppScheduleSeams kAppScheduleSeamsLeast;
extern QXSeam<AppScheduleSeams> gAppScheduleSeams;
