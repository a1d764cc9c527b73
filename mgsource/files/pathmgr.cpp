// The path manager: Path handles in the DS zone and every operation on them.
//
// Owns no global state and takes no locks: a path belongs to its owner, who
// uses it from one thread at a time. Calls the memory manager for the
// handles, the string utilities for case-insensitive comparison, the
// platform's current directory (a text that starts without a volume takes
// the current drive) and the debug reports.
//
// Invariants:
//  1. A path block is {int16 type, int16 count, components}; every routine
//     that changes a path leaves the handle exactly 4 plus the component
//     bytes long (FAddPath and the flattener rely on it).
//  2. Every read of a component is bounded by the handle's size, so a path
//     whose count claims more components than its block holds is "not a
//     path" rather than a read past the block.
//
// Most operations decode the path into a type and a list of components,
// work on the list and encode it back; paths are short, and the decoded form
// keeps the bounds checks in one place (Decode).

#include "mgsource/files/pathmgr.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/support.h"
#include "platform/environ.h"

namespace {

constexpr int32 kHeader = 4;
constexpr int32 kMaxComponent = 255;

UHandle H(Path p) {
    return reinterpret_cast<UHandle>(p);
}

struct PathData {
    int16 type = kPathAbsolute;
    std::vector<std::string> comps;
};

int16 Rd16(const uChar* b) {
    int16 v;
    std::memcpy(&v, b, 2);
    return v;
}
void Wr16(uChar* b, int16 v) {
    std::memcpy(b, &v, 2);
}

// The block size of a live path handle, -1 for null.
int32 BlockSize(Path p) {
    if (!p || !*p) return -1;
    return DSGetHandleSize(H(p));
}

// Reads type and count and checks that the components fit the block
// (invariant 2). False for anything that is not a well-formed path block.
bool Header(Path p, int16* type, int16* count, int32* dataSize = nullptr) {
    int32 size = BlockSize(p);
    if (size < kHeader) return false;
    const uChar* b = reinterpret_cast<const uChar*>(*p);
    *type = Rd16(b);
    *count = Rd16(b + 2);
    if (*count < 0) return false;
    int32 at = kHeader;
    for (int32 i = 0; i < *count; i++) {
        if (at >= size) return false;
        at += 1 + b[at];
        if (at > size) return false;
    }
    if (dataSize) *dataSize = at;
    return true;
}

bool Decode(Path p, PathData* d) {
    int16 type, count;
    if (!Header(p, &type, &count)) return false;
    const uChar* b = reinterpret_cast<const uChar*>(*p);
    d->type = type;
    d->comps.clear();
    d->comps.reserve(size_t(count));
    int32 at = kHeader;
    for (int32 i = 0; i < count; i++) {
        d->comps.emplace_back(reinterpret_cast<const char*>(b + at + 1), b[at]);
        at += 1 + b[at];
    }
    return true;
}

int32 DataSizeOf(const PathData& d) {
    int32 size = kHeader;
    for (const std::string& c : d.comps)
        size += 1 + int32(c.size());
    return size;
}

void WriteBlock(uChar* b, const PathData& d) {
    Wr16(b, d.type);
    Wr16(b + 2, int16(d.comps.size()));
    int32 at = kHeader;
    for (const std::string& c : d.comps) {
        b[at] = uChar(c.size());
        std::memcpy(b + at + 1, c.data(), c.size());
        at += 1 + int32(c.size());
    }
}

// Writes d into p, resizing it to the exact data size (invariant 1).
MgErr Encode(Path p, const PathData& d) {
    if (!p) return kMgErrArg;
    if (d.comps.size() > 32767) return kMgErrArg;
    int32 size = DataSizeOf(d);
    if (MgErr err = DSSetHandleSize(H(p), size)) return err;
    WriteBlock(reinterpret_cast<uChar*>(*p), d);
    return kMgErrNone;
}

// Stores d into the variable's path, or a new one when it holds null.
MgErr EncodeVar(Path* var, const PathData& d) {
    if (*var) return Encode(*var, d);
    Path p = PathNewHandle(DataSizeOf(d));
    if (!p) return kMgErrMemFull;
    WriteBlock(reinterpret_cast<uChar*>(*p), d);
    *var = p;
    return kMgErrNone;
}

bool IsPathType(int32 t) {
    return t == kPathAbsolute || t == kPathRelative || t == kPathUNC;
}
bool IsAbsType(int32 t) {
    return t == kPathAbsolute || t == kPathUNC;
}

bool ValidPath(Path p, PathData* d) {
    return Decode(p, d) && IsPathType(d->type);
}
bool PathOrNotAPath(Path p, PathData* d) {
    return Decode(p, d) && FPathTypeIsValid(d->type);
}

bool CaseEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (QxToUpper(uChar(a[i])) != QxToUpper(uChar(b[i]))) return false;
    return true;
}

