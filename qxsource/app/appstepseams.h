// A watcher of the start-up and shutdown steps (appstart.cpp): called with
// each step's name just before it runs. Least table: no watcher; nothing
// installs another, a test that records the order of the steps puts its
// table in for a while (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"

struct AppStepSeams {
    void (*trace)(const char* name, void* user);
    void* user;
};
extern QXSeam<AppStepSeams> gAppStepSeams;
