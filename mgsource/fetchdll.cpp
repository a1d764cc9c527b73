// gDllTable, the host fetch of a missing library and the arrival of its image.
//
// The table belongs to the load in progress (PharLapLoadLibrary in extcode):
// only that load touches it, on one thread at a time, so it takes no lock of
// its own; the loader's in-progress flag serialises loads. Images are AZ
// pointers owned by their entries. The host fetch talks to the host protocol
// through gDllFetchSeams; until its table is installed, a fetch answers that
// no host link is available.

#include "mgsource/fetchdll.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "mgsource/dbgtools.h"
#include "mgsource/dllfetchseams.h"
#include "mgsource/extcode.h"
#include "mgsource/memory.h"
#include "mgsource/timemgr.h"
#include "platform/threads.h"

namespace {

struct DllEntry {
    int32 mState = kDllEntryFree;
    char mModule[kDllNameMax + 1] = {};
    char mFile[kDllNameMax + 1] = {};
    UPtr mImage = nullptr;
    int32 mSize = 0;
    int32 mPosition = 0;
    int32 mSource = -1;
};

// {entries in use, capacity, entries}.
struct DllTable {
    int32 mUsed = 0;
    int32 mCapacity = 0;
    DllEntry* mEntries = nullptr;
};

DllTable* gDllTable = nullptr;
std::atomic<int32> gFetchWaitMs{kDllFetchWaitMs};

void ClearEntry(DllEntry& e) {
    if (e.mImage) AZDisposePtr(e.mImage);
    e = DllEntry{};
}

bool ValidIndex(int32 index) {
    return gDllTable && index >= 0 && index < gDllTable->mUsed;
}

// A free slot (reusing one, else growing by kDllTableStep); -1 out of memory.
int32 NewEntry() {
    for (int32 i = 0; i < gDllTable->mUsed; i++)
        if (gDllTable->mEntries[i].mState == kDllEntryFree && !gDllTable->mEntries[i].mImage) return i;
    if (gDllTable->mUsed == gDllTable->mCapacity) {
        int32 capacity = gDllTable->mCapacity + kDllTableStep;
        DllEntry* grown = new (std::nothrow) DllEntry[size_t(capacity)];
        if (!grown) return -1;
        for (int32 i = 0; i < gDllTable->mUsed; i++)
            grown[i] = gDllTable->mEntries[i];
        delete[] gDllTable->mEntries;
        gDllTable->mEntries = grown;
        gDllTable->mCapacity = capacity;
    }
    gDllTable->mEntries[gDllTable->mUsed] = DllEntry{};
    return gDllTable->mUsed++;
}

bool CopyName(char* dst, const char* src) {
    size_t n = src ? std::strlen(src) : 0;
    if (n > size_t(kDllNameMax)) return false;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
    return true;
}

bool NoHost() {
    return false;
}
MgErr NoRequest(const char*, const char*) {
    return kMgErrGeneric;
}
constexpr DllFetchSeams kDllFetchLeast{&NoHost, &NoRequest, &NoHost};

} // namespace

QXSeam<DllFetchSeams> gDllFetchSeams{&kDllFetchLeast};

MgErr DllTablePrepare() {
    if (gDllTable) {
        DllTableEmpty();
        return kMgErrNone;
    }
    DllTable* t = new (std::nothrow) DllTable;
    if (!t) return kMgErrMemFull;
    t->mEntries = new (std::nothrow) DllEntry[kDllTableStep];
    if (!t->mEntries) {
        delete t;
        return kMgErrMemFull;
    }
    t->mCapacity = kDllTableStep;
    gDllTable = t;
    return kMgErrNone;
}

void DllTableEmpty() {
    if (!gDllTable) return;
    for (int32 i = 0; i < gDllTable->mUsed; i++) {
        DllEntry& e = gDllTable->mEntries[i];
        if (e.mState == kDllEntryFree && e.mImage) DWarnInternal("May have leaked a dllImage.");
        ClearEntry(e);
    }
    gDllTable->mUsed = 0;
}

bool DllTableExists() {
    return gDllTable != nullptr;
}

int32 DllTableAddImage(const char* module, const char* file, const void* image, int32 size) {
    if (!gDllTable || !image || size <= 0) return -1;
    int32 i = NewEntry();
    if (i < 0) return -1;
    DllEntry& e = gDllTable->mEntries[i];
    if (!CopyName(e.mModule, module) || !CopyName(e.mFile, file)) return -1;
    e.mImage = AZNewPtr(size);
    if (!e.mImage) return -1;
    std::memcpy(e.mImage, image, size_t(size));
    e.mSize = size;
    e.mState = kDllEntryImage;
    return i;
}

int32 DllTableFindImage(const char* baseName) {
    if (!gDllTable || !baseName) return -1;
    for (int32 i = 0; i < gDllTable->mUsed; i++) {
        const DllEntry& e = gDllTable->mEntries[i];
        if (e.mState != kDllEntryImage || !e.mImage) continue;
        if (!strcasecmp(ExtCodeBaseName(e.mModule), baseName) || !strcasecmp(ExtCodeBaseName(e.mFile), baseName))
            return i;
    }
    return -1;
}

