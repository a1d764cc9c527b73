// The release of a registered callback VI's reference when the class
// callback registry drops its entry. The least table is the real one: the
// VI Server's release (AppOperatorRefRelease) while the application's
// members are started (AppMembersInit to AppMembersUninit), nothing
// otherwise. Tests scope their own table to watch which references go.
#pragma once

#include "qxseams.h"
#include "qxsource/server/classcallback.h"

struct ClassCallbackSeams {
    void (*release)(ClassCallbackVIRef viRef);
};
extern QXSeam<ClassCallbackSeams> gClassCallbackSeams;
