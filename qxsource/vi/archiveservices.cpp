// The archive code's table of services of other modules (archiveservices.h),
// with the answers of an absent service. Written at start-up, read without
// a lock afterwards.

#include "qxsource/vi/archiveservices.h"

namespace {
ArchiveServices gServices;
} // namespace

void ArchiveSetServices(const ArchiveServices* services) {
    gServices = services ? *services : ArchiveServices{};
}

bool ArchiveAppFilesFlagSet() {
    return gServices.appFilesFlagSet ? gServices.appFilesFlagSet() : false;
}

MCCookie ArchiveAppResFile() {
    return gServices.appResFile ? gServices.appResFile() : 0;
}

int32 ArchiveSetCleanupProc(ArchiveCleanupProc proc, void* arg, int32 mode) {
    return gServices.setCleanupProc ? gServices.setCleanupProc(proc, arg, mode) : 0;
}
