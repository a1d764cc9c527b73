// Error texts. Owns the two error-text tables (the main table with its load
// state, and the second table that holds "quorvex.err" alone when the main
// table is already complete), the language choice and the Japanese
// replacement table.
//
// Calls the special folders (FGetAppDir, FGetSpecialDir, the preference of
// configuration token 401), the path manager, the file manager (FListDir,
// FMOpen/FMRead, FCopy, FRemove) and the unflattener of int32 values for
// lists received from the host.
//
// Locking: every access to the tables and their states, loading and the
// copy of a found text included, runs under the error-text lock that
// application start-up creates (AppErrorTextLock); while it does not exist,
// access proceeds unlocked. Files are read on the calling thread with the
// lock held, so one thread loads while others wait.
//
// Invariants:
//   1. A file is read whole and split at line feeds: a tag is recognised at
//      the start of a line only, never in the middle of a long line.
//   2. A list from the host is checked entirely before anything is stored:
//      a count or text that runs past the data stores nothing (74).
//   3. Only an out-of-memory load (result 2) discards a table, so that the
//      next request tries again.

#include "qxsource/base/qxerrors.h"

#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "qxsource/base/path.h"
#include "qxsource/base/pref.h"

namespace {

constexpr char kSeparator[] = "---\n";
constexpr char kMainFileName[] = "quorvex.err";
constexpr char kProlog[] = "<?XML Version=\"1.0\""; // all but the closing bracket
constexpr char kDocOpen[] = "<kqdocument>";
constexpr char kDocClose[] = "</kqdocument>";
constexpr char kErrOpen[] = "<kqerror code=\"";
constexpr char kErrClose[] = "</kqerror>";
constexpr char kCommentOpen[] = "<kqcomment>";
constexpr char kCommentClose[] = "</kqcomment>";
constexpr int32 kOldErrsMaxName = 255;

// Load states of the main table.
enum : int32 { kStateNone = 0, kStateMainFile = 1, kStateComplete = 2 };

ErrorTextTable gMain;
int32 gMainState = kStateNone;
ErrorTextTable gSecond;
int32 gSecondLoaded = 0;

// The version resource's region code; -1: no resource.
int32 gRegionCode = -1;

const ErrReplacementRow* gReplaceRows = nullptr;
int32 gReplaceCount = 0;
bool gOldErrsComputed = false;
std::string gOldErrsFolder; // OS text; empty: none

// ---- Small helpers -------------------------------------------------------------

bool StartsWith(const std::string& line, const char* tag) {
    return line.compare(0, std::strlen(tag), tag) == 0;
}

bool StartsWithNoCase(const std::string& line, const char* tag) {
    size_t n = std::strlen(tag);
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        uChar a = uChar(line[i]), b = uChar(tag[i]);
        if (a >= 'A' && a <= 'Z') a = uChar(a + 32);
        if (b >= 'A' && b <= 'Z') b = uChar(b + 32);
        if (a != b) return false;
    }
    return true;
}

bool EndsWithNoCase(const uChar* name, int32 len, const char* ext) {
    int32 n = int32(std::strlen(ext));
    if (len < n) return false;
    return StartsWithNoCase(std::string(reinterpret_cast<const char*>(name) + len - n, size_t(n)), ext);
}

// A decimal int32 (optional minus sign) at the start of text.
bool ScanCode(const std::string& text, size_t at, int32* code) {
    bool neg = false;
    if (at < text.size() && text[at] == '-') {
        neg = true;
        ++at;
    }
    int64 v = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        v = v * 10 + (text[at] - '0');
        if (v > int64(2147483648LL)) return false;
        ++at;
        ++digits;
    }
    if (digits == 0) return false;
    if (neg) v = -v;
    if (v > 2147483647LL) return false;
    *code = int32(v);
    return true;
}

void PutPStr(PStr out, const char* text) {
    size_t n = std::strlen(text);
    if (n > 255) n = 255;
    out[0] = uChar(n);
    std::memcpy(out + 1, text, n);
}

std::string PathText(Path p) {
    char os[264] = {};
    if (!p || FPathToOSPath(p, os, 0) != kMgErrNone) return {};
    return os;
}

