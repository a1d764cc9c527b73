// Preference file access: CfgRead, CfgWrite and CfgRemove over the profile
// functions, one kind of value at a time.
//
// Owns nothing but the formatting and parsing of the thirteen kinds: the
// file itself is the INI library's shared copy (reached through
// GetPrivateProfileStringA and WritePrivateProfileStringA), numbers go
// through the engine's number text routines (so the engine's decimal point
// applies both ways, never the C locale's), paths through the path manager,
// handles through the memory manager.
//
// Locking: none of its own. Every read uses buffers of its own call, so the
// threads that read settings concurrently (select and countdown threads,
// start-up) never share one; the INI library locks the file.
#include "mgsource/settings/config.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/profile.h"
#include "mgsource/text/numtext.h"
#include "mgsource/text/numtypes.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/text/support.h"
#include "mgsource/text/support2.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

// First read size; the INI library keeps values to 255 characters, as it
// writes them and as it reads them, so the growing read below is only a
// safeguard.
constexpr uInt32 kRawBufSize = 300;
constexpr uInt32 kRawGrowStep = 1024;
// Bound of the growing read (a value can never be this long).
constexpr uInt32 kRawMaxSize = 1u << 20;

constexpr int32 kMaxPStrLen = 255;

std::string KeyText(ConstPStr key) {
    char buf[256];
    PToCStr(key, buf);
    return buf;
}

std::string PStrText(ConstPStr p) {
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

bool SameIgnoringCase(const std::string& text, const char* word) {
    const size_t n = std::strlen(word);
    return text.size() == n && StrNCaseEqual(text.c_str(), word, int32(n));
}

// ---- Parsers (each returns 21 for text that does not fit) ----

MgErr ParseColor(const std::string& text, uInt32* out) {
    if (text.size() >= 11 && StrNCaseEqual(text.c_str(), "transparent", 11)) {
        *out = kCfgColorTransparent;
        return kMgErrNone;
    }
    uInt32 v = 0;
    if (!NumScanInteger(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), kNumU32, kNotationHex, &v))
        return kMgErrCfgValue;
    *out = v;
    return kMgErrNone;
}

// A decimal number with at least one digit (optional blanks and sign first).
bool ScanLong(const char* p, const char** end, long* v) {
    char* e = nullptr;
    *v = std::strtol(p, &e, 10);
    if (e == p) return false;
    *end = e;
    return true;
}

MgErr ParseRect(const std::string& text, Rect* out) {
    const char* p = text.c_str();
    const char* const end = p + text.size();
    long v[4];
    for (int i = 0; i < 4; ++i) {
        if (!ScanLong(p, &p, &v[i])) return kMgErrCfgValue;
        if (i < 3) {
            if (p >= end) return kMgErrCfgValue;
            ++p; // exactly one separator, whatever it is
        }
    }
    out->top = int16(v[0]);
    out->left = int16(v[1]);
    out->bottom = int16(v[2]);
    out->right = int16(v[3]);
    return kMgErrNone;
}

MgErr ParseBool(const std::string& text, int32* out) {
    if (SameIgnoringCase(text, "true") || SameIgnoringCase(text, "yes") || SameIgnoringCase(text, "on")) {
        *out = 1;
        return kMgErrNone;
    }
    if (SameIgnoringCase(text, "false") || SameIgnoringCase(text, "no") || SameIgnoringCase(text, "off")) {
        *out = 0;
        return kMgErrNone;
    }
    return kMgErrCfgValue;
}

MgErr ParseInt32(const std::string& text, int32* out) {
    int32 v = 0;
    if (!TextToNum(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), kNumI32, &v, 0))
        return kMgErrCfgValue;
    *out = v;
    return kMgErrNone;
}

MgErr ParseFloat(const std::string& text, float32* out) {
    float32 v = 0;
    if (!TextToNum(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), kNumSGL, &v, 0))
        return kMgErrCfgValue;
    *out = v;
    return kMgErrNone;
}

MgErr ParsePStrHandle(const std::string& text, UHandle* var) {
    if (int32(text.size()) > kMaxPStrLen) return kMgErrCfgValue;
    const int32 size = int32(text.size()) + 1;
    if (*var) {
        if (AZSetHandleSize(*var, size) != kMgErrNone) return kMgErrCfgStorage;
    } else if (!(*var = AZNewHandle(size))) {
        return kMgErrCfgStorage;
    }
    (**var)[0] = uChar(text.size());
    std::memcpy(**var + 1, text.data(), text.size());
    return kMgErrNone;
}

