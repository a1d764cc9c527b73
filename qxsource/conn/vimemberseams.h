// What ThisApp (the local application object, vrefcore.h) asks of the VI
// Server's members on the servers' floor: VI and application properties
// and methods.
//
//     gVIServerMemberSeams.Now().viAttrVector(ref, count, vec, ...);
//
// The least table answers as a VI Server without members: unsupported
// (1043), except the VI class's run (1003) and abort (1004) methods, which
// this floor serves itself, and selectors outside the classes' ranges (bad
// selector, 1036). The composition root installs the servers' table; the VI
// members answer there while they are installed (VIMembersInstall), the
// application members while they are started (AppMembersInit), each as the
// least table outside that.
// Called on any thread that runs a VI Server request.
#pragma once

#include <atomic>

#include "qxseams.h"
#include "qxtypes.h"

class AsyncRef;
struct VIRef;
struct QXAttrEntry;

struct VIServerMemberSeams {
    MgErr (*viAttrVector)(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                          PStr errText, int32 classId, AsyncRef** pending);
    MgErr (*appAttrVector)(int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending, PStr errText,
                           int32* failIndex);
    MgErr (*viDoMethod)(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending);
    MgErr (*appDoMethod)(int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending);
};

// The answers of a VI Server without members (see above).
extern const VIServerMemberSeams kVIServerMemberSeamsLeast;
extern QXSeam<VIServerMemberSeams> gVIServerMemberSeams;
// Counts the changes of what answers ThisApp's members: each install,
// removal or restore of the member table, and each installation and
// removal of the VI members (VIMembersInstall). Who keeps something made
// under the members as they were (the property plans) keeps the turn and
// compares it. Hidden: read in line by its own address.
[[gnu::visibility("hidden")]] extern std::atomic<uInt32> gVIServerMembersTurn;
