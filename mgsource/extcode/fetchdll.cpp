// gDllTable, the host fetch of a missing library and the arrival of its image.
//
// The table belongs to the load in progress (PharLapLoadLibrary in extcode):
// only that load touches it, on one thread at a time, so it takes no lock of
// its own; the loader's in-progress flag serialises loads. Images are AZ
// pointers owned by their entries. The host fetch talks to the host protocol
// through gDllFetchSeams; until its table is installed, a fetch answers that
// no host link is available.

#include "mgsource/extcode/fetchdll.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/dllfetchseams.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/time/timemgr.h"
#include "platform/environ.h"
#include "platform/files.h"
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

// ---- Loader file functions --------------------------------------------------

namespace {

bool LoaderActive() {
    return gDllTable && ExtCodeLoadInProgress();
}

// Table handles are odd, so they never meet the platform's handles (multiples
// of four) nor its pseudo handles (-1, -2).
pl::HANDLE TableHandle(int32 index) {
    return reinterpret_cast<pl::HANDLE>((uintptr_t(uInt32(index)) << 2) | 1u);
}

// The entry a table handle designates while it holds an image; null for
// every other handle.
DllEntry* TableEntry(pl::HANDLE h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (!LoaderActive() || (v & 3u) != 1u || h == pl::INVALID_HANDLE_VALUE) return nullptr;
    int32 index = int32(v >> 2);
    if (!ValidIndex(index)) return nullptr;
    DllEntry& e = gDllTable->mEntries[index];
    return e.mState == kDllEntryImage && e.mImage ? &e : nullptr;
}

// The entry whose module or file name is exactly the given name.
DllEntry* EntryNamed(const char* name) {
    if (!LoaderActive() || !name || !*name) return nullptr;
    for (int32 i = 0; i < gDllTable->mUsed; i++) {
        DllEntry& e = gDllTable->mEntries[i];
        if (e.mState != kDllEntryFree && (!std::strcmp(e.mModule, name) || !std::strcmp(e.mFile, name))) return &e;
    }
    return nullptr;
}

std::string PathList() {
    char buf[4096];
    pl::DWORD n = pl::GetEnvironmentVariableA("PATH", buf, sizeof buf);
    return n == 0 || n >= sizeof buf ? std::string() : std::string(buf, n);
}

// Calls tryName with folder\\base for each folder of PATH until it answers
// true.
template <typename Try> bool AlongPath(const char* base, Try tryName) {
    const std::string list = PathList();
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty()) {
            if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
            if (tryName((dir + base).c_str())) return true;
        }
        start = end + 1;
    }
    return false;
}

// The 8.3 form of a base name that is not a valid one: the first 8
// characters before its first dot, the dot, the first 3 after it; empty when
// the name already fits.
std::string EightDotThree(const char* base) {
    std::string name = base;
    size_t dot = name.find('.');
    std::string stem = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (stem.size() <= 8 && ext.size() <= 3 && ext.find('.') == std::string::npos && name.size() <= 12) return {};
    std::string s = stem.substr(0, 8);
    if (dot != std::string::npos) {
        s += '.';
        s.append(ext, 0, 3);
    }
    return s;
}

} // namespace

pl::HANDLE DllLoaderOpen(pl::LPCSTR name, pl::DWORD access, pl::DWORD share, void* security, pl::DWORD disposition,
                         pl::DWORD attributes, pl::HANDLE templateFile) {
    if (!LoaderActive()) return pl::CreateFileA(name, access, share, security, disposition, attributes, templateFile);
    if (disposition != pl::OPEN_EXISTING || !name || !*name) return pl::INVALID_HANDLE_VALUE;
    DPrintf("DLL loader opening file \"%s\" from the %s filesystem", name, "embedded");
    const char* base = ExtCodeBaseName(name);
    int32 index = DllTableFindImage(base);
    if (index >= 0) {
        gDllTable->mEntries[index].mPosition = 0;
        return TableHandle(index);
    }
    pl::HANDLE h = pl::INVALID_HANDLE_VALUE;
    auto open = [&](const char* path) {
        h = pl::CreateFileA(path, access, share, security, disposition, attributes, templateFile);
        return h != pl::INVALID_HANDLE_VALUE;
    };
    if (open(name) || AlongPath(base, open)) return h;
    const std::string shortBase = EightDotThree(base);
    if (!shortBase.empty()) {
        std::string shortName = std::string(name, size_t(base - name)) + shortBase;
        if (open(shortName.c_str()) || AlongPath(shortBase.c_str(), open)) return h;
    }
    DPrintf("Cannot find \"%s\". Attempting fetch from the host", name);
    index = FetchDLLFromHost(name);
    if (index < 0) return pl::INVALID_HANDLE_VALUE;
    gDllTable->mEntries[index].mPosition = 0;
    return TableHandle(index);
}

