// Prefetch lists, the memory-file table, the board LEDs, reboot and the
// program path.
//
// A prefetch list is a text file on the host, one command a line (at most
// 1023 characters are read per line):
//
//     ! comment
//     S 1 abc.txt                     copy host abc.txt to C:\abc.txt, then delete it on the host
//     S 0 "my file.txt" "D:\x y.txt"  names with blanks in double quotes; a target with ":" as given
//     D 0 drv.dll                     load the host file as a library named drv.dll
//     B 0 cal.bin CAL.BIN             keep the data as a memory file (GetMemoryFileInfo)
//     Z 0 x                           turn debugging on (no host file read)
//
// Character 1 is the command (case-insensitive), character 3 "1" deletes the
// host file after the copy (whether or not it succeeded), then from
// character 4 the host name and the optional target name (default: the host
// name). Lines shorter than 5 characters and unknown commands are ignored.
//
// Owns the memory-file table (filled once at start-up on the start-up thread
// before other threads look at it, so GetMemoryFileInfo reads it without a
// lock). Calls the host-file requests of the RT proxy (rtproxyfile.h), the
// memory manager, the kernel's file calls, the external-code loader and
// the debug module. The LED register is read and written in place, without
// a lock, as single 16-bit accesses.
#include "pharlap/phsource/prefetch/prefetch.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/physmem.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"
#include "rtproxy/rtproxyfile.h"

namespace {

constexpr int32 kLineMax = 1024;           // 1023 characters and the NUL
constexpr int32 kMaxListLines = 100000;    // a host that never ends a list cannot hold start-up
constexpr pl::DWORD kErrorWriteFault = 29; // ERROR_WRITE_FAULT

struct MemoryFile {
    char name[kMemoryFileNameMax + 1];
    UHandle handle; // stays allocated while the table holds it
    int32 size;
};

MemoryFile gFiles[kMaxMemoryFiles];
int32 gFileCount = 0;

bool SameNameIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (std::tolower(uChar(*a)) != std::tolower(uChar(*b))) return false;
    return *a == *b;
}

// One name from p: in double quotes (blanks kept, an unclosed quote runs to
// the end) or up to the next blank. Advances p past it.
std::string NextName(const char*& p) {
    while (*p == ' ' || *p == '\t')
        p++;
    std::string out;
    if (*p == '"') {
        p++;
        while (*p && *p != '"')
            out += *p++;
        if (*p == '"') p++;
    } else {
        while (*p && *p != ' ' && *p != '\t')
            out += *p++;
    }
    return out;
}

// A RAM-disk target stays on the target's drives: no ".." component, a
// colon only as a drive letter's, no network names.
bool SafeTargetPath(const std::string& path) {
    if (path.size() < 3 || path[1] != ':' || !std::isalpha(uChar(path[0]))) return false;
    if (path.find(':', 2) != std::string::npos) return false;
    size_t start = 2;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// The host file whole in a DS handle; null when it cannot be opened, is
// empty or cannot be allocated or read.
UHandle ReadHostFile(const std::string& name, int32* size) {
    *size = 0;
    RTProxyHostFile f = proxy_fopen(name.c_str(), "rb");
    if (!f) return nullptr;
    UHandle h = nullptr;
    int32 n = -1;
    if (proxy_fseek(f, 0, 2) == 0) n = proxy_ftell(f);
    if (n > 0 && proxy_fseek(f, 0, 0) == 0) {
        h = DSNewHandle(n);
        if (h && proxy_fread(*h, 1, n, f) != n) {
            DSDisposeHandle(h);
            h = nullptr;
        }
    }
    proxy_fclose(f);
    if (h) *size = n;
    return h;
}

void WriteRamDiskFile(const std::string& target, UHandle data, int32 size) {
    std::string path = target.find(':') != std::string::npos ? target : "C:\\" + target;
    pl::DWORD gle = 0;
    if (!SafeTargetPath(path)) {
        gle = pl::ERROR_INVALID_NAME;
    } else {
        pl::HANDLE fh = pl::CreateFileA(path.c_str(), pl::GENERIC_WRITE, 0, nullptr, pl::CREATE_ALWAYS,
                                        pl::FILE_ATTRIBUTE_NORMAL, nullptr);
        if (fh == pl::INVALID_HANDLE_VALUE) {
            gle = pl::GetLastError();
        } else {
            pl::DWORD done = 0;
            if (!pl::WriteFile(fh, *data, pl::DWORD(size), &done, nullptr) || done != pl::DWORD(size))
                gle = pl::GetLastError() ? pl::GetLastError() : kErrorWriteFault;
            pl::CloseHandle(fh);
        }
    }
    if (gle) DPrintf("Error (gle: %ld) creating ramdisk file %s", long(gle), path.c_str());
}

void KeepMemoryFile(const std::string& name, UHandle data, int32 size) {
    if (gFileCount >= kMaxMemoryFiles || name.empty() || name.size() > size_t(kMemoryFileNameMax)) {
        DSDisposeHandle(data);
        return;
    }
    MemoryFile& m = gFiles[gFileCount];
    std::memcpy(m.name, name.c_str(), name.size() + 1);
    m.handle = data;
    m.size = size;
    gFileCount++;
}

void RunLine(const char* line) {
    if (line[0] == '!' || std::strlen(line) < 5) return;
    char cmd = char(std::toupper(uChar(line[0])));
    if (cmd == 'Z') {
        DbgSetDebugging(true);
        return;
    }
    if (cmd != 'S' && cmd != 'D' && cmd != 'B') return;
    bool deleteAfter = line[2] == '1';
    const char* p = line + 3;
    std::string host = NextName(p);
    std::string target = NextName(p);
    if (host.empty()) return;
    if (target.empty()) target = host;
    int32 size = 0;
    UHandle data = ReadHostFile(host, &size);
    if (data) {
        switch (cmd) {
        case 'S':
            WriteRamDiskFile(target, data, size);
            DSDisposeHandle(data);
            break;
        case 'D':
            PharLapLoadLibrary(target.c_str(), *data, size);
            DSDisposeHandle(data);
            break;
        default:
            KeepMemoryFile(target, data, size); // takes the handle
            break;
        }
    }
    if (deleteAfter) proxy_unlink(host.c_str());
}

// The LED register in the proxy window (2-byte aligned); null when the
// window cannot be reached.
uInt16* LedRegister() {
    return static_cast<uInt16*>(pl::MapPhysical(pl::kPhysLedRegister, 2));
}

} // namespace