MgErr ParsePStrBuf(const std::string& text, uChar* buf) {
    if (int32(text.size()) > kMaxPStrLen) return kMgErrCfgValue;
    buf[0] = uChar(text.size());
    std::memcpy(buf + 1, text.data(), text.size());
    return kMgErrNone;
}

MgErr ParseLStr(const std::string& text, LStrHandle* var) {
    const int32 size = int32(text.size()) + 4;
    UHandle h = reinterpret_cast<UHandle>(*var);
    if (h) {
        if (DSSetHandleSize(h, size) != kMgErrNone) return kMgErrCfgStorage;
    } else if (!(h = DSNewHandle(size))) {
        return kMgErrCfgStorage;
    }
    *var = reinterpret_cast<LStrHandle>(h);
    (**var)->cnt = int32(text.size());
    std::memcpy((**var)->str, text.data(), text.size());
    return kMgErrNone;
}

MgErr PathError(MgErr err) {
    return err == kMgErrMemFull ? kMgErrCfgStorage : kMgErrCfgValue;
}

MgErr ParsePath(const std::string& text, Path* var) {
    MgErr err = FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), var);
    return err ? PathError(err) : kMgErrNone;
}

// The list variable's handle, made (empty) when the variable holds none.
MgErr EnsureObjList(ObjListHandle* var) {
    if (*var) return kMgErrNone;
    *var = reinterpret_cast<ObjListHandle>(AZNewHClr(16));
    return *var ? MgErr(kMgErrNone) : MgErr(kMgErrCfgStorage);
}

void EmptyPathList(ObjListHandle h) {
    while ((*h)->count > 0) {
        Path p = static_cast<Path>(HObjListDelete(h, (*h)->count - 1));
        if (p) FDestroyPath(&p);
    }
}

void EmptyIntList(ObjListHandle h) {
    while ((*h)->count > 0)
        HObjListDelete(h, (*h)->count - 1);
}

MgErr ParsePathList(const std::string& text, ObjListHandle* var) {
    if (MgErr err = EnsureObjList(var)) return err;
    ObjListHandle h = *var;
    EmptyPathList(h);
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && (text[pos] == ';' || text[pos] == ' '))
            ++pos;
        if (pos >= text.size()) return kMgErrNone;
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        Path p = nullptr;
        MgErr err = FTextToPath(reinterpret_cast<const uChar*>(text.data() + pos), int32(end - pos), &p);
        if (err) {
            if (p) FDestroyPath(&p);
            return PathError(err);
        }
        if (HObjListInsert(h, p, (*h)->count) != kMgErrNone) {
            FDestroyPath(&p);
            return kMgErrCfgStorage;
        }
        pos = end;
    }
}

MgErr ParseIntList(const std::string& text, ObjListHandle* var) {
    if (MgErr err = EnsureObjList(var)) return err;
    ObjListHandle h = *var;
    EmptyIntList(h);
    const char* p = text.c_str();
    const char* const end = p + text.size();
    for (;;) {
        while (p < end && (*p == ';' || *p == ' '))
            ++p;
        if (p >= end) return kMgErrNone;
        long v;
        if (!ScanLong(p, &p, &v)) return kMgErrCfgValue;
        if (HObjListInsert(h, reinterpret_cast<void*>(intptr_t(int32(v))), (*h)->count) != kMgErrNone)
            return kMgErrCfgStorage;
    }
}

MgErr ParseStrList(const std::string& text, CPStrHandle* var) {
    // Checked whole before the handle changes: a bad item leaves it alone.
    std::vector<std::string> items;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        if (end - pos > size_t(kMaxPStrLen)) return kMgErrCfgValue;
        items.emplace_back(text, pos, end - pos);
        if (end == text.size()) break;
        pos = end + 1;
    }
    const int32 size = int32(text.size()) + 5;
    UHandle h = reinterpret_cast<UHandle>(*var);
    if (h) {
        if (AZSetHandleSize(h, size) != kMgErrNone) return kMgErrCfgStorage;
    } else if (!(h = AZNewHandle(size))) {
        return kMgErrCfgStorage;
    }
    *var = reinterpret_cast<CPStrHandle>(h);
    (**var)->cnt = int32(items.size());
    uChar* out = (**var)->str;
    for (const std::string& item : items) {
        *out++ = uChar(item.size());
        std::memcpy(out, item.data(), item.size());
        out += item.size();
    }
    return kMgErrNone;
}

