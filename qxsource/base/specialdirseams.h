// The SpecialDirSeams table path.cpp calls through, apart from its module's header (path.h).
#pragma once

#include "qxseams.h"
#include "qxsource/base/path.h"

// What this module asks of the floors above it (qxseams.h): whether an
// archive holds a name (FileInArchive: 0 when it does), and the library name
// a name ending in ".*" stands for (FixLibraryExtension; an error refuses
// the name).
struct SpecialDirSeams {
    MgErr (*fileInArchive)(Path archive, ConstPStr name, void* out);
    MgErr (*fixLibraryExtension)(std::string* name);
};
// Least table: no archive holds anything (7); ".*" becomes ".dll". Nothing
// installs another yet: these are the answers the engine gives today.
extern QXSeam<SpecialDirSeams> gSpecialDirSeams;