// Reads a whole file given by its OS text; false when it cannot be opened
// or read.
bool ReadWholeFile(const std::string& osText, std::string* out) {
    Path p = nullptr;
    if (FTextToPath(reinterpret_cast<const uChar*>(osText.data()), int32(osText.size()), &p) != kMgErrNone) {
        FDestroyPath(&p);
        return false;
    }
    File f = nullptr;
    MgErr err = FMOpen(&f, p, kFMOpenRead, kFMDenyNone);
    FDestroyPath(&p);
    if (err || !f) return false;
    out->clear();
    char buf[8192];
    bool ok = true;
    for (;;) {
        int32 got = 0;
        err = FMRead(f, int32(sizeof buf), &got, reinterpret_cast<UPtr>(buf));
        if (got > 0) out->append(buf, size_t(got));
        if (err == kMgErrEOF || (err == kMgErrNone && got == 0)) break;
        if (err) {
            ok = false;
            break;
        }
    }
    FMClose(f);
    return ok;
}

// The file's lines, each with its line end.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.emplace_back(text, at, end - at);
        at = end;
    }
    return lines;
}

std::string FirstLine(const std::string& text) {
    size_t nl = text.find('\n');
    std::string line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// ---- Language and folders --------------------------------------------------------

bool gJapanese = false;

std::string LanguageFromRegion() {
    gJapanese = false;
    switch (gRegionCode) {
    case -1:
    case kRegionEnglish:
        return "English";
    case kRegionFrench:
        return "French";
    case kRegionGerman:
        return "German";
    case kRegionJapanese:
        gJapanese = true;
        return "Japanese";
    default:
        DWarnInternal("We must have added a language and not fixed this function. See function description for more "
                      "info.");
        return "English";
    }
}

MgErr AppendName(Path p, const char* name) {
    uChar ps[256];
    PutPStr(ps, name);
    return FAppendName(p, ps);
}

// The folder of configuration token 401: its preference as a path, else the
// user library.
MgErr Token401Dir(Path p) {
    std::string key = PrefTokenName(401);
    if (!key.empty() && CfgRead(kCfgPath, key.c_str(), &p) == kMgErrNone && FIsAPath(p)) return kMgErrNone;
    return FGetSpecialDir(kSpecUserLib, p);
}

// Fills slots base and base + 1 from a folder source: the folder (with
// "errors" appended when asked) and that folder with the language. A slot that
// cannot be built stays not-a-path. Returns the source's own error.
MgErr FillPair(Path* slots, MgErr (*source)(Path), bool appendErrors, const std::string& language) {
    MgErr srcErr = source(slots[0]);
    if (srcErr || !FIsAPath(slots[0]) || (appendErrors && AppendName(slots[0], "errors") != kMgErrNone)) {
        FNotAPath(slots[0]);
        return srcErr;
    }
    if (FPathCpy(slots[1], slots[0]) != kMgErrNone || AppendName(slots[1], language.c_str()) != kMgErrNone)
        FNotAPath(slots[1]);
    return kMgErrNone;
}

MgErr ExtraDir(Path p) {
    return FGetSpecialDir(kSpecExtra, p);
}
MgErr ProjectDir(Path p) {
    return FGetSpecialDir(kSpecProject, p);
}

// The list filler: checks its arguments, then the eight folders in order.
MgErr FillErrorPaths(PathArrayHandle list, const std::string& language) {
    if (!list || !*list) {
        DWarn("Hey - how can I return anything if you don't give me a pointer?");
        return kMgErrArg;
    }
    if ((*list)->count != kErrorPathCount) {
        DWarn("Array size doesn't match expected. Fix the code and fix Riv Odorezi.");
        return kMgErrArg;
    }
    Path* slots = (*list)->elt;
    FillPair(slots + 0, FGetAppDir, true, language);
    FillPair(slots + 2, ExtraDir, false, language);
    FillPair(slots + 4, ProjectDir, true, language);
    return FillPair(slots + 6, Token401Dir, true, language);
}

void FreePathArray(PathArrayHandle h) {
    if (!h || !*h) return;
    int32 size = DSGetHandleSize(reinterpret_cast<UHandle>(h));
    if (size < int32(sizeof(int32))) return;
    int32 room = (size - int32(sizeof(int32))) / int32(sizeof(Path));
    int32 n = (*h)->count;
    if (n > room) n = room;
    for (int32 i = 0; i < n; ++i)
        FDestroyPath(&(*h)->elt[i]);
    (*h)->count = 0;
}

MgErr BuildErrorPaths(PathArrayHandle* list, const std::string& language) {
    FreePathArray(*list);
    const int32 size = int32(sizeof(int32) + kErrorPathCount * sizeof(Path));
    MgErr err = kMgErrNone;
    if (!*list) {
        *list = reinterpret_cast<PathArrayHandle>(DSNewHClr(size));
        if (!*list) err = kMgErrMemFull;
    } else if (DSSetHSzClr(reinterpret_cast<UHandle>(*list), size) != kMgErrNone) {
        err = kMgErrMemFull;
    }
    if (!err) {
        (**list)->count = kErrorPathCount;
        for (int32 i = 0; i < kErrorPathCount; ++i) {
            (**list)->elt[i] = FNotAPath(nullptr);
            if (!(**list)->elt[i]) err = kMgErrMemFull;
        }
    }
    if (!err) err = FillErrorPaths(*list, language);
    if (err && *list) {
        FreePathArray(*list);
        DSDisposeHandle(reinterpret_cast<UHandle>(*list));
        *list = nullptr;
    }
    return err;
}

// The old-errors folder (Japanese only), computed once from error path 2.
const std::string& OldErrsFolder(const std::string& language) {
    if (!gOldErrsComputed) {
        gOldErrsComputed = true;
        Path p = FEmptyPath(nullptr);
        bool ok = p && FGetAppDir(p) == kMgErrNone && AppendName(p, "errors") == kMgErrNone &&
                  AppendName(p, language.c_str()) == kMgErrNone && AppendName(p, "OldErrs") == kMgErrNone;
        if (ok) gOldErrsFolder = PathText(p);
        if (!ok || gOldErrsFolder.empty()) {
            gOldErrsFolder.clear();
            DWarnInternal("Had error setting OldErrors Path.");
        }
        FDestroyPath(&p);
    }
    return gOldErrsFolder;
}

// The Japanese fix-up: the replacement file for a file whose first element
// matches a row, already copied over the file; empty when none applies.
bool ReplaceJapaneseFile(const std::string& file, int32 code, const std::string& firstTextLine) {
    for (int32 r = 0; r < gReplaceCount; ++r) {
        const ErrReplacementRow& row = gReplaceRows[r];
        size_t len = strnlen(row.match, sizeof row.match);
        if (row.code != code || len < 2) continue;
        size_t cmp = len - 2;
        if (firstTextLine.size() < cmp || firstTextLine.compare(0, cmp, row.match, cmp) != 0) continue;
        const char* colon = static_cast<const char*>(std::memchr(row.match, ':', len));
        if (!colon) {
            DWarnInternal("There should be colon in this string. Something's wrong.");
            return false;
        }
        std::string name(row.match, size_t(colon - row.match));
        name += "-errors.txt";
        const std::string& folder = OldErrsFolder("Japanese");
        if (name.size() > size_t(kOldErrsMaxName) || folder.empty()) {
            DWarnInternal("Failed to get name of Japanese file.");
            return false;
        }
        Path from = nullptr, to = nullptr;
        std::string fromText = folder + "\\" + name;
        bool ok =
            FTextToPath(reinterpret_cast<const uChar*>(fromText.data()), int32(fromText.size()), &from) == kMgErrNone &&
            FTextToPath(reinterpret_cast<const uChar*>(file.data()), int32(file.size()), &to) == kMgErrNone;
        if (ok) {
            FRemove(to);
            ok = FCopy(from, to) == kMgErrNone;
        }
        FDestroyPath(&from);
        FDestroyPath(&to);
        return ok;
    }
    return false;
}

void AddText(ErrorTextTable* table, int32 code, std::string&& text, const char* separator) {
    auto it = table->texts.find(code);
    if (it == table->texts.end()) {
        table->texts.emplace(code, std::move(text));
    } else {
        it->second += separator;
        it->second += text;
    }
}

// Parses one file's lines into the table; the result (0 or 4).
int32 ParseErrorFile(ErrorTextTable* table, const std::vector<std::string>& lines, const char* separator,
                     int32* firstCode, std::string* firstLine) {
    int32 result = 0;
    size_t i = 2;
    bool first = true;
    while (i < lines.size()) {
        const std::string& line = lines[i++];
        if (StartsWith(line, kDocClose)) break;
        if (StartsWith(line, kErrOpen)) {
            int32 code = 0;
            bool scanned = ScanCode(line, std::strlen(kErrOpen), &code);
            std::string text;
            bool closed = false;
            while (i < lines.size()) {
                const std::string& body = lines[i++];
                if (StartsWith(body, kErrClose)) {
                    closed = true;
                    break;
                }
                if (scanned) text += body;
            }
            if (!scanned || !closed) {
                result = kErrLoadMalformed;
                continue;
            }
            if (first && firstCode) {
                *firstCode = code;
                *firstLine = FirstLine(text);
                first = false;
                return -1; // the caller decides on the replacement before storing
            }
            AddText(table, code, std::move(text), separator);
        } else if (StartsWith(line, kCommentOpen)) {
            // A comment closed on its own line ends there; otherwise it runs to
            // the line that begins with the closing tag.
            if (line.find(kCommentClose) != std::string::npos) continue;
            while (i < lines.size() && !StartsWith(lines[i], kCommentClose))
                ++i;
            if (i < lines.size()) ++i;
        } else {
            result = kErrLoadMalformed;
        }
    }
    return result;
}

bool HeaderOk(const std::vector<std::string>& lines) {
    return lines.size() >= 2 && StartsWithNoCase(lines[0], kProlog) && StartsWith(lines[1], kDocOpen);
}

// ---- Table loads (the caller holds the lock) ---------------------------------------

// Loads every error file into the main table when its state is below 2;
// the load result.
int32 LoadAllLocked() {
    QX_ASSERT_HELD(ErrTextLock());
    if (gMainState >= kStateComplete) return 0;
    int32 result = 0;
    std::string language = LanguageFromRegion();
    PathArrayHandle list = nullptr;
    if (BuildErrorPaths(&list, language) != kMgErrNone) {
        if (!list) return kErrLoadNoMemory;
    }
    std::vector<std::string> files;
    try {
        CPStrHandle names = reinterpret_cast<CPStrHandle>(AZNewHClr(sizeof(int32)));
        UHandle types = AZNewHandle(0);
        if (!names || !types) result = kErrLoadNoMemory;
        for (int32 k = 0; list && !result && k < kErrorPathCount; ++k) {
            Path folder = (*list)->elt[k];
            if (!FIsAPath(folder) || FListDir(folder, names, types) != kMgErrNone) continue;
            int32 count = (*names)->cnt;
            int32 typeCount = AZGetHandleSize(types) / int32(sizeof(FileTypeRecord));
            const uChar* s = (*names)->str;
            const uChar* end = reinterpret_cast<const uChar*>(*names) + AZGetHandleSize(UHandle(names));
            for (int32 e = 0; e < count && s < end && s + 1 + s[0] <= end; ++e, s += 1 + s[0]) {
                if (e < typeCount) {
                    FileTypeRecord rec;
                    std::memcpy(&rec, *types + size_t(e) * sizeof rec, sizeof rec);
                    if (!(rec.flags & kFileTypeIsFile)) continue;
                }
                if (!EndsWithNoCase(s + 1, s[0], ".err")) continue;
                bool isMain = s[0] == std::strlen(kMainFileName) && EndsWithNoCase(s + 1, s[0], kMainFileName);
                if (isMain && gMainState == kStateMainFile) continue;
                Path file = FEmptyPath(nullptr);
                std::string text;
                if (file && FPathCpy(file, folder) == kMgErrNone && FAppendName(file, s) == kMgErrNone)
                    text = PathText(file);
                FDestroyPath(&file);
                if (text.empty())
                    result = kErrLoadNoMemory;
                else
                    files.push_back(std::move(text));
            }
        }
        if (names) AZDisposeHandle(UHandle(names));
        if (types) AZDisposeHandle(types);
    } catch (const std::bad_alloc&) {
        result = kErrLoadNoMemory;
    }
    FreePathArray(list);
    if (list) DSDisposeHandle(reinterpret_cast<UHandle>(list));
    int32 loaded = LoadXMLErrorFiles(&gMain, files, kSeparator);
    if (loaded) result = loaded;
    gMainState = kStateComplete;
    return result;
}

void ResetMainIfNoMemory(int32 result) {
    if (result == kErrLoadNoMemory) {
        gMain.texts.clear();
        gMainState = kStateNone;
    }
}

// Copies a found text into *text (the caller holds the lock).
Bool8 LookupLocked(const ErrorTextTable& table, int32 code, LStrHandle* text) {
    QX_ASSERT_HELD(ErrTextLock());
    if (!text) {
        DWarn("errText passed as NULL");
        return false;
    }
    auto it = table.texts.find(code);
    if (it == table.texts.end()) return false;
    const std::string& s = it->second;
    if (s.empty()) {
        if (*text) DSDisposeHandle(reinterpret_cast<UHandle>(*text));
        *text = nullptr;
        return true;
    }
    if (s.size() > size_t(0x7FFFFFF0)) return false;
    int32 size = int32(s.size()) + 5;
    if (!*text) {
        *text = reinterpret_cast<LStrHandle>(DSNewHClr(size));
        if (!*text) return false;
    } else if (DSSetHandleSize(reinterpret_cast<UHandle>(*text), size) != kMgErrNone) {
        return false;
    }
    (**text)->cnt = int32(s.size());
    std::memcpy((**text)->str, s.data(), s.size());
    return true;
}

} // namespace

