// The name table of the desktop substitutes: one entry per exported
// substitute with its address and, for the stdcall ones, the argument bytes
// that its decorated name carries. A constant table: no state, no locks.

#include "qxsource/base/stubexports.h"

#include <cstring>

#include "qxsource/base/protocolstubs.h"

namespace {

// Functions of differing signatures share one void* column, so a caller has to cast the address
// back to the right type, calling convention included.
#define QX_FN(name) reinterpret_cast<void*>(&name)

// The three macros turn each row of compat_list.h into an entry. A stdcall row gives its argument
// count and is stored as 4 bytes per argument, so 10 arguments become 40.
const QXStubExport kStubExports[] = {
#define QX_STUB_C(kind, name) {#name, QX_FN(name), -1},
#define QX_STUB_WIN32(kind, name, n) {#name, QX_FN(name), 4 * n},
#define QX_STUB_LOGGED(name, n, result, lastError, text) {#name, QX_FN(name), 4 * n},
#include "qxapi/compat_list.h"
#undef QX_STUB_C
#undef QX_STUB_WIN32
#undef QX_STUB_LOGGED
    {"WAlert", QX_FN(WAlert), -1},
    {"OneButtonAlert", QX_FN(OneButtonAlert), -1},
    {"TwoButtonAlert", QX_FN(TwoButtonAlert), -1},
    {"DlgBoxLoop", QX_FN(DlgBoxLoop), -1},
    {"DlgBoxStep", QX_FN(DlgBoxStep), -1},
    {"RTBoardLEDs", QX_FN(RTBoardLEDs), -1},
    {"DColorToMIndex", QX_FN(DColorToMIndex), -1},
    {"DMapRectToOS", QX_FN(DMapRectToOS), -1},
    {"DMapRectToQX", QX_FN(DMapRectToQX), -1},
    {"DMapPtToOS", QX_FN(DMapPtToOS), -1},
    {"DMapPtCoordsToOS", QX_FN(DMapPtCoordsToOS), -1},
    {"DMapPtToQX", QX_FN(DMapPtToQX), -1},
    {"DMapPtCoordsToQX", QX_FN(DMapPtCoordsToQX), -1},
    {"CreateProcessA", QX_FN(CreateProcessA), 40},
    {"CreateProcessW", QX_FN(CreateProcessW), 40},
    {"lstrcatA", QX_FN(lstrcatA), 8},
    {"lstrcmpA", QX_FN(lstrcmpA), 8},
    {"LoadLibraryExA", QX_FN(LoadLibraryExA), 12},
    {"___p___mb_cur_max", QX_FN(___p___mb_cur_max), -1},
    {"__p___mb_cur_max", QX_FN(__p___mb_cur_max), -1},
    {"__p__pctype", QX_FN(__p__pctype), -1},
};
constexpr int32 kStubExportCount = int32(sizeof kStubExports / sizeof kStubExports[0]);

// Takes a length because the undecorated part of a name ends at "@", not at a NUL. Comparing
// lengths first also keeps memcmp inside both strings.
const QXStubExport* FindExact(const char* name, size_t len) {
    for (const QXStubExport& e : kStubExports)
        if (std::strlen(e.name) == len && std::memcmp(e.name, name, len) == 0) return &e;
    return nullptr;
}

} // namespace

void* QXStubExportLookup(const char* name) {
    if (!name || !*name) return nullptr;
    const size_t len = std::strlen(name);
    // Must run before any stripping, since some entries themselves begin with underscores, such as
    // "___p___mb_cur_max".
    if (const QXStubExport* e = FindExact(name, len)) return e->address;
    // Undecorate: one leading "_", a trailing "@N".
    const char* start = name[0] == '_' ? name + 1 : name;
    // For "_CreateProcessA@40", n starts at 17; the suffix gives bytes = 40 and n drops to 14, the
    // length of "CreateProcessA".
    size_t n = len - size_t(start - name);
    int32 bytes = -1;
    if (const char* at = static_cast<const char*>(std::memchr(start, '@', n))) {
        const char* digits = at + 1;
        const size_t nd = n - size_t(digits - start);
        // A bare "@" is refused, and four digits at most keep bytes within 9999.
        if (nd == 0 || nd > 4) return nullptr;
        bytes = 0;
        for (size_t i = 0; i < nd; ++i) {
            if (digits[i] < '0' || digits[i] > '9') return nullptr;
            bytes = bytes * 10 + (digits[i] - '0');
        }
        n = size_t(at - start);
    }
    if (start == name && bytes < 0) return nullptr; // nothing was stripped
    const QXStubExport* e = FindExact(start, n);
    if (!e) return nullptr;
    // With only the underscore stripped, bytes is still -1 and any entry passes. A suffix on a
    // cdecl entry fails, even "@0".
    if (bytes >= 0 && e->argBytes != bytes) return nullptr;
    return e->address;
}

int32 QXStubExportCount() {
    return kStubExportCount;
}

const QXStubExport& QXStubExportAt(int32 index) {
    // An index out of range yields the first entry, so loops must stop at QXStubExportCount.
    if (index < 0 || index >= kStubExportCount) index = 0;
    return kStubExports[index];
}
