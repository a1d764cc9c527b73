// Binds the code resources the loader reads, through the compiled-code
// interface. Runs on the loading thread, as the loader does.

#include "qxsource/exec/codebind.h"

#include <cstdint>

#include "qxapi/memory.h"
#include "qxdata/codeiface.h"
#include "qxdata/dataspace.h"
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
    if (QXDataSpaceHeader* ds = DSHeader(vi->mainDS)) ds->codeBlock = uint32_t(reinterpret_cast<uintptr_t>(*block));
    return 0;
}

void Unbind(VIRec* vi) {
    if (vi && vi->codeHandle && IsCodeBlock(vi->codeHandle)) {
        DisposeCodeBlock(vi->codeHandle);
        vi->codeHandle = nullptr;
    }
}

const QXVICodeBinder kBinder{Bind, Unbind};

} // namespace

void QXInstallCodeBinder() {
    QXSetVICodeBinder(&kBinder);
}

void QXRemoveCodeBinder() {
    QXSetVICodeBinder(nullptr);
}
