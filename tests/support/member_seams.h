// A test's own VI Server members (qxsource/conn/vimemberseams.h) in place of
// the engine's for a while. UseTestMembers copies the table (so a test may
// build it in a local variable) into one of two slots, never the one
// installed, and installs the copy; RestoreMembers puts back the table the
// first replacement found. Test thread only, while no request runs.
#pragma once

#include "qxsource/conn/vimemberseams.h"

namespace qxtest {

inline VIServerMemberSeams gTestMemberSlots[2] = {};
inline int gTestMemberNext = 0;
inline const VIServerMemberSeams* gMembersSaved = nullptr;
inline bool gMembersReplaced = false;

inline void UseTestMembers(const VIServerMemberSeams& table) {
    if (!gMembersReplaced) {
        gMembersSaved = gVIServerMemberSeams.Current();
        gMembersReplaced = true;
    }
    VIServerMemberSeams& slot = gTestMemberSlots[gTestMemberNext];
    gTestMemberNext ^= 1;
    slot = table;
    gVIServerMemberSeams.Install(&slot);
}

inline void RestoreMembers() {
    if (gMembersReplaced) gVIServerMemberSeams.Restore(gMembersSaved);
    gMembersReplaced = false;
}

} // namespace qxtest
