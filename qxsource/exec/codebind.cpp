// Binds the code resources the loader reads, through the compiled-code
// interface, and readies each new data space of a bound VI (main data space
// at load, clones when made) through the code messages. Runs on the loading
// thread, as the loader does.

#include "qxsource/exec/codebind.h"

#include <cstdint>

#include "qxapi/memory.h"
#include "qxdata/codeiface.h"
#include "qxdata/dataspace.h"
#include "qxsource/exec/codemsgs.h"
#include "qxsource/vi/vicodebind.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"

namespace {

int32 Bind(VIRec* vi, const void* code, size_t len) {
    if (!vi || !code || len > 0x7FFFFFFF) return kLoadErrNoCode;
    const QXCodeLoaderRecord rec{vi, 0};
    UHandle block = nullptr;
    const MgErr err = LoadCodeResource(static_cast<const uChar*>(code), int32(len), &rec, &block);
    if (err == kMgErrMemFull) return kLoadErrMemory;
    if (err) return kLoadErrNoCode; // reported by the check; nothing of it was patched
    if (!CodeBlockRunnable(block)) {
        // A VI already compile-bad keeps its resource copy and cannot run.
        DisposeCodeBlock(block);
        return kQXCodeUnbound;
    }
    // The block replaces the loader's copy (which code pointed into).
    AZDisposeHandle(vi->codeHandle);
    vi->codeHandle = block;
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    if (!ds) return 0;
    ds->codeBlock = uint32_t(reinterpret_cast<uintptr_t>(*block));
    // The main data space gets its code pointers, execution settings and
    // layout now; a refused layout leaves the VI compile-bad (it loads but
    // cannot run).
    QXPrepareCodeDataSpace(ds, true);
    return 0;
}

void PrepareClone(VIRec* vi, UHandle dsh) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    if (!vi || !ds || !vi->codeHandle || !IsCodeBlock(vi->codeHandle)) return;
    ds->codeBlock = uint32_t(reinterpret_cast<uintptr_t>(*vi->codeHandle));
    QXPrepareCodeDataSpace(ds, false);
}

void Unbind(VIRec* vi) {
    if (vi && vi->codeHandle && IsCodeBlock(vi->codeHandle)) {
        DisposeCodeBlock(vi->codeHandle);
        vi->codeHandle = nullptr;
    }
}

const QXVICodeBinder kBinder{Bind, Unbind, PrepareClone};

} // namespace

void QXInstallCodeBinder() {
    QXSetVICodeBinder(&kBinder);
}

void QXRemoveCodeBinder() {
    QXSetVICodeBinder(nullptr);
}