// ---- The error-text lock ------------------------------------------------------------

namespace {
// Made and destroyed on the main thread by the application's start-up and
// shutdown; read by every thread that looks a text up.
std::atomic<ThMutex> gErrTextLock{nullptr};
} // namespace

MgErr ErrTextLockCreate() {
    if (gErrTextLock.load()) return kMgErrNone;
    ThMutex m = nullptr;
    if (MgErr err = ThMutexCreate(&m, "ErrorTextRights")) return err;
    gErrTextLock.store(m);
    return kMgErrNone;
}

void ErrTextLockDestroy() {
    ThMutexDestroy(gErrTextLock.exchange(nullptr));
}

ThMutex ErrTextLock() {
    return gErrTextLock.load();
}

// ---- Loading ------------------------------------------------------------------------

int32 LoadXMLErrorFiles(ErrorTextTable* table, const std::vector<std::string>& files, const char* separator) {
    if (!table) return kErrLoadNoTable;
    if (!separator) separator = kSeparator;
    int32 result = 0;
    for (const std::string& file : files) {
        try {
            std::string content;
            if (!ReadWholeFile(file, &content)) {
                result = kErrLoadCannotOpen;
                continue;
            }
            std::vector<std::string> lines = SplitLines(content);
            if (!HeaderOk(lines)) continue;
            if (gJapanese && gReplaceCount > 0) {
                // The first element decides whether an old-errors file replaces this one.
                int32 code = 0;
                std::string firstLine;
                ErrorTextTable scratch;
                if (ParseErrorFile(&scratch, lines, separator, &code, &firstLine) == -1 &&
                    ReplaceJapaneseFile(file, code, firstLine)) {
                    if (!ReadWholeFile(file, &content)) {
                        result = kErrLoadCannotOpen;
                        continue;
                    }
                    lines = SplitLines(content);
                    if (!HeaderOk(lines)) continue;
                }
            }
            int32 r = ParseErrorFile(table, lines, separator, nullptr, nullptr);
            if (r) result = r;
        } catch (const std::bad_alloc&) {
            result = kErrLoadNoMemory;
        }
    }
    return result;
}

