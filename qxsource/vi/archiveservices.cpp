// The archive code's table of services of other modules (archiveservices.h)
// and the answers of an absent service.

#include "qxsource/vi/archiveservices.h"

namespace {

bool NoAppFiles() {
    return false;
}
MCCookie NoAppResFile() {
    return 0;
}
int32 NoCallingVI(ArchiveCleanupProc, void*, int32) {
    return 0;
}
constexpr ArchiveSeams kArchiveLeast = {&NoAppFiles, &NoAppResFile, &NoCallingVI};

} // namespace

QXSeam<ArchiveSeams> gArchiveSeams{&kArchiveLeast};

bool ArchiveAppFilesFlagSet() {
    return gArchiveSeams.Now().appFilesFlagSet();
}

MCCookie ArchiveAppResFile() {
    return gArchiveSeams.Now().appResFile();
}

int32 ArchiveSetCleanupProc(ArchiveCleanupProc proc, void* arg, int32 mode) {
    return gArchiveSeams.Now().setCleanupProc(proc, arg, mode);
}