// PStrCaseCmp of two components.
int32 CaseCmp(const std::string& a, const std::string& b) {
    uChar pa[256], pb[256];
    pa[0] = uChar(a.size());
    std::memcpy(pa + 1, a.data(), a.size());
    pb[0] = uChar(b.size());
    std::memcpy(pb + 1, b.data(), b.size());
    return PStrCaseCmp(pa, pb);
}

// The normalisation of FNormalizePath on a decoded path: each up-level
// consumes the name before it. In an absolute or UNC path the volume (the
// first component) is never consumed: an up-level right after it is
// dropped, as the file system stays at a root for "..". Otherwise a
// relative path joined onto C:\ could name a path on another volume
// ("C:\..\D" would be D:\).
void Normalize(PathData* d) {
    auto& c = d->comps;
    const bool rooted = IsAbsType(d->type) && !c.empty() && !c[0].empty();
    for (;;) {
        size_t i = 1;
        while (i < c.size() && !(c[i].empty() && !c[i - 1].empty()))
            i++;
        if (i >= c.size()) break;
        if (rooted && i == 1)
            c.erase(c.begin() + 1);
        else
            c.erase(c.begin() + long(i - 1), c.begin() + long(i + 1));
    }
    if (IsAbsType(d->type) && !c.empty()) {
        if (c[0].empty())
            d->type = kPathRelative;
        else
            d->type = c[0][0] == '\\' ? kPathUNC : kPathAbsolute;
    }
}

// The platform text of a decoded path (the path's text rules).
std::string TextOf(const PathData& d) {
    if (d.type == kPathNotAPath) return {};
    if (d.comps.empty()) return d.type == kPathRelative ? "." : "";
    std::string t;
    for (size_t i = 0; i < d.comps.size(); i++) {
        if (i) t += '\\';
        t += d.comps[i].empty() ? ".." : d.comps[i];
        if (i == 0 && d.type == kPathAbsolute) t += ':';
    }
    if (d.type == kPathAbsolute && d.comps.size() == 1) t += '\\';
    return t;
}

