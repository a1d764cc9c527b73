// The diagram primitives' error-cluster routine, in the form the engine
// needs before the execution system's full one exists: it stores status and
// code into the caller's packed cluster. Owns nothing; no locks.
#include "qxsource/base/errcluster.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"

MgErr PrimSetErrorCluster(void* cluster, Bool32 status, MgErr code) {
    if (!cluster) {
        DWarnInternal("NULL error cluster");
        return kMgErrNone;
    }
    uChar* p = static_cast<uChar*>(cluster);
    p[kErrClusterStatus] = status ? 1 : 0;
    std::memcpy(p + kErrClusterCode, &code, sizeof code);
    return kMgErrNone;
}

void ErrClusterGet(const void* cluster, uInt8* status, MgErr* code) {
    const uChar* p = static_cast<const uChar*>(cluster);
    if (status) *status = p[kErrClusterStatus];
    if (code) std::memcpy(code, p + kErrClusterCode, sizeof *code);
}