pl::BOOL DllLoaderRead(pl::HANDLE h, void* buf, pl::DWORD n, pl::DWORD* done, void* overlapped) {
    DllEntry* e = TableEntry(h);
    if (!e) return pl::ReadFile(h, buf, n, done, overlapped);
    int32 left = e->mSize - e->mPosition;
    pl::DWORD count = left <= 0 ? 0 : pl::DWORD(left) < n ? pl::DWORD(left) : n;
    if (count && !buf) {
        pl::SetLastError(pl::ERROR_INVALID_PARAMETER);
        return pl::FALSE;
    }
    if (count) std::memcpy(buf, e->mImage + e->mPosition, count);
    e->mPosition += int32(count);
    if (done) *done = count;
    return pl::TRUE;
}

pl::DWORD DllLoaderSeek(pl::HANDLE h, pl::LONG dist, pl::LONG* high, pl::DWORD method) {
    DllEntry* e = TableEntry(h);
    if (!e) return pl::SetFilePointer(h, dist, high, method);
    int64_t from;
    switch (method) {
    case 0:
        from = 0;
        break;
    case 1:
        from = e->mPosition;
        break;
    case 2:
        from = e->mSize;
        break;
    default:
        pl::SetLastError(kErrorBadSeekMethod);
        return pl::INVALID_SET_FILE_POINTER;
    }
    // An image is at most 2 GiB: a position before its start or beyond what
    // an int32 holds would make later reads copy from outside it.
    int64_t to = from + dist;
    if (to < 0 || to > INT32_MAX) {
        pl::SetLastError(to < 0 ? pl::ERROR_NEGATIVE_SEEK : pl::ERROR_INVALID_PARAMETER);
        return pl::INVALID_SET_FILE_POINTER;
    }
    e->mPosition = int32(to);
    if (high) *high = 0;
    return pl::DWORD(to);
}

pl::BOOL DllLoaderClose(pl::HANDLE h) {
    DllEntry* e = TableEntry(h);
    if (!e) return pl::CloseHandle(h);
    ClearEntry(*e);
    return 0;
}

pl::DWORD DllLoaderFullPath(pl::LPCSTR name, pl::DWORD size, pl::LPSTR buf, pl::LPSTR* filePart) {
    if (!EntryNamed(name)) return pl::GetFullPathNameA(name, size, buf, filePart);
    pl::DWORD len = pl::DWORD(std::strlen(name));
    if (!buf || size < len + 1) return len + 1;
    std::memcpy(buf, name, len + 1);
    if (filePart) *filePart = buf + (ExtCodeBaseName(name) - name);
    return len;
}

pl::DWORD DllLoaderAttributes(pl::LPCSTR name) {
    if (EntryNamed(name)) return pl::FILE_ATTRIBUTE_NORMAL;
    pl::DWORD attributes = pl::GetFileAttributesA(name);
    if (attributes != pl::INVALID_FILE_ATTRIBUTES || !LoaderActive() || !name) return attributes;
    auto exists = [](const char* path) { return pl::GetFileAttributesA(path) != pl::INVALID_FILE_ATTRIBUTES; };
    return AlongPath(ExtCodeBaseName(name), exists) ? pl::FILE_ATTRIBUTE_NORMAL : pl::INVALID_FILE_ATTRIBUTES;
}
