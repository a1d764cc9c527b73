// Code blocks: the copies of compiled code resources in executable memory,
// and the registry of live blocks. A VI's code handle is one of them; the
// VI object frees it with the VI, the execution system prepares it
// (exec/codeprep.cpp).
//
// Calls the platform's executable memory. Locking: the registry is guarded
// by one std::mutex (code blocks may be made before any module start-up). A
// block's bytes are written only by the thread that prepares it.
#include "qxsource/vi/codeblock.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/execmem.h"
#include "qxdata/codeiface.h"

namespace {

struct Registry {
    std::mutex lock;
    std::unordered_set<const void*> blocks;
};
Registry& TheRegistry() {
    static Registry r;
    return r;
}

} // namespace

CodeBlockRec* CodeBlockRecordOf(UHandle h) {
    if (!h) return nullptr;
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> g(reg.lock);
    return reg.blocks.count(h) ? reinterpret_cast<CodeBlockRec*>(h) : nullptr;
}

MgErr NewCodeBlock(const uChar* bytes, int32 size, UHandle* codeOut) {
    if (!codeOut) return kMgErrArg;
    *codeOut = nullptr;
    if (!bytes || size < 0) return kMgErrArg;
    if (uInt32(size) < sizeof(QXCodeEntryHeader)) return kMgErrCorrupt;
    auto* r = new (std::nothrow) CodeBlockRec{nullptr, size, false};
    if (!r) return kMgErrMemFull;
    r->code = static_cast<uChar*>(pl::ExecAlloc(size_t(size)));
    if (!r->code) {
        delete r;
        return kMgErrMemFull;
    }
    std::memcpy(r->code, bytes, size_t(size));
    Registry& reg = TheRegistry();
    try {
        std::lock_guard<std::mutex> g(reg.lock);
        reg.blocks.insert(r);
    } catch (...) { // the registry could not grow
        pl::ExecFree(r->code);
        delete r;
        return kMgErrMemFull;
    }
    *codeOut = reinterpret_cast<UHandle>(r);
    return kMgErrNone;
}

MgErr DisposeCodeBlock(UHandle code) {
    if (!code) return kMgErrArg;
    Registry& reg = TheRegistry();
    {
        std::lock_guard<std::mutex> g(reg.lock);
        if (reg.blocks.erase(code) == 0) return kMgErrArg;
    }
    auto* r = reinterpret_cast<CodeBlockRec*>(code);
    pl::ExecFree(r->code);
    delete r;
    return kMgErrNone;
}

bool IsCodeBlock(UHandle code) {
    return CodeBlockRecordOf(code) != nullptr;
}

int32 CodeBlockSize(UHandle code) {
    CodeBlockRec* r = CodeBlockRecordOf(code);
    return r ? r->size : 0;
}

bool CodeBlockRunnable(UHandle code) {
    CodeBlockRec* r = CodeBlockRecordOf(code);
    return r && r->runnable;
}