// '"name" size styles': the font number from the display's font lookup,
// which on this target (no display) is 0 for every name.
MgErr ParseFont(const std::string& text, int32* out) {
    size_t open = text.find('"');
    if (open == std::string::npos) return kMgErrCfgValue;
    size_t close = text.find('"', open + 1);
    if (close == std::string::npos || close - open - 1 > size_t(kMaxPStrLen)) return kMgErrCfgValue;
    size_t pos = close + 1;
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    size_t sizeEnd = text.find(' ', pos);
    if (sizeEnd == std::string::npos) sizeEnd = text.size();
    uInt16 size = 0;
    if (!NumScanInteger(reinterpret_cast<const uChar*>(text.data() + pos), int32(sizeEnd - pos), kNumU16, 0, &size))
        return kMgErrCfgValue;
    // The style letters (B, I, O, S, U) would go to the lookup with the name
    // and size; with no fonts here they change nothing.
    *out = 0;
    return kMgErrNone;
}

// ---- Formatters ----

std::string FormatDecimal(int32 v) {
    char buf[12];
    return std::string(buf, size_t(Int32ToDecText(v, buf)));
}

std::string FormatColor(uInt32 v) {
    if (v == kCfgColorTransparent) return "transparent";
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4)
        s[size_t(i)] = kDigits[v & 0xF];
    return s;
}

std::string FormatFloat(float32 v) {
    // The engine's printf, so the decimal point is the one the reader uses.
    char buf[400];
    int32 n = SNPrintf(buf, int32(sizeof buf), "%f", double(v));
    return std::string(buf, size_t(n > 0 ? n : 0));
}

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

MgErr FormatPath(Path p, std::string* out) {
    LStrHandle text = nullptr;
    MgErr err = FPathToAZString(p, &text);
    if (err == kMgErrNone && text) out->assign(reinterpret_cast<const char*>((*text)->str), size_t((*text)->cnt));
    if (text) AZDisposeHandle(reinterpret_cast<UHandle>(text));
    return err;
}

MgErr FormatValue(int32 kind, const void* value, std::string* out) {
    switch (kind) {
    case kCfgColor:
        *out = FormatColor(*static_cast<const uInt32*>(value));
        return kMgErrNone;
    case kCfgRect: {
        const Rect* r = static_cast<const Rect*>(value);
        *out = FormatDecimal(r->top) + "," + FormatDecimal(r->left) + "," + FormatDecimal(r->bottom) + "," +
               FormatDecimal(r->right);
        return kMgErrNone;
    }
    case kCfgPStr: {
        UHandle h = *static_cast<const UHandle*>(value);
        *out = Quoted(h && *h ? PStrText(*h) : std::string());
        return kMgErrNone;
    }
    case kCfgPStrBuf:
        *out = Quoted(PStrText(static_cast<const uChar*>(value)));
        return kMgErrNone;
    case kCfgLStr: {
        LStrHandle h = *static_cast<const LStrHandle*>(value);
        const int32 n = LStrLenH(h);
        *out = Quoted(n > 0 ? std::string(reinterpret_cast<const char*>((*h)->str), size_t(n)) : std::string());
        return kMgErrNone;
    }
    case kCfgBool:
        *out = *static_cast<const int32*>(value) ? "True" : "False";
        return kMgErrNone;
    case kCfgInt32:
        *out = FormatDecimal(*static_cast<const int32*>(value));
        return kMgErrNone;
    case kCfgFloat:
        *out = FormatFloat(*static_cast<const float32*>(value));
        return kMgErrNone;
    case kCfgPath:
        return FormatPath(*static_cast<const Path*>(value), out);
    case kCfgPathList: {
        ObjListHandle h = *static_cast<const ObjListHandle*>(value);
        std::string joined;
        const int32 count = h && *h ? (*h)->count : 0;
        for (int32 i = 0; i < count; ++i) {
            std::string one;
            if (MgErr err = FormatPath(static_cast<Path>((*h)->objs[i]), &one)) return err;
            if (i) joined += ';';
            joined += one;
        }
        *out = Quoted(joined);
        return kMgErrNone;
    }
    case kCfgIntList: {
        ObjListHandle h = *static_cast<const ObjListHandle*>(value);
        std::string joined;
        const int32 count = h && *h ? (*h)->count : 0;
        for (int32 i = 0; i < count; ++i) {
            if (i) joined += ';';
            joined += FormatDecimal(int32(reinterpret_cast<intptr_t>((*h)->objs[i])));
        }
        *out = joined;
        return kMgErrNone;
    }
    case kCfgStrList: {
        CPStrHandle h = *static_cast<const CPStrHandle*>(value);
        std::string joined;
        if (h && *h) {
            // Walk only the bytes the handle holds.
            const int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(h));
            const int32 count = size >= 4 ? (*h)->cnt : 0;
            int32 off = 4;
            for (int32 i = 0; i < count && off < size; ++i) {
                const uChar* p = reinterpret_cast<const uChar*>(*h) + off;
                if (off + 1 + p[0] > size) break;
                if (i) joined += ';';
                joined += PStrText(p);
                off += 1 + p[0];
            }
        }
        *out = Quoted(joined);
        return kMgErrNone;
    }
    case kCfgFont:
        // No font descriptions on this target: every font is the default one,
        // written with an empty name, size 0 and no styles.
        *out = "\"\" 0";
        return kMgErrNone;
    default:
        return kMgErrCfgKind;
    }
}