// ---- Lookups ------------------------------------------------------------------------

extern "C" QX_EXPORT Bool8 GGetOneErrorCode(int32 code, LStrHandle* text) {
    if (!text) return false;
    ThMutex lock = ErrTextLock();
    ThMutexLock hold(lock);
    int32 result = LoadAllLocked();
    Bool8 found = LookupLocked(gMain, code, text);
    ResetMainIfNoMemory(result);
    return found;
}

extern "C" QX_EXPORT MgErr GetErrorPaths(PathArrayHandle* list) {
    if (!list) return kMgErrArg;
    DPrintf("GetErrorPaths");
    MgErr err;
    {
        ThMutexLock hold(ErrTextLock());
        err = BuildErrorPaths(list, LanguageFromRegion());
    }
    DPrintf("GetErrorPaths DONE");
    return err;
}

Bool8 GetMainErrorText(int32 code, PStr out) {
    if (!out) return false;
    out[0] = 0;
    ThMutexLock hold(ErrTextLock());
    int32 result = 0;
    bool intoSecond = false;
    if (gMainState != kStateMainFile && !gSecondLoaded) {
        std::string language = LanguageFromRegion();
        Path p = FEmptyPath(nullptr);
        std::string file;
        if (p && FGetAppDir(p) == kMgErrNone && AppendName(p, "errors") == kMgErrNone &&
            AppendName(p, language.c_str()) == kMgErrNone && AppendName(p, kMainFileName) == kMgErrNone)
            file = PathText(p);
        FDestroyPath(&p);
        intoSecond = gMainState != kStateNone;
        ErrorTextTable* table = intoSecond ? &gSecond : &gMain;
        result = file.empty() ? kErrLoadNoMemory : LoadXMLErrorFiles(table, {file}, kSeparator);
        if (intoSecond)
            gSecondLoaded = 1;
        else
            gMainState = kStateMainFile;
    }
    const ErrorTextTable& table = gSecondLoaded ? gSecond : gMain;
    Bool8 found = false;
    auto it = table.texts.find(code);
    if (it != table.texts.end()) {
        size_t n = it->second.size() > 255 ? 255 : it->second.size();
        out[0] = uChar(n);
        std::memcpy(out + 1, it->second.data(), n);
        found = true;
    }
    if (result == kErrLoadNoMemory) {
        if (intoSecond) {
            gSecond.texts.clear();
            gSecondLoaded = 0;
        } else {
            ResetMainIfNoMemory(result);
        }
    }
    return found;
}

