// The RefNumTesslineSeams table filerefnum.cpp calls through, apart from its module's header (filerefnum.h).
#pragma once

#include "qxseams.h"
#include "qxsource/dio/filerefnum.h"

// The publishing refnums (a sibling floor) behind RefNumIsValid's kind 13.
// Least table: no publishing refnum is live.
struct RefNumTesslineSeams {
    Bool32 (*isValid)(uInt32 refnum);
};
extern QXSeam<RefNumTesslineSeams> gRefNumTesslineSeams;
