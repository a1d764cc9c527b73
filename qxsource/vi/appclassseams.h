// The class constructors of the component core that the exported
// CreateQXClassInstance answers with for classes 1-4 and 8. The engine's
// host classes (qxsource/publishing/qxthreadobj.h) are installed from the
// component core's start to its end.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct AppClassSeams {
    // The object of the class (null: none made).
    void* (*make)(int32 classId, void* arg);
};
// Least table: no component core; nothing is made (null, as for an unknown
// class).
extern QXSeam<AppClassSeams> gAppClassSeams;