MgErr CfgWriteText(ConstPStr key, const char* text) {
    const std::string k = KeyText(key);
    if (WritePrivateProfileStringA(kCfgPrefSection, k.c_str(), text, kCfgPrefFilePath)) return kMgErrNone;
    return pl::GetLastError() == pl::ERROR_ACCESS_DENIED ? kMgErrNoPerm : kMgErrIO;
}

// Runs a body that may allocate; an exhausted heap is reported as the kind
// of error the caller expects.
template <typename F> MgErr Guarded(MgErr onMemory, F body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return onMemory;
    } catch (...) {
        return kMgErrGeneric;
    }
}

// PStr keys from C strings (longer keys are cut at 255 characters).
struct KeyPStr {
    explicit KeyPStr(ConstCStr key) { CToPStr(key, mBuf); }
    uChar mBuf[256];
};

} // namespace

// ---- Reading ----

MgErr CfgReadRaw(ConstPStr key, std::string* text) {
    if (!key || !text) return kMgErrArg;
    return Guarded(kMgErrCfgStorage, [&]() -> MgErr {
        const std::string k = KeyText(key);
        // Reading never creates the file.
        if (pl::GetFileAttributesA(kCfgPrefFilePath) == pl::INVALID_FILE_ATTRIBUTES) return kMgErrCfgNotFound;
        std::vector<char> buf(kRawBufSize);
        uInt32 n =
            GetPrivateProfileStringA(kCfgPrefSection, k.c_str(), "", buf.data(), uInt32(buf.size()), kCfgPrefFilePath);
        // A text that filled the buffer may have been cut: read again with
        // more room until it fits.
        while (n + 1 >= buf.size() && buf.size() < kRawMaxSize) {
            buf.resize(buf.size() < kRawGrowStep ? kRawGrowStep : buf.size() + kRawGrowStep);
            n = GetPrivateProfileStringA(kCfgPrefSection, k.c_str(), "", buf.data(), uInt32(buf.size()),
                                         kCfgPrefFilePath);
        }
        if (n == 0) return kMgErrCfgNotFound;
        text->assign(buf.data(), n);
        if (text->size() >= 2) {
            const char first = text->front();
            if ((first == '"' || first == '\'') && text->back() == first) *text = text->substr(1, text->size() - 2);
        }
        return kMgErrNone;
    });
}

