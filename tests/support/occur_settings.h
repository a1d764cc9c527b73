// The occurrences started with the test's timer settings, not with a
// preference file in the working folder: InitOccurrences, the one reader of
// the settings, runs with NoSettings in the settings seam.
#pragma once

#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/occursettingseams.h"
#include "tests/support/seam_scope.h"

namespace qxtest {

// No setting present: the timer thread takes the defaults.
inline bool NoSettings(const char*, int32*) {
    return false;
}

inline MgErr InitOccurrencesWithoutSettings() {
    static constexpr OccurSettingSeams kNoSettings = {&NoSettings};
    SeamScope<OccurSettingSeams> none(gOccurSettingSeams, &kNoSettings);
    return InitOccurrences();
}

} // namespace qxtest