const void* DllTableImage(int32 index, int32* size) {
    if (!ValidIndex(index) || gDllTable->mEntries[index].mState != kDllEntryImage) return nullptr;
    if (size) *size = gDllTable->mEntries[index].mSize;
    return gDllTable->mEntries[index].mImage;
}

void DllTableRelease(int32 index) {
    if (ValidIndex(index)) ClearEntry(gDllTable->mEntries[index]);
}

int32 DllTableState(int32 index) {
    return ValidIndex(index) ? gDllTable->mEntries[index].mState : -1;
}

void DllSetFetchWaitMs(int32 ms) {
    gFetchWaitMs.store(ms > 0 ? ms : kDllFetchWaitMs);
}

int32 FetchDLLFromHost(const char* name) {
    if (ExtCodeOnExecThread()) return -1; // the host link is the user-interface thread's
    const DllFetchSeams& host = gDllFetchSeams.Now();
    if (!host.canFetch()) {
        DPrintf("FetchDLLFromHost: Host communication not available");
        return -1;
    }
    if (!gDllTable || !name) return -1;
    int32 i = NewEntry();
    const char* base = ExtCodeBaseName(name);
    if (i < 0 || !CopyName(gDllTable->mEntries[i].mModule, base) || !CopyName(gDllTable->mEntries[i].mFile, base)) {
        DWarnInternal("FetchDLLFromHost: Failed to make DLL Table Entry");
        if (i >= 0) DllTableRelease(i);
        return -1;
    }
    gDllTable->mEntries[i].mState = kDllEntryReserved;
    if (host.request(base, base)) {
        DPrintf("FetchDLLFromHost: Failed to request DLL");
        DllTableRelease(i);
        return -1;
    }
    gDllTable->mEntries[i].mState = kDllEntryRequested;
    // Pump the connection on this thread until the image or a refusal has
    // arrived, the connection goes away, or the host has left the request
    // unanswered for the bound (a host that never answers must not hold the
    // load, and with it the user-interface thread, for good). The entry
    // index stays valid: ReceiveDllImage never moves entries.
    const uInt32 start = MilliSecs();
    const int32 bound = gFetchWaitMs.load();
    for (;;) {
        if (!host.pump()) break;
        int32 state = gDllTable->mEntries[i].mState;
        if (state == kDllEntryImage) return i;
        if (state == kDllEntryFailed) break;
        if (state != kDllEntryRequested) {
            DWarn("FetchDLLFromHost: Error receiving dll from host");
            break;
        }
        if (MillisecCmp(MilliSecs(), start) > bound) {
            DWarn("FetchDLLFromHost: no answer from the host for %s within %ld ms", base, long(bound));
            break;
        }
        pl::Sleep(1);
    }
    DllTableRelease(i);
    return -1;
}

MgErr ReceiveDllImage(const void* record, int32 size) {
    if (!gDllTable) {
        DWarn("ReceiveDllImage: gDllTable not initialized.");
        return kMgErrArg;
    }
    // The record comes from the wire: every field is checked against the
    // message before it is used.
    const char* rec = static_cast<const char*>(record);
    if (!rec || size < kDllRecordHeader || !memchr(rec, 0, kDllRecordNameSize) ||
        !memchr(rec + kDllRecordNameSize, 0, kDllRecordNameSize)) {
        DWarnInternal("ReceiveDllImage: malformed record (%ld bytes)", long(size));
        return kMgErrArg;
    }
    const char* module = rec;
    const char* file = rec + kDllRecordNameSize;
    int32 imageSize, source;
    std::memcpy(&imageSize, rec + 2 * kDllRecordNameSize, 4);
    std::memcpy(&source, rec + 2 * kDllRecordNameSize + 4, 4);
    int32 index = -1;
    for (int32 i = 0; i < gDllTable->mUsed && index < 0; i++) {
        const DllEntry& e = gDllTable->mEntries[i];
        if (e.mState == kDllEntryRequested && !std::strcmp(e.mModule, module) && !std::strcmp(e.mFile, file)) index = i;
    }
    if (index < 0 || gDllTable->mEntries[index].mImage) {
        DWarnInternal("ReceiveDllImage: Could not find index or a dll image already exists.");
        return kMgErrArg;
    }
    DllEntry& e = gDllTable->mEntries[index];
    if (imageSize < 1) {
        e.mState = kDllEntryFailed;
        pl::SetLastError(pl::ERROR_FILE_NOT_FOUND);
        DPrintf("ReceiveDllImage: %s not found at the host", module);
        return kMgErrNone;
    }
    if (imageSize > size - kDllRecordHeader) {
        e.mState = kDllEntryFailed;
        DWarnInternal("ReceiveDllImage: image of %ld bytes overruns its message", long(imageSize));
        return kMgErrCorrupt;
    }
    e.mImage = AZNewPtr(imageSize);
    if (!e.mImage) {
        e.mState = kDllEntryFailed;
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        DWarnInternal("ReceiveDllImage: Failed to allocate buffer for dll (sz=%ld)", long(imageSize));
        return kMgErrMemFull;
    }
    std::memcpy(e.mImage, rec + kDllRecordHeader, size_t(imageSize));
    e.mSize = imageSize;
    e.mPosition = 0;
    e.mSource = source;
    e.mState = kDllEntryImage;
    return kMgErrNone;
}