// Text to a decoded path: the two passes of the text rules in one.
void ParseText(const uChar* text, int32 len, PathData* d) {
    d->type = kPathAbsolute;
    d->comps.clear();
    auto addElement = [d](const uChar* s, int32 n) {
        if (n == 1 && s[0] == '.') return;
        if (n == 2 && s[0] == '.' && s[1] == '.') {
            d->comps.emplace_back();
            return;
        }
        if (n > kMaxComponent) n = kMaxComponent;
        d->comps.emplace_back(reinterpret_cast<const char*>(s), size_t(n));
    };
    int32 pos = 0;
    int32 e = 0;
    while (e < len && text[e] != ':' && text[e] != '\\')
        e++;
    if (e > 0) {
        if (e == len || text[e] == '\\') {
            d->type = kPathRelative;
            addElement(text, e);
        } else {
            d->comps.emplace_back(reinterpret_cast<const char*>(text), size_t(e > kMaxComponent ? kMaxComponent : e));
        }
        pos = e;
    } else if (len >= 2 && text[0] == '\\' && text[1] == '\\') {
        d->type = kPathUNC;
        pos = 0;
        while (pos < len && text[pos] == '\\')
            pos++;
        int32 s = pos;
        while (pos < len && text[pos] != ':' && text[pos] != '\\')
            pos++;
        std::string server(reinterpret_cast<const char*>(text + s), size_t(pos - s));
        if (server.size() > 251) server.resize(251);
        while (pos < len && text[pos] == '\\')
            pos++;
        s = pos;
        while (pos < len && text[pos] != ':' && text[pos] != '\\')
            pos++;
        std::string prefix = "\\\\" + server + "\\";
        std::string share(reinterpret_cast<const char*>(text + s), size_t(pos - s));
        size_t room = kMaxComponent - prefix.size();
        if (share.size() > room) share.resize(room);
        d->comps.push_back(prefix + share);
    } else {
        // No volume given: the current directory's drive.
        char cwd[261] = {};
        pl::DWORD n = pl::GetCurrentDirectoryA(sizeof cwd, cwd);
        char drive = n > 0 && n < sizeof cwd ? char(QxToUpper(uChar(cwd[0]))) : 'C';
        d->comps.emplace_back(1, drive);
        pos = 0;
    }
    while (pos < len && text[pos] == ':')
        pos++;
    // Later elements: after backslashes, up to the next one; ":" is a
    // character like any other here.
    while (pos < len) {
        while (pos < len && text[pos] == '\\')
            pos++;
        int32 s = pos;
        while (pos < len && text[pos] != '\\')
            pos++; // MBCharNext steps one byte
        if (pos > s) addElement(text + s, pos - s);
    }
    Normalize(d);
}

// Copies a component into a short string.
void ToPStr(const std::string& c, PStr out) {
    out[0] = uChar(c.size());
    std::memcpy(out + 1, c.data(), c.size());
}

template <class F> MgErr Guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
}

} // namespace

// ---- Internal operations ----

Path PathNewHandle(int32 size) {
    return reinterpret_cast<Path>(DSNewHClr(size));
}

int32 FPathType(Path p) {
    int16 t, c;
    return Header(p, &t, &c) ? int32(t) : int32(kPathNotAPath);
}

int32 FPathCount(Path p) {
    int16 t, c;
    return Header(p, &t, &c) ? c : 0;
}

bool FPathTypeIsValid(int32 type) {
    return type >= 0 && type <= 3;
}

const uChar* FPathFirstComponent(Path p) {
    int16 t, c;
    return Header(p, &t, &c) ? reinterpret_cast<const uChar*>(*p) + kHeader : nullptr;
}

Bool32 FIsAbsPath(Path p) {
    int16 t, c;
    return Header(p, &t, &c) && IsAbsType(t);
}

MgErr FNormalizePath(Path p) {
    return Guarded([&] {
        PathData d;
        if (!PathOrNotAPath(p, &d)) return MgErr(kMgErrArg);
        Normalize(&d);
        return Encode(p, d);
    });
}

MgErr FPathCommonPrefix(Path p, Path q) {
    return Guarded([&] {
        PathData a, b;
        if (!p || !q || !Decode(p, &a) || !Decode(q, &b)) return MgErr(kMgErrArg);
        if (a.type != b.type) {
            return FEmptyPath(p) ? MgErr(kMgErrNone) : MgErr(kMgErrMemFull);
        }
        size_t n = 0;
        while (n < a.comps.size() && n < b.comps.size() && CaseEqual(a.comps[n], b.comps[n]))
            n++;
        a.comps.resize(n);
        return Encode(p, a);
    });
}

MgErr FPathComponent(Path p, int32 index, PStr out) {
    return Guarded([&] {
        PathData d;
        if (!out || !ValidPath(p, &d) || index < 0 || size_t(index) >= d.comps.size()) return MgErr(kMgErrArg);
        ToPStr(d.comps[size_t(index)], out);
        return MgErr(kMgErrNone);
    });
}

