// External code loading: LoadExternalLib, LoadExternalFunc and
// UnloadExternalLib for library calls, PharLapLoadLibrary for names and
// images, PrepExternalCode and DisposeExternalCode for code resources (DLL
// images and relocatable "MQ" images), and the published compatibility
// table handed to every library through _PatchQXRTGlobal@4.
//
// Calls the loader entries of extcodeload.cpp, gDllTable of fetchdll.cpp,
// the special folders (temporary folder) and executable memory of the
// platform. Loads are serialised by an in-progress flag, not by a lock: a
// second load while one runs is refused at once, as the kernel's loader on
// the controller cannot be entered twice.
//
// Relocatable images are data from files: the page count, header size and
// relocation table are checked against the image, every fixup must lie with
// its whole width inside the allocation, and the entry jump inside the
// image; anything else is 74, never a write outside the block.

#include "mgsource/extcode/extcode.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcodeexecseams.h"
#include "mgsource/extcode/extcodelogseams.h"
#include "mgsource/extcode/extcodeseams.h"
#include "mgsource/extcode/fetchdll.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/fpu.h"
#include "platform/execmem.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"

namespace {

// The published address of the compatibility table (null until published).
std::atomic<void* const*> gCompatTablePtr{nullptr};
std::atomic<bool> gLoadInProgress{false};
// Advances with each generated name, so unnamed images loaded side by side get different module
// names.
std::atomic<int32> gTempLibCounter{0};

void LogLoad(ExtCodeLogEvent event, const char* name, pl::HMODULE lib) {
    gExtCodeLogSeams.Now().log(event, name, lib);
}

using PatchFn = QXPatchRTGlobalProc;
using SetModuleFn = QXSetRTModuleProc;
using HeaderFn = QXGetHeaderProc;

// Hands the current compatibility table to a library that exports the patch entry; one without it
// is left alone. The program's own module is skipped. The table pointer is passed as it stands, so
// it is null if nothing has been published yet.
void PatchQXRTGlobal(pl::HMODULE lib) {
    if (!lib || lib == pl::ProgramModule()) return;
    if (auto patch = reinterpret_cast<PatchFn>(GetProcAddress(lib, "_PatchQXRTGlobal@4")))
        patch(gCompatTablePtr.load());
}

void SetQXRTModule(pl::HMODULE lib) {
    if (auto fn = reinterpret_cast<SetModuleFn>(GetProcAddress(lib, "SetQXRTModule"))) fn(pl::ProgramModule());
}

// The temporary folder's text for a generated library name.
bool TempLibName(std::string* out) {
    // Asks the installed seam for the folder first and falls back to FGetTempDirPath only when
    // that reports an error. The path made here belongs to this function and is destroyed on both
    // the failing and the normal way out.
    Path temp = FEmptyPath(nullptr);
    if (!temp) return false;
    MgErr err = gExtCodeSeams.Now().tempDir(temp);
    if (err) err = FGetTempDirPath(temp);
    if (err) {
        FDestroyPath(&temp);
        DWarnInternal("PharLapLoadLibrary:FTmpDir Failed");
        return false;
    }
    char os[261]; // FPathToOSPath writes at most 260 characters
    err = FPathToOSPath(temp, os, 0);
    FDestroyPath(&temp);
    if (err) {
        DWarnInternal("PharLapLoadLibrary:PathToCString Failed");
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    char name[32];
    std::snprintf(name, sizeof name, "qxrt%d.dll", int(gTempLibCounter.fetch_add(1)));
    *out = os;
    if (out->empty() || out->back() != '\\') *out += '\\';
    *out += name;
    return true;
}

uInt16 Le16(const uChar* p) {
    return uInt16(p[0] | (p[1] << 8));
}

// Most significant byte first, unlike Le16: bytes 00 00 00 03 give 3. PrepMQImage reads the
// version field of a relocatable image this way.
int32 Be32(const uChar* p) {
    return int32(uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | uInt32(p[3]));
}

// Loads the image as a library from memory and takes the header from its GetQXSBHeader export.
// That header is the library's own storage, so it lives only as long as the library stays loaded;
// every failure after the load frees the library again.
MgErr PrepDllImage(UHandle code, int32 size, ExtCodeHeader** header, ConstPStr name, int32 data) {
    pl::UINT oldMode = pl::SetErrorMode(0);
    char libName[300] = {};
    const char* namePtr = nullptr;
    if (name && name[0]) {
        // The name is a short string: its length is in byte 0 and the text follows without a
        // terminator. The zero-filled buffer ends it, and 255 characters plus ".dll" and its null
        // still fit in 300.
        std::memcpy(libName, name + 1, name[0]);
        size_t n = name[0];
        // The suffix test ignores case and needs at least one character before it: "a.DLL" is
        // kept, while the bare four characters ".dll" become ".dll.dll".
        if (n > 4 && !strcasecmp(libName + n - 4, ".dll"))
            DPrintf("It already has .dll extension");
        else
            std::memcpy(libName + n, ".dll", 5);
        namePtr = libName;
    }
    pl::HMODULE lib = PharLapLoadLibrary(namePtr, *code, size);
    // The library's start-up code has run inside the load and may have changed the floating-point
    // state, so it is set up again whether or not the load succeeded.
    InitFPState();
    pl::SetErrorMode(oldMode);
    if (!lib) return kMgErrNoCodeEntry;
    auto getHeader = reinterpret_cast<HeaderFn>(GetProcAddress(lib, "GetQXSBHeader"));
    ExtCodeHeader* h = getHeader ? getHeader() : nullptr;
    if (!h) {
        FreeLibrary(lib);
        return kMgErrNoCodeEntry;
    }
    // Checked before anything is written into the header, so a version above 4 is turned away with
    // its fields untouched.
    if (h->mVersion > 4) {
        FreeLibrary(lib);
        return kMgErrCodeTooNew;
    }
    SetQXRTModule(lib);
    h->mClear2 = 0;
    h->mModule = lib;
    h->mClear3 = 0;
    h->mData = data;
    h->mSelf = h;
    *header = h;
    return kMgErrNone;
}

// Builds a runnable copy of a relocatable image: validate the header, copy the part after it into
// executable memory, apply the fixups, find the entry, fill in the header fields and seal. The
// source image is left unchanged, and each failure after the allocation frees the block.
MgErr PrepMQImage(const uChar* img, int32 size, ExtCodeHeader** header, int32 data) {
    // Must come first, as the header fields below are read straight from the image.
    if (size < kMQHeaderMin) return kMgErrCorrupt;
    int32 lastPage = Le16(img + 2), pages = Le16(img + 4), relocs = Le16(img + 6);
    int32 headerSize = Le16(img + 8) * kMQParagraph, extraPages = Le16(img + 10);
    int32 entryOffset;
    std::memcpy(&entryOffset, img + 20, 4); // little-endian on this target
    int32 relocTable = Le16(img + 24);
    // The image must hold what its header claims.
    if (pages < 1 || lastPage > kMQPage) return kMgErrCorrupt;
    // lastPage counts the bytes used in the final page, with 0 meaning a full one: 3 pages with
    // lastPage 100 are two full pages plus 100 bytes, and with lastPage 0 three full pages.
    int64_t fileSize = int64_t(pages) * kMQPage - (lastPage ? kMQPage - lastPage : 0);
    if (fileSize > size || headerSize < kMQHeaderMin || headerSize > fileSize) return kMgErrCorrupt;
    // The table is measured against the whole resource rather than fileSize, so it may lie behind
    // the loaded part. The sum is taken in 64 bits and cannot wrap.
    if (int64_t(relocTable) + int64_t(relocs) * 4 > size) return kMgErrCorrupt;
    int32 loadSize = int32(fileSize) - headerSize;
    // The start of the block is later used as an ExtCodeHeader, so the loaded part must hold a
    // complete one.
    if (loadSize < int32(sizeof(ExtCodeHeader))) return kMgErrCorrupt;
    int32 allocSize = loadSize + extraPages * kMQExtraPage;
    uChar* block = static_cast<uChar*>(pl::ExecAlloc(size_t(allocSize)));
    if (!block) return kMgErrMemFull;
    std::memcpy(block, img + headerSize, size_t(loadSize));
    uInt32 base = uInt32(reinterpret_cast<uintptr_t>(block));
    // Each table entry is four bytes: the kMQFixup32 bit selects a 4-byte or 2-byte fixup and the
    // remaining bits are the offset in the block. The copies through memcpy allow for unaligned
    // entries and targets.
    for (int32 i = 0; i < relocs; i++) {
        uInt32 r;
        std::memcpy(&r, img + relocTable + 4 * i, 4);
        uInt32 offset = r & ~kMQFixup32;
        uInt32 width = (r & kMQFixup32) ? 4 : 2;
        // The limit is allocSize, so fixups may also fall in the extra pages. With an allocation
        // of 0x1000 bytes, a 4-byte fixup at 0xFFC is accepted and one at 0xFFD is refused.
        if (uint64_t(offset) + width > uint64_t(allocSize)) {
            DWarnInternal("PrepExternalCode: relocation at 0x%lx outside the image", (unsigned long)offset);
            pl::ExecFree(block);
            return kMgErrCorrupt;
        }
        if (width == 4) {
            uInt32 v;
            std::memcpy(&v, block + offset, 4);
            // The image is linked as if loaded at 0: a stored 0x40 becomes base + 0x40.
            v += base;
            std::memcpy(block + offset, &v, 4);
        } else {
            uInt16 v;
            std::memcpy(&v, block + offset, 2);
            // Only the low 16 bits of the sum are kept; with base 0x350000 a stored 0x10 stays
            // 0x10.
            v = uInt16(v + base);
            std::memcpy(block + offset, &v, 2);
        }
    }
    int32 version = Be32(block + 12);
    if (version < 2 || version > 4) {
        pl::ExecFree(block);
        return version < 2 ? kMgErrCodeTooOld : kMgErrCodeTooNew;
    }
    auto* h = reinterpret_cast<ExtCodeHeader*>(block);
    // Versions 2 and 3 give the entry as an offset, in the file header or in an opening jump.
    // Version 4 carries an address in mEntry, which must already point into the block once the
    // fixups are applied.
    if (version <= 3) {
        uChar* entry;
        if (entryOffset != 0) {
            if (entryOffset < 0 || entryOffset >= loadSize) {
                pl::ExecFree(block);
                return kMgErrCorrupt;
            }
            entry = block + entryOffset;
        } else {
            // The image opens with a 32-bit relative jump to its entry.
            int32 rel;
            std::memcpy(&rel, block + 1, 4);
            // The displacement counts from the end of the 5-byte jump, so 0x20 leads to offset
            // 0x25 and -5 back to offset 0. The 64-bit sum keeps an extreme displacement from
            // wrapping into range.
            int64_t target = 5 + int64_t(rel);
            if (block[0] != 0xE9 || target < 0 || target >= loadSize) {
                pl::ExecFree(block);
                return kMgErrCorrupt;
            }
            entry = block + target;
        }
        h->mEntry = entry;
        // Wipes the opening bytes, the jump included, so this has to follow the decoding above.
        std::memset(block, 0, 8);
    } else {
        // The upper bound is the loaded part, so an entry in the extra pages is refused.
        uintptr_t entry = reinterpret_cast<uintptr_t>(h->mEntry);
        if (entry < base || entry >= base + uInt32(loadSize)) {
            pl::ExecFree(block);
            return kMgErrCorrupt;
        }
    }
    h->mClear2 = 0;
    // A null module marks the header as a block of executable memory; DisposeExternalCode picks
    // the way to free it by this field.
    h->mModule = nullptr;
    h->mClear3 = 0;
    h->mData = data;
    h->mSelf = h;
    // Comes last because the block is read-only once prepared: every fixup and header field has to
    // be written before it.
    if (!pl::ExecSeal(block)) {
        pl::ExecFree(block);
        return kMgErrMemFull;
    }
    *header = h;
    return kMgErrNone;
}

// No execution threads: every load runs as on the user-interface thread.
bool NoExecThreads() {
    return false;
}
constexpr ExtCodeExecSeams kExtCodeExecLeast{&NoExecThreads};

} // namespace

// Constant initialisation makes the least table available before any static constructor runs.
constinit QXSeam<ExtCodeExecSeams> gExtCodeExecSeams{&kExtCodeExecLeast};

// Returns a pointer into the argument, not a copy: "C:\lib\foo.dll" and "C:foo.dll" both give
// "foo.dll", and a name ending in a separator gives an empty string.
const char* ExtCodeBaseName(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    return base;
}

void ExtCodeSetQXRTTable(void* const* table) {
    gCompatTablePtr.store(table);
}

void* const* ExtCodeQXRTTable() {
    return gCompatTablePtr.load();
}

bool ExtCodeOnExecThread() {
    return gExtCodeExecSeams.Now().onExecThread();
}

// A momentary answer: a load may start or end right after the flag is read.
bool ExtCodeLoadInProgress() {
    return gLoadInProgress.load();
}

// Loads by name, or from an image in memory when one is given. Off the execution threads it claims
// the in-progress flag, fills the DLL table, loads, and then leaves through the shared clean-up at
// the end. Failure is a null handle, with the reason in the last error in most cases.
extern "C" QX_EXPORT pl::HMODULE PharLapLoadLibrary(const char* name, const void* image, int32 size) {
    LogLoad(kExtCodeLogLoading, name, nullptr);
    if (ExtCodeOnExecThread()) {
        // An execution thread never waits for the user-interface thread's
        // load and never serves images or fetches: the file itself or none.
        if (gLoadInProgress.load()) {
            pl::SetLastError(pl::ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        pl::HMODULE lib = nullptr;
        try {
            lib = LoadLibraryA(name);
        } catch (...) {
            DPrintf("Exception occured loading dll %s", name ? name : "");
            pl::SetLastError(kErrorDllException);
            lib = nullptr;
        }
        if (lib) PatchQXRTGlobal(lib);
        // Kept across the log call, which could otherwise change what the caller reads.
        const pl::DWORD lastError = pl::GetLastError();
        LogLoad(kExtCodeLogLoaded, name, lib);
        pl::SetLastError(lastError);
        return lib;
    }
    // Tests and claims the flag in one step. The refused call returns directly rather than through
    // the clean-up, which would empty the running load's table and clear its flag.
    if (gLoadInProgress.exchange(true)) {
        DWarn("Recursive calls to PharLapLoadLibrary");
        return nullptr;
    }
    pl::HMODULE lib = nullptr;
    std::string loadName;
    // A non-zero answer means failure. From here on every way out goes through done, so the table
    // is emptied and the flag released.
    if (DllTablePrepare()) {
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        goto done;
    }
    if (image && size <= 0) {
        pl::SetLastError(pl::ERROR_INVALID_PARAMETER);
        goto done;
    }
    // A given name wins even when there is an image; an image without a name gets a generated one;
    // with neither there is nothing to load.
    if (name && *name) {
        loadName = name;
    } else if (!image) {
        pl::SetLastError(pl::ERROR_FILE_NOT_FOUND);
        goto done;
    } else if (!TempLibName(&loadName)) {
        goto done;
    }
    // The image has to be in the table before LoadLibraryA runs, since that call receives only a
    // name.
    if (image &&
        DllTableAddImage(ExtCodeBaseName(loadName.c_str()), ExtCodeBaseName(loadName.c_str()), image, size) < 0) {
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        goto done;
    }
    DPrintf("Loading %s : %s ...", image ? "DLL Image (CIN?)" : "DLL", ExtCodeBaseName(loadName.c_str()));
    try {
        lib = LoadLibraryA(loadName.c_str());
    } catch (...) {
        DPrintf("Exception occured loading dll %s", loadName.c_str());
        pl::SetLastError(kErrorDllException);
        lib = nullptr;
    }
    if (lib)
        DPrintf("Successfullly loaded %s with handle 0x%x", loadName.c_str(), unsigned(uintptr_t(lib)));
    else
        DPrintf("Failed to load %s. ErrorCode = %ld", loadName.c_str(), long(pl::GetLastError()));
done:
    // Read before the clean-up, whose own calls could overwrite it, and put back just before
    // returning.
    pl::DWORD lastError = pl::GetLastError();
    DllTableEmpty();
    // Released after the table is emptied, so the next load finds none of this one's entries, and
    // before the library's patch routine runs, so a load made from there is not refused as
    // recursive.
    gLoadInProgress.store(false);
    // Every library the loader hands out receives the compatibility table.
    if (lib) PatchQXRTGlobal(lib);
    LogLoad(kExtCodeLogLoaded, loadName.empty() ? name : loadName.c_str(), lib);
    pl::SetLastError(lastError);
    return lib;
}

// Loads a library by name with the error mode set to 0 for the duration. The result is in the
// return code and *lib, which is null on failure; errText, when given, is just set to an empty
// string.
MgErr LoadExternalLib(const char* name, pl::HMODULE* lib, char* errText) {
    if (errText) errText[0] = 0;
    if (!lib) return kMgErrArg;
    *lib = nullptr;
    // This exact name, case included, stands for the program itself. No load takes place, and
    // UnloadExternalLib accordingly does not free that handle.
    if (name && !std::strcmp(name, "Quorvex")) {
        *lib = pl::ProgramModule();
        if (!*lib) {
            DPrintf("Can't get program handle \"Quorvex\"");
            return kMgErrNotSupported;
        }
        return kMgErrNone;
    }
    // The kernel's loader starts relative names from the system folder; the
    // process's current directory is left alone (the resolver does this).
    pl::UINT oldMode = pl::SetErrorMode(0);
    pl::HMODULE h = PharLapLoadLibrary(name, nullptr, 0);
    // Taken at once, as the calls that follow could change it before it is reported.
    pl::DWORD lastError = pl::GetLastError();
    InitFPState();
    if (h) SetQXRTModule(h);
    pl::SetErrorMode(oldMode);
    if (!h) {
        DPrintf("LoadExternalLib: LoadLibrary \"%s\": error = %ld", name ? name : "", long(lastError));
        return kMgErrNotFound;
    }
    *lib = h;
    return kMgErrNone;
}

MgErr LoadExternalFunc(const char* name, pl::HMODULE lib, void** proc) {
    // Without a library this counts as success and *proc keeps its old value, unlike a failed
    // lookup, which sets it to null.
    if (!lib) return kMgErrNone;
    if (!name || !proc) return kMgErrArg;
    pl::UINT oldMode = pl::SetErrorMode(0);
    // A name made of digits alone is an ordinal: "12" asks for export 12, while "12a" and the
    // empty string are looked up as names.
    bool ordinal = *name != 0;
    for (const char* p = name; *p; p++)
        if (*p < '0' || *p > '9') ordinal = false;
    void* found = nullptr;
    if (ordinal) {
        unsigned long n = std::strtoul(name, nullptr, 10);
        // GetProcAddress takes a pointer value below 0x10000 as an ordinal. "0" and "70000" are
        // out of range and end as no match, without the underscore retry used for names.
        if (n > 0 && n < 0x10000) found = GetProcAddress(lib, reinterpret_cast<const char*>(uintptr_t(n)));
        if (!found) DPrintf("LoadExternalFunc: can't find function %s", name);
    } else {
        found = GetProcAddress(lib, name);
        if (!found) {
            DPrintf("LoadExternalFunc: can't find function %s", name);
            // C compilers may export Foo as _Foo, so the decorated form is tried second.
            std::string underscored = std::string("_") + name;
            found = GetProcAddress(lib, underscored.c_str());
            if (!found) DPrintf("LoadExternalFunc: can't find function %s", underscored.c_str());
        }
    }
    pl::SetErrorMode(oldMode);
    if (!found) {
        *proc = nullptr;
        return kMgErrNoMatch;
    }
    *proc = found;
    // Repeated on each successful lookup, so a library loaded before the table was published still
    // receives it.
    PatchQXRTGlobal(lib);
    return kMgErrNone;
}

void UnloadExternalLib(pl::HMODULE lib) {
    if (!lib) return;
    LogLoad(kExtCodeLogUnload, nullptr, lib);
    if (lib == pl::ProgramModule()) return;
    if (!FreeLibrary(lib)) DPrintf("Unload Library Failed Errno=%d", int(pl::GetLastError()));
}

MgErr PrepExternalCode(UHandle code, ExtCodeHeader** header, ConstPStr name, int32 data) {
    if (!code || !*code || !header) return kMgErrArg;
    *header = nullptr;
    // The handle may come from either zone: a negative size from the first is taken to mean it is
    // not an AZ handle, and the DS zone is asked instead.
    int32 size = AZGetHandleSize(code);
    if (size < 0) size = DSGetHandleSize(code);
    if (size <= 0) return kMgErrArg;
    const uChar* img = reinterpret_cast<const uChar*>(*code);
    // The first two bytes decide the kind of image. The name matters only for a DLL image.
    if (size >= 2 && Le16(img) == kMQSignature) return PrepMQImage(img, size, header, data);
    return PrepDllImage(code, size, header, name, data);
}

// Frees what PrepExternalCode produced, after which the header is invalid in both cases: it lies
// either inside the library or at the start of the executable block.
void DisposeExternalCode(ExtCodeHeader* header) {
    if (!header) return;
    if (header->mModule) {
        // A DLL-based resource was opened from memory: nothing on disk to
        // delete; the library alone is freed.
        if (!FreeLibrary(header->mModule)) DPrintf("Unload Library Failed Errno=%d", int(pl::GetLastError()));
        return;
    }
    pl::ExecFree(header);
}

namespace {
void LogNothing(ExtCodeLogEvent, const char*, pl::HMODULE) {}
constexpr ExtCodeLogSeams kExtCodeLogSeamsLeast{&LogNothing};
} // namespace

// Log events go to LogNothing until another table is installed.
QXSeam<ExtCodeLogSeams> gExtCodeLogSeams{&kExtCodeLogSeamsLeast};
