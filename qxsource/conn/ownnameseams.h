// The access tables' own measure (accesstables.cpp): the target's own host
// name for the default TCP VI Server list, waiting at most waitMs for a
// look-up (0: the name cache only). The least table is the real service: the
// host side's name for the target, looked up forward and its address back
// again; nothing installs another, a test that needs a fixed name puts its
// table in for a while (tests/support/seam_scope.h).
#pragma once

#include <string>

#include "qxseams.h"
#include "qxtypes.h"

struct QxOwnNameSeams {
    std::string (*ownName)(int32 waitMs);
};
extern const QxOwnNameSeams kQxOwnNameSeamsLeast;
extern QXSeam<QxOwnNameSeams> gQxOwnNameSeams;