MgErr FPathToCStrHandle(Path p, UPtr* var) {
    if (!var) return kMgErrArg;
    *var = AZNewPtr(264);
    if (!*var) return kMgErrMemFull;
    return Guarded([&] {
        PathData d;
        if (p && !PathOrNotAPath(p, &d)) {
            AZDisposePtr(*var);
            *var = nullptr;
            return MgErr(kMgErrArg);
        }
        std::string t = p ? TextOf(d) : std::string();
        if (t.size() > 260) return MgErr(kMgErrMemFull);
        std::memcpy(*var, t.c_str(), t.size() + 1);
        return MgErr(kMgErrNone);
    });
}

int32 FPathDataSize(Path p) {
    int16 t, c;
    int32 size;
    if (!Header(p, &t, &c, &size) || !FPathTypeIsValid(t)) {
        DWarn("bad path");
        return 0;
    }
    return size;
}

int32 FClearPath(Path p) {
    int32 held = 0;
    int16 t, c;
    int32 size;
    if (Header(p, &t, &c, &size)) held = size - kHeader;
    FEmptyPath(p);
    return held;
}

int32 FPathHandleSize(Path p) {
    return p ? DSGetHandleSize(H(p)) : 0;
}

MgErr PathMgrInit() {
    return kMgErrNone;
}

void PathMgrFini() {}

int32 FUnFlattenPathBounded(const uChar* buf, Path* var, int32 size, MgErr* errOut) {
    MgErr err = kMgErrNone;
    int32 used = 0;
    auto fail = [&](MgErr e) {
        if (errOut) *errOut = e;
        return size + 1;
    };
    if (!buf || size < kPathFlatHeader) return fail(kMgErrEOF);
    if (std::memcmp(buf, "PTH0", 4) != 0) return fail(kMgErrCorrupt);
    int32 len = int32(GetBE32(buf + 4));
    if (len < kHeader) {
        if (size - kPathFlatHeader < 4) return fail(kMgErrEOF);
        used = kPathFlatHeader + 4;
        // A null path: fine when the variable holds none.
        if (var && *var) return fail(kMgErrArg);
        if (errOut) *errOut = kMgErrNone;
        return used;
    }
    if (len > size - kPathFlatHeader) return fail(kMgErrEOF);
    used = kPathFlatHeader + len;
    if (!var) {
        if (errOut) *errOut = kMgErrNone;
        return used;
    }
    const uChar* data = buf + kPathFlatHeader;
    int16 type = int16(GetBE16(data)), count = int16(GetBE16(data + 2));
    // The count must agree with the component bytes, exactly.
    if (count < 0) return fail(kMgErrCorrupt);
    int32 at = kHeader;
    for (int32 i = 0; i < count; i++) {
        if (at >= len) return fail(kMgErrCorrupt);
        at += 1 + data[at];
        if (at > len) return fail(kMgErrCorrupt);
    }
    if (at != len) return fail(kMgErrCorrupt);
    if (*var) {
        err = DSSetHandleSize(H(*var), len);
        if (err) return fail(kMgErrMemFull);
    } else {
        *var = PathNewHandle(len);
        if (!*var) return fail(kMgErrMemFull);
    }
    uChar* b = reinterpret_cast<uChar*>(**var);
    Wr16(b, type);
    Wr16(b + 2, count);
    std::memcpy(b + kHeader, data + kHeader, size_t(len - kHeader));
    if (errOut) *errOut = kMgErrNone;
    return used;
}

// The buffer forms. The size, type and count go through the caller's byte
// order; the checks and the copy are FUnFlattenPathBounded's over the form
// rewritten big-endian, so both readers accept exactly the same paths.
int32 FFlattenPathToBuf(Path p, OutputBuf* out, const Endianizer* order) {
    const int32 total = FFlattenPath(p, nullptr);
    if (!out) return total;
    MgErr err = kMgErrNone;
    uChar* dst = out->Reserve(total, &err);
    if (!dst) return total; // a counting buffer, or a failure recorded in out
    FFlattenPath(p, dst);
    if (order) {
        const int32 len = int32(GetBE32(dst + 4));
        order->Write4(&len, dst + 4);
        if (len >= kHeader) {
            const int16 type = int16(GetBE16(dst + 8)), count = int16(GetBE16(dst + 10));
            order->Write2(&type, dst + 8);
            order->Write2(&count, dst + 10);
        }
    }
    return total;
}

