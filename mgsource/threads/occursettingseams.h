// The occurrences' own measure (occurmgr.cpp): the source of the Boolean
// settings "HardWaitVeryHigh" and "HardWaitTimeCritical" that choose the timer
// thread's priority, read by InitOccurrences (answers true and stores 0 or 1
// when the key is present). The least table is the real service, the
// preference file; nothing installs another, a test that starts the
// occurrences without the file's settings puts its table in for a while
// (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct OccurSettingSeams {
    bool (*read)(const char* key, int32* value);
};
extern const OccurSettingSeams kOccurSettingSeamsLeast;
extern QXSeam<OccurSettingSeams> gOccurSettingSeams;