void PrefetchLoadList(const char* hostFileName) {
    if (!hostFileName || !hostFileName[0]) return;
    RTProxyHostFile list = proxy_fopen(hostFileName, "r");
    if (!list) return;
    char line[kLineMax];
    for (int32 n = 0; n < kMaxListLines; n++) {
        std::memset(line, 0, sizeof line);
        if (!proxy_freadline(line, kLineMax - 1, list)) break;
        line[kLineMax - 1] = 0;
        line[std::strcspn(line, "\r\n")] = 0;
        RunLine(line);
    }
    proxy_fclose(list);
}

void PrefetchLoad() {
    char name[kLineMax];
    std::memset(name, 0, sizeof name);
    if (proxy_request_prefetchconfig(name, kLineMax - 1)) PrefetchLoadList(name);
    std::memset(name, 0, sizeof name);
    if (proxy_request_kqdaqconfig(name, kLineMax - 1)) PrefetchLoadList(name);
}

void PrefetchExit() {
    for (int32 i = 0; i < gFileCount; i++) {
        DSDisposeHandle(gFiles[i].handle);
        gFiles[i] = MemoryFile{};
    }
    gFileCount = 0;
}

extern "C" {

void* GetMemoryFileInfo(const char* name, int32* size) {
    if (!name) return nullptr;
    for (int32 i = 0; i < gFileCount; i++) {
        if (SameNameIgnoringCase(gFiles[i].name, name)) {
            if (size) *size = gFiles[i].size;
            return *gFiles[i].handle;
        }
    }
    return nullptr;
}

int32 LedOutput(int32 led, int32 value) {
    if (led != 0 && led != 1) return -1;
    uInt16* p = LedRegister();
    if (!p) return -1;
    std::atomic_ref<uInt16> reg(*p);
    uInt16 bit = uInt16(1u << led);
    uInt16 v = reg.load();
    reg.store(value > 0 ? uInt16(v | bit) : uInt16(v & ~bit));
    return 0;
}

int32 LedInput(int32 led) {
    if (led != 0 && led != 1) return -1;
    uInt16* p = LedRegister();
    if (!p) return -1;
    return (std::atomic_ref<uInt16>(*p).load() >> led) & 1;
}

int32 SystemSwitchInput() {
    return -1;
}

int32 UserSwitchInput() {
    return -1;
}

void RebootSystem() {
    // Whatever the logs hold reaches the disk before the board goes down.
    DbgCloseLog();
    pl::BoardReset();
}

const char* ProgramPathHook() {
    return pl::kProgramPath;
}

} // extern "C"