MgErr FUnFlattenPathFromBuf(InputBuf* in, Path* var, const Endianizer* order) {
    if (!in) return kMgErrArg;
    MgErr err = kMgErrNone;
    // No count pointer: a short input is the buffer's error, not a short read.
    const uChar* head = in->Read(kPathFlatHeader, &err, nullptr);
    if (!head) return err ? err : kMgErrEOF;
    if (std::memcmp(head, "PTH0", 4) != 0) return kMgErrCorrupt;
    int32 len = 0;
    if (order)
        order->Read4(head + 4, &len);
    else
        len = int32(GetBE32(head + 4));
    if (len > 0x7FFFFFFF - kPathFlatHeader) return kMgErrCorrupt;
    if (len < kHeader) {
        if (!in->Read(4, &err, nullptr)) return err ? err : kMgErrEOF;
        return var && *var ? kMgErrArg : kMgErrNone;
    }
    // A length beyond what the input holds is refused before the buffer is
    // asked for it (a file buffer would grow to the length first).
    const int32 size = in->GetSize();
    if (size >= 0 && int64(len) > int64(size) - in->Tell()) return kMgErrCorrupt;
    const uChar* data = in->Read(len, &err, nullptr);
    if (!data) return err ? err : kMgErrEOF;
    if (!var) return kMgErrNone;
    UPtr flat = DSNewPtr(kPathFlatHeader + len);
    if (!flat) return kMgErrMemFull;
    std::memcpy(flat, "PTH0", 4);
    PutBE32(flat + 4, uInt32(len));
    int16 type = 0, count = 0;
    if (order) {
        order->Read2(data, &type);
        order->Read2(data + 2, &count);
    } else {
        type = int16(GetBE16(data));
        count = int16(GetBE16(data + 2));
    }
    PutBE16(flat + 8, uInt16(type));
    PutBE16(flat + 10, uInt16(count));
    std::memcpy(flat + 12, data + kHeader, size_t(len - kHeader));
    FUnFlattenPathBounded(flat, var, kPathFlatHeader + len, &err);
    DSDisposePtr(flat);
    return err;
}

// ---- Exported operations ----