MgErr CfgRead(int32 kind, ConstPStr key, void* value) {
    if (kind < 0 || kind >= kCfgKindCount) return kMgErrCfgKind;
    if (!key || !value) return kMgErrArg;
    return Guarded(kMgErrCfgStorage, [&]() -> MgErr {
        std::string text;
        if (MgErr err = CfgReadRaw(key, &text)) return err;
        switch (kind) {
        case kCfgColor:
            return ParseColor(text, static_cast<uInt32*>(value));
        case kCfgRect:
            return ParseRect(text, static_cast<Rect*>(value));
        case kCfgPStr:
            return ParsePStrHandle(text, static_cast<UHandle*>(value));
        case kCfgBool:
            return ParseBool(text, static_cast<int32*>(value));
        case kCfgInt32:
            return ParseInt32(text, static_cast<int32*>(value));
        case kCfgPath:
            return ParsePath(text, static_cast<Path*>(value));
        case kCfgPathList:
            return ParsePathList(text, static_cast<ObjListHandle*>(value));
        case kCfgFont:
            return ParseFont(text, static_cast<int32*>(value));
        case kCfgStrList:
            return ParseStrList(text, static_cast<CPStrHandle*>(value));
        case kCfgFloat:
            return ParseFloat(text, static_cast<float32*>(value));
        case kCfgIntList:
            return ParseIntList(text, static_cast<ObjListHandle*>(value));
        case kCfgLStr:
            return ParseLStr(text, static_cast<LStrHandle*>(value));
        case kCfgPStrBuf:
            return ParsePStrBuf(text, static_cast<uChar*>(value));
        }
        return kMgErrCfgKind;
    });
}

MgErr CfgRead(int32 kind, ConstCStr key, void* value) {
    if (!key) return kMgErrArg;
    KeyPStr k(key);
    return CfgRead(kind, k.mBuf, value);
}

bool CfgReadBool(ConstCStr key, bool dflt) {
    int32 v = 0;
    return CfgRead(kCfgBool, key, &v) == kMgErrNone ? v != 0 : dflt;
}

int32 CfgReadInt(ConstCStr key, int32 dflt) {
    int32 v = 0;
    return CfgRead(kCfgInt32, key, &v) == kMgErrNone ? v : dflt;
}

// ---- Writing ----

MgErr CfgWrite(int32 kind, ConstPStr key, const void* value) {
    if (kind < 0 || kind >= kCfgKindCount) return kMgErrCfgKind;
    if (!key || !value) return kMgErrArg;
    return Guarded(kMgErrMemFull, [&]() -> MgErr {
        std::string text;
        if (MgErr err = FormatValue(kind, value, &text)) return err;
        return CfgWriteText(key, text.c_str());
    });
}

MgErr CfgRemove(ConstPStr key) {
    if (!key) return kMgErrArg;
    return Guarded(kMgErrMemFull, [&]() -> MgErr { return CfgWriteText(key, nullptr); });
}

MgErr CfgWriteSetting(int32 kind, ConstPStr key, const void* value, const void* dflt) {
    if (kind < 0 || kind >= kCfgKindCount) return kMgErrCfgKind;
    if (!key || !value) return kMgErrArg;
    if (!dflt) return CfgWrite(kind, key, value);
    return Guarded(kMgErrMemFull, [&]() -> MgErr {
        // Equal means written the same: the text is what the file would hold.
        std::string text, dfltText;
        if (MgErr err = FormatValue(kind, value, &text)) return err;
        if (FormatValue(kind, dflt, &dfltText) == kMgErrNone && text == dfltText) return CfgRemove(key);
        return CfgWriteText(key, text.c_str());
    });
}

MgErr CfgWrite(int32 kind, ConstCStr key, const void* value) {
    if (!key) return kMgErrArg;
    KeyPStr k(key);
    return CfgWrite(kind, k.mBuf, value);
}

MgErr CfgRemove(ConstCStr key) {
    if (!key) return kMgErrArg;
    KeyPStr k(key);
    return CfgRemove(k.mBuf);
}

MgErr CfgWriteSetting(int32 kind, ConstCStr key, const void* value, const void* dflt) {
    if (!key) return kMgErrArg;
    KeyPStr k(key);
    return CfgWriteSetting(kind, k.mBuf, value, dflt);
}

// ---- The file and section ----

MgErr CfgGetPrefFilePath(Path* out) {
    if (!out) return kMgErrArg;
    return FTextToPath(reinterpret_cast<const uChar*>(kCfgPrefFilePath), int32(sizeof kCfgPrefFilePath - 1), out);
}

MgErr CfgGetPrefSection(LStrHandle* out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    return LStrFromPtr(out, int32(sizeof kCfgPrefSection - 1), kCfgPrefSection);
}

MgErr CfgInit() {
    DPrintf("Preference file = %s", kCfgPrefFilePath);
    return kMgErrNone;
}

void CfgFini() {}
