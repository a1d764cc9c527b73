// The host services' own measure (rtservices.cpp): the lookup of a VI by
// name after a download request (main thread), answering the VI's main data
// space. The least table is the real service, the VI in memory by that name;
// nothing installs another, a test that stands in for the downloaded VI puts
// its table in for a while (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct RQXDownloadSeams {
    UHandle (*findVI)(ConstPStr viName);
};
extern const RQXDownloadSeams kRQXDownloadSeamsLeast;
extern QXSeam<RQXDownloadSeams> gRQXDownloadSeams;