extern "C" {

Path FEmptyPath(Path p) {
    if (!p) {
        p = PathNewHandle(kHeader);
        return p; // zero-filled: type 0, count 0
    }
    if (DSSetHandleSize(H(p), kHeader) != kMgErrNone) return nullptr;
    Wr16(reinterpret_cast<uChar*>(*p), kPathAbsolute);
    Wr16(reinterpret_cast<uChar*>(*p) + 2, 0);
    return p;
}

Path FNotAPath(Path p) {
    p = FEmptyPath(p);
    if (p) Wr16(reinterpret_cast<uChar*>(*p), kPathNotAPath);
    return p;
}

Bool32 FIsAPath(Path p) {
    int16 t, c;
    return Header(p, &t, &c) && IsPathType(t);
}

Bool32 FIsAPathOrNotAPath(Path p) {
    int16 t, c;
    return Header(p, &t, &c) && FPathTypeIsValid(t);
}

Bool32 FIsAPathOfType(Path p, int32 type) {
    int16 t, c;
    return Header(p, &t, &c) && IsPathType(t) && t == type;
}

Bool32 FIsEmptyPath(Path p) {
    int16 t, c;
    return Header(p, &t, &c) && IsPathType(t) && c == 0;
}

MgErr FDestroyPath(Path* var) {
    if (!var) {
        DWarnInternal("This is a noop.");
        return kMgErrNone;
    }
    if (!*var) return kMgErrNone;
    MgErr err = DSDisposeHandle(H(*var));
    *var = nullptr;
    return err;
}

MgErr FDisposePath(Path p) {
    DWarnInternal("FDisposePath is deprecated within QX code; use FDestroyPath instead.");
    if (p) DSDisposeHandle(H(p));
    return kMgErrNone;
}

MgErr FSetPathType(Path p, int32 type) {
    int16 t, c;
    if (!Header(p, &t, &c) || !IsPathType(t) || !IsPathType(type)) return kMgErrArg;
    Wr16(reinterpret_cast<uChar*>(*p), int16(type));
    return kMgErrNone;
}

MgErr FGetPathType(Path p, int32* type) {
    int16 t, c;
    if (!Header(p, &t, &c) || !FPathTypeIsValid(t)) {
        if (type) *type = kPathNotAPath;
        return kMgErrArg;
    }
    if (type) *type = t;
    return kMgErrNone;
}

int32 FDepth(Path p) {
    int16 t, c;
    return Header(p, &t, &c) && IsPathType(t) ? c : -1;
}

MgErr FPathToPath(Path* var) {
    if (!var || !FIsAPathOrNotAPath(*var)) return kMgErrArg;
    UHandle copy = H(*var);
    if (MgErr err = DSHandToHand(&copy)) return err;
    *var = reinterpret_cast<Path>(copy);
    return kMgErrNone;
}

MgErr FPathCpy(Path dst, Path src) {
    if (!dst || !FIsAPathOrNotAPath(src)) return kMgErrArg;
    if (dst == src) return kMgErrNone;
    // The block as it is: its bytes are what decoding and encoding it
    // would write (invariant 1), and copying them takes no component apart.
    int16 type, count;
    int32 size = 0;
    if (!Header(src, &type, &count, &size)) return kMgErrArg;
    if (MgErr err = DSSetHandleSize(H(dst), size)) return err;
    std::memcpy(*dst, *src, size_t(size));
    return kMgErrNone;
}

MgErr FAppendName(Path p, ConstPStr name) {
    return Guarded([&] {
        PathData d;
        if (!name || !ValidPath(p, &d)) return MgErr(kMgErrArg);
        if (name[0] == 0 && IsAbsType(d.type)) return MgErr(kMgErrArg);
        d.comps.emplace_back(reinterpret_cast<const char*>(name + 1), name[0]);
        return Encode(p, d);
    });
}

MgErr FDirName(Path p, Path out) {
    int16 type, count;
    if (!out || !Header(p, &type, &count) || !IsPathType(type) || count == 0) return kMgErrArg;
    if (type == kPathUNC && count == 1) return kMgErrArg;
    // The block up to its last component, one component fewer.
    const uChar* b = reinterpret_cast<const uChar*>(*p);
    int32 last = kHeader;
    for (int32 i = 0; i + 1 < count; i++)
        last += 1 + b[last];
    if (out != p) {
        if (DSSetHandleSize(H(out), last) != kMgErrNone) return kMgErrMemFull;
        std::memcpy(*out, *p, size_t(last));
    } else if (DSSetHandleSize(H(out), last) != kMgErrNone) {
        return kMgErrMemFull;
    }
    Wr16(reinterpret_cast<uChar*>(*out) + 2, int16(count - 1));
    return kMgErrNone;
}

MgErr FName(Path p, UHandle name) {
    return Guarded([&] {
        PathData d;
        if (!name || !ValidPath(p, &d) || d.comps.empty()) return MgErr(kMgErrArg);
        const std::string& last = d.comps.back();
        if (MgErr err = AZSetHandleSize(name, int32(last.size()) + 1)) return err;
        ToPStr(last, *name);
        return MgErr(kMgErrNone);
    });
}

MgErr FNamePtr(Path p, PStr buf) {
    return Guarded([&] {
        PathData d;
        if (!buf) return MgErr(kMgErrArg);
        if (!ValidPath(p, &d) || d.comps.empty()) {
            buf[0] = 0;
            return MgErr(kMgErrArg);
        }
        ToPStr(d.comps.back(), buf);
        return MgErr(kMgErrNone);
    });
}

MgErr FVolName(Path p, Path out) {
    return Guarded([&] {
        PathData d;
        if (!out || !ValidPath(p, &d) || !IsAbsType(d.type) || d.comps.empty()) return MgErr(kMgErrArg);
        d.comps.resize(1);
        return Encode(out, d);
    });
}

MgErr FAddPath(Path base, Path rel, Path out) {
    return Guarded([&] {
        PathData b, r;
        if (!out || !ValidPath(base, &b) || !ValidPath(rel, &r)) return MgErr(kMgErrArg);
        bool joinRel = r.type == kPathRelative;
        bool ontoEmpty = b.type == kPathAbsolute && b.comps.empty() && IsAbsType(r.type);
        if (!joinRel && !ontoEmpty) return MgErr(kMgErrArg);
        b.comps.insert(b.comps.end(), r.comps.begin(), r.comps.end());
        Normalize(&b);
        return Encode(out, b);
    });
}

MgErr FRelPath(Path from, Path to, Path out) {
    return Guarded([&] {
        PathData f, t;
        if (!out || !ValidPath(from, &f) || !ValidPath(to, &t) || !IsAbsType(f.type) || !IsAbsType(t.type))
            return MgErr(kMgErrArg);
        size_t k = 0;
        while (k < f.comps.size() && k < t.comps.size() && CaseEqual(f.comps[k], t.comps[k]))
            k++;
        PathData r;
        r.type = kPathRelative;
        r.comps.assign(f.comps.size() - k, std::string());
        r.comps.insert(r.comps.end(), t.comps.begin() + long(k), t.comps.end());
        return Encode(out, r);
    });
}

Path FMakePath(Path p, int32 type, ...) {
    if ((p && !FIsAPathOrNotAPath(p)) || !FPathTypeIsValid(type)) return nullptr;
    try {
        PathData d;
        d.type = int16(type);
        va_list args;
        va_start(args, type);
        for (int32 i = 0; i < 32767; i++) {
            ConstPStr name = va_arg(args, ConstPStr);
            if (!name) break;
            d.comps.emplace_back(reinterpret_cast<const char*>(name + 1), name[0]);
        }
        va_end(args);
        if (type == kPathAbsolute && !d.comps.empty() && d.comps[0].empty()) {
            if (p) DSDisposeHandle(H(p));
            return nullptr;
        }
        if (EncodeVar(&p, d) != kMgErrNone) return nullptr;
        return p;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int32 FPathCmp(Path a, Path b) {
    if (!a && !b) return 0;
    if (!a || !b) return -1;
    // Component by component in the blocks themselves.
    int16 ta, ca, tb, cb;
    if (!Header(a, &ta, &ca) || !Header(b, &tb, &cb) || ta != tb) return -1;
    const uChar* x = reinterpret_cast<const uChar*>(*a);
    const uChar* y = reinterpret_cast<const uChar*>(*b);
    const int32 n = std::min(ca, cb);
    int32 ax = kHeader, ay = kHeader;
    for (int32 i = 0; i < n; i++) {
        const int32 lx = x[ax], ly = y[ay];
        if (lx != ly) return i + 1;
        for (int32 k = 1; k <= lx; k++)
            if (QxToUpper(x[ax + k]) != QxToUpper(y[ay + k])) return i + 1;
        ax += 1 + lx;
        ay += 1 + ly;
    }
    return ca == cb ? 0 : n + 1;
}

int32 FPathCmpLexical(Path a, Path b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    try {
        PathData x, y;
        bool okx = Decode(a, &x), oky = Decode(b, &y);
        if (!okx || !oky) return okx ? 1 : (oky ? -1 : 0);
        auto kind = [](int16 t) { return t == kPathUNC ? 0 : t; };
        if (kind(x.type) != kind(y.type)) return kind(x.type) < kind(y.type) ? -1 : 1;
        if (x.type == kPathNotAPath) return 0;
        size_t n = std::min(x.comps.size(), y.comps.size());
        for (size_t i = 0; i < n; i++)
            if (int32 c = CaseCmp(x.comps[i], y.comps[i])) return c;
        return int32(x.comps.size()) - int32(y.comps.size());
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

MgErr FTextToPath(const uChar* text, int32 len, Path* var) {
    if (!var) return kMgErrArg;
    if (!text || len <= 0) {
        Path p = FEmptyPath(*var);
        if (!p) return kMgErrMemFull;
        *var = p;
        return kMgErrNone;
    }
    return Guarded([&] {
        PathData d;
        ParseText(text, len, &d);
        return EncodeVar(var, d);
    });
}

MgErr FStringToPath(LStrHandle text, Path* var) {
    if (!text || !*text) return FTextToPath(nullptr, 0, var);
    return FTextToPath((*text)->str, (*text)->cnt, var);
}

MgErr FPathToText(Path p, LStrPtr text) {
    if (!text) return kMgErrArg;
    return Guarded([&] {
        PathData d;
        if (p && !PathOrNotAPath(p, &d)) return MgErr(kMgErrArg);
        std::string t = p ? TextOf(d) : std::string();
        if (text->cnt < 0) {
            text->cnt = int32(t.size());
            return MgErr(kMgErrNone);
        }
        std::memcpy(text->str, t.data(), t.size());
        text->cnt = int32(t.size());
        return MgErr(kMgErrNone);
    });
}

namespace {

MgErr PathToLStr(Path p, LStrHandle* var, bool az) {
    if (!var) return kMgErrArg;
    return Guarded([&] {
        PathData d;
        if (p && !PathOrNotAPath(p, &d)) return MgErr(kMgErrArg);
        std::string t = p ? TextOf(d) : std::string();
        int32 size = int32(sizeof(int32) + t.size());
        UHandle h = reinterpret_cast<UHandle>(*var);
        if (h) {
            if (MgErr err = az ? AZSetHandleSize(h, size) : DSSetHandleSize(h, size)) return err;
        } else {
            h = az ? AZNewHandle(size) : DSNewHandle(size);
            if (!h) return MgErr(kMgErrMemFull);
            *var = reinterpret_cast<LStrHandle>(h);
        }
        (**var)->cnt = int32(t.size());
        std::memcpy((**var)->str, t.data(), t.size());
        return MgErr(kMgErrNone);
    });
}

} // namespace

MgErr FPathToDSString(Path p, LStrHandle* var) {
    return PathToLStr(p, var, false);
}

MgErr FPathToFileSystemDSString(Path p, LStrHandle* var) {
    return PathToLStr(p, var, false);
}

MgErr FPathToAZString(Path p, LStrHandle* var) {
    return PathToLStr(p, var, true);
}

UHandle PathToCString(Path p) {
    try {
        PathData d;
        if (p && !PathOrNotAPath(p, &d)) return nullptr;
        std::string t = p ? TextOf(d) : std::string();
        UHandle h = AZNewHandle(int32(t.size()) + 1);
        if (h) std::memcpy(*h, t.c_str(), t.size() + 1);
        return h;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int32 FFlattenPath(Path p, uChar* buf) {
    int16 t = 0, c = 0;
    int32 len = 0;
    if (p && !Header(p, &t, &c, &len)) len = 0; // an unreadable block flattens as a null path
    int32 total = kPathFlatHeader + (len < kHeader ? 4 : len);
    if (!buf) return total;
    std::memcpy(buf, "PTH0", 4);
    PutBE32(buf + 4, uInt32(len));
    if (len < kHeader) {
        std::memset(buf + 8, 0, 4);
        return total;
    }
    buf[8] = uChar(uInt16(t) >> 8);
    buf[9] = uChar(t);
    buf[10] = uChar(uInt16(c) >> 8);
    buf[11] = uChar(c);
    std::memcpy(buf + 12, reinterpret_cast<const uChar*>(*p) + kHeader, size_t(len - kHeader));
    return total;
}

int32 FUnFlattenPath(const uChar* buf, Path* var) {
    constexpr int32 kUnlimited = 0x7FFFFFFF - 1;
    int32 used = FUnFlattenPathBounded(buf, var, kUnlimited);
    return used > kUnlimited ? 0 : used;
}

void FGetFileExtension(ConstCStr name, CStr ext) {
    if (!ext) return;
    ext[0] = 0;
    if (!name) return;
    const char* dot = std::strrchr(name, '.');
    if (dot && dot > name) std::strcpy(ext, dot);
}

MgErr FPathToURL(Path, LStrHandle*) {
    return kMgErrNotFound;
}

} // extern "C"