Bool8 ErrorTextsAvailable() {
    ThMutexLock hold(ErrTextLock());
    int32 result = LoadAllLocked();
    bool any = !gMain.texts.empty();
    if (result == kErrLoadNoMemory || !any) {
        gMain.texts.clear();
        gMainState = kStateNone;
    }
    return any;
}

// ---- Lists from the host --------------------------------------------------------------

MgErr StoreErrorListBytes(const uChar* data, int32 size) {
    if (!data || size < 0) return kMgErrArg;
    std::vector<std::pair<int32, std::string>> entries;
    try {
        MgErr err = kMgErrNone;
        int32 count = 0;
        int32 at = 0;
        int32 used = UnflattenFromBuffer(data, at, StdTDInt32(), &count, size, 0, &err);
        if (used != 4 || err) return kMgErrCorrupt;
        at += used;
        // Each entry takes at least five bytes: a count beyond that is a lie.
        if (count < 0 || count > (size - at) / 5) return kMgErrCorrupt;
        entries.reserve(size_t(count));
        for (int32 k = 0; k < count; ++k) {
            int32 code = 0;
            used = UnflattenFromBuffer(data, at, StdTDInt32(), &code, size, 0, &err);
            if (used != 4 || err) return kMgErrCorrupt;
            at += used;
            const void* nul = std::memchr(data + at, 0, size_t(size - at));
            if (!nul) return kMgErrCorrupt;
            int32 len = int32(static_cast<const uChar*>(nul) - (data + at));
            entries.emplace_back(code, std::string(reinterpret_cast<const char*>(data + at), size_t(len)));
            at += len + 1;
        }
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    ThMutexLock hold(ErrTextLock());
    try {
        for (auto& e : entries)
            gMain.texts[e.first] = std::move(e.second);
    } catch (const std::bad_alloc&) {
        return kMgErrMemFull;
    }
    gMainState = kStateComplete;
    return kMgErrNone;
}

MgErr StoreErrorList(UHandle data) {
    if (!data || !*data) {
        DWarn("errorCodeData cannot be NULL");
        return kMgErrArg;
    }
    if (DSCheckHandle(data) != kMgErrNone) return kMgErrArg;
    return StoreErrorListBytes(*data, DSGetHandleSize(data));
}

void FreeErrorTexts() {
    ThMutexLock hold(ErrTextLock());
    gMain.texts.clear();
    gMainState = kStateNone;
    gSecond.texts.clear();
    gSecondLoaded = 0;
}

// ---- Language ---------------------------------------------------------------------------

void SetErrorTextVersionResource(const uChar* data, int32 size) {
    ThMutexLock hold(ErrTextLock());
    if (!data || size < 6)
        gRegionCode = -1;
    else
        gRegionCode = int16(uInt16(data[4] << 8 | data[5]));
    gOldErrsComputed = false;
    gOldErrsFolder.clear();
}

std::string ErrorTextLanguage() {
    ThMutexLock hold(ErrTextLock());
    return LanguageFromRegion();
}

int32 ErrorTextsLoadState() {
    ThMutexLock hold(ErrTextLock());
    return gMainState;
}

void SetErrorTextReplacementTable(const ErrReplacementRow* rows, int32 count) {
    ThMutexLock hold(ErrTextLock());
    gReplaceRows = count > 0 ? rows : nullptr;
    gReplaceCount = rows && count > 0 ? count : 0;
}
