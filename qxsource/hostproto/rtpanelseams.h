// The RQXPackageSeams table rtpanel.cpp calls through, apart from its module's header (rtpanel.h).
#pragma once

#include "qxseams.h"
#include "qxsource/hostproto/rtpanel.h"

// Packaged images of VIs for remote-panel clients, made by the VI-file
// packager where one exists. The least table answers the VI's stored file
// image; it stays in force until a packager module exists.
struct RQXPackageSeams {
    MgErr (*packageImage)(VIRec* vi, uInt32 options, UHandle* image); // AZ handle or null
};
extern const RQXPackageSeams kRQXPackageSeamsLeast;
extern QXSeam<RQXPackageSeams> gRQXPackageSeams;
