// The INI file library: one in-memory copy per INI file for the whole
// process, re-read when the file's last-write time changes and written back
// whole after each change.
//
// Owns the registry of open INI files (keyed by the file's identity, its
// resolved and upper-cased drive path) and every IniFile in it; both live
// until the process ends. Calls the kernel stand-in for all file access
// (pl::fopen for the text, CreateFileA/GetFileTime for the last-write time,
// GetFileAttributesA, GetFullPathNameA and the drive resolution for
// identities) and the platform's critical sections for locking.
//
// Locking: each IniFile has its own critical section, held for the whole of
// each public operation, reload check and write-back included. The
// registry's section guards its map and is held while a newly opened file is
// first read, so the order is registry, then file; no code takes the
// registry while it holds a file, and no code holds two files. Binding a
// handle (IniFileRef) takes a process-wide bind lock before the registry.
//
// Writing never loses the file: the new text goes to a temporary file of
// the engine's own beside the file the path finally names (savebeside.h),
// made with that file's permissions, is put on the disk, and is then
// renamed over the old file in one step, the folder's entry put on the disk
// after it. So a failed or interrupted write, or a power loss, leaves the
// previous contents or the new ones, never a part. A file with several
// names is written over in place from the complete copy on the disk.
#include "mgsource/settings/inifile.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/savebeside.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace ph_fwk {

namespace {

// Holds a critical section for one scope.
class CsHold {
public:
    explicit CsHold(pl::CRITICAL_SECTION* cs) : mCs(cs) { pl::EnterCriticalSection(mCs); }
    ~CsHold() { pl::LeaveCriticalSection(mCs); }
    CsHold(const CsHold&) = delete;
    CsHold& operator=(const CsHold&) = delete;

private:
    pl::CRITICAL_SECTION* mCs;
};

// Keeps the calling thread's last error across clean-up calls, so that a
// failed write reports the error of the operation that failed.
class LastErrorKeeper {
public:
    LastErrorKeeper() : mErr(pl::GetLastError()) {}
    ~LastErrorKeeper() { pl::SetLastError(mErr); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    pl::DWORD mErr;
};

unsigned char FoldLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
char FoldUpper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c;
}

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void FormatMessage(char (&out)[256], const char* head, const std::string& path, const char* tail) {
    // The text is cut at 255 characters when the path is long.
    std::snprintf(out, sizeof out, "%s%s%s", head, path.c_str(), tail);
}

// The absolute drive path of an existing file with its names as found on
// disk. False when the file does not exist or its name is not a valid path.
// *spelledAsOnDisk (when given) tells whether the path, made absolute,
// spells every name exactly as found on disk.
bool ResolveExistingFile(const std::string& path, std::string* canonical, bool* spelledAsOnDisk = nullptr) {
    // Network names (two leading separators) name nothing on the target; the
    // collapsing below must not turn them into rooted names.
    auto isSep = [](char c) { return c == '/' || c == '\\'; };
    if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) return false;
    // Runs of separators of either kind become one backslash, so "C://a" and
    // "C:\a" name one file.
    std::string collapsed;
    collapsed.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '/' || c == '\\') {
            if (!collapsed.empty() && collapsed.back() == '\\') continue;
            c = '\\';
        }
        collapsed.push_back(c);
    }
    char full[pl::MAX_PATH + 1];
    pl::DWORD n = pl::GetFullPathNameA(collapsed.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return false;
    pl::ResolvedPath r;
    if (pl::ResolveDrivePath(full, &r) != pl::ERROR_SUCCESS || !r.exists) return false;
    *canonical = r.canonical;
    if (spelledAsOnDisk) *spelledAsOnDisk = r.canonical == full;
    return true;
}

// A drive path that names one file whatever the current folders are: a
// drive letter, a colon and a separator.
bool IsFullDrivePath(const std::string& path) {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

// Longest section name, key and raw value text (quotes included) that a
// line keeps; the rest of a longer field is cut.
// The scan formats in IniFile::Load spell it out as "%255[".
constexpr size_t kMaxFieldLen = 255;
static_assert(kMaxFieldLen == IniFile::kMaxValueLen, "a value set is never longer than a line keeps");
// Bytes of one line kept for parsing; the rest of a longer line is read and
// dropped. Every line this library writes is far shorter (section names,
// keys and values are at most kMaxFieldLen each).
constexpr size_t kMaxLineKept = 4096;

bool HasLineEndOrZero(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The value text as Save writes it: between its quotes when not empty.
size_t WrittenLength(const IniValue& v) {
    if (v.mText.empty()) return 0;
    return v.mText.size() + (v.mQuote == kIniQuoteNone ? 0 : 2);
}

// Whether an entry written as given would read back as the same section,
// key and value. Otherwise the next reading would split or misread its line
// (a value from a peer could so plant sections and keys of its own), so such
// entries are refused:
//   - a line end or a zero byte in any part, "]" in the section name, "="
//     in the key;
//   - a key that begins with "[" (its line reads as a section header), with
//     "#" (a comment) or with white space (skipped before the key);
//   - a name, key or written value longer than a line keeps of it.
// text is the value text as given (after the cut to kMaxValueLen).
bool WritableEntry(const std::string& section, const std::string& key, const std::string& text) {
    if (section.empty() || key.empty()) return false;
    if (section.size() > kMaxFieldLen || key.size() > kMaxFieldLen ||
        WrittenLength(IniValue::FromRaw(text)) > kMaxFieldLen)
        return false;
    if (HasLineEndOrZero(section) || HasLineEndOrZero(key) || HasLineEndOrZero(text)) return false;
    if (key[0] == '[' || key[0] == '#' || IsSpace(key[0])) return false;
    return section.find(']') == std::string::npos && key.find('=') == std::string::npos;
}

// Reads one line whole, its line end included as fgets gives it; keeps at
// most kMaxLineKept bytes of it (*cut tells whether more was dropped). False
// at end of file with nothing read.
bool ReadLine(std::FILE* f, std::string* line, bool* cut) {
    line->clear();
    *cut = false;
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (line->size() < kMaxLineKept)
            line->push_back(char(c));
        else
            *cut = true;
        if (c == '\n') return true;
    }
    return any;
}

// ---- Reading notes ----
//
// Every line of a file that is not read as its writer most likely meant it
// (a comment mark the format does not know, a blank that makes another key,
// a line outside any section, a cut) is told to whoever runs the engine, on
// the console and in the debug log, with the file, the line and why. The
// format itself is unchanged. Notes are made while a file is read, under
// its lock, and handed to the debug reports only once every lock of this
// library is let go (ReportNotesOnReturn), since a report may read settings.

constexpr size_t kMaxNotesPerReading = 20;

std::mutex gNotesLock;
std::vector<std::string> gNotes;        // guarded by gNotesLock
std::atomic<bool> gNotesPending{false}; // a cheap test for every read

// The notes of one reading of one file, queued when it ends.
class ReadingNotes {
public:
    explicit ReadingNotes(const std::string& path) : mPath(path) {}
    ReadingNotes(const ReadingNotes&) = delete;
    ReadingNotes& operator=(const ReadingNotes&) = delete;
    ~ReadingNotes() {
        if (mNotes.empty() && mDropped == 0) return;
        if (mDropped)
            mNotes.push_back("Settings file " + mPath + ": " + std::to_string(mDropped) +
                             " more lines like these are not read as written");
        std::lock_guard<std::mutex> hold(gNotesLock);
        for (std::string& n : mNotes)
            gNotes.push_back(std::move(n));
        gNotesPending.store(true);
    }
    void Line(size_t line, const std::string& why) {
        if (mNotes.size() >= kMaxNotesPerReading) {
            ++mDropped;
            return;
        }
        mNotes.push_back("Settings file " + mPath + " line " + std::to_string(line) + ": " + why);
    }
    void File(const std::string& why) { mNotes.push_back("Settings file " + mPath + " " + why); }

private:
    std::string mPath;
    std::vector<std::string> mNotes;
    size_t mDropped = 0;
};

bool Blank(const std::string& s) {
    for (char c : s)
        if (!IsSpace(c)) return false;
    return true;
}

// A key or value as a note quotes it: line ends dropped, long ones cut.
std::string Shown(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    if (s.size() > 40) s = s.substr(0, 40) + "...";
    return "\"" + s + "\"";
}

// What is wrong with an entry line (a section seen, one field or two
// scanned), or "" when it reads as written.
std::string EntryLineProblem(const std::string& line, const std::string& key, const std::string& raw) {
    const size_t first = line.find_first_not_of(" \t\r\n\v\f");
    const char lead = first == std::string::npos ? 0 : line[first];
    const size_t eq = line.find('=');
    if (lead == ';')
        return "';' does not start a comment in this file (only '#' as a line's first character does); the line is "
               "read as a setting named " +
               Shown(key);
    if (lead == '#')
        return "an indented '#' does not start a comment (only '#' as a line's first character does); the line is "
               "read as a setting named " +
               Shown(key);
    if (eq == std::string::npos) return "no '=' in it: it sets nothing";
    if (!key.empty() && IsSpace(key.back())) {
        std::string bare = key;
        while (!bare.empty() && IsSpace(bare.back()))
            bare.pop_back();
        return "the name " + Shown(key) + " ends in a blank, so it does not set " + Shown(bare) + ": write " + bare +
               "=value, with no blank before '='";
    }
    if (eq - first > kMaxFieldLen) return "the name is longer than 255 characters: cut to 255";
    const size_t valueStart = line.find_first_not_of(" \t\r\n\v\f", eq + 1);
    if (valueStart != std::string::npos) {
        const size_t valueEnd = line.find_first_of("\r\n", valueStart);
        const size_t len = (valueEnd == std::string::npos ? line.size() : valueEnd) - valueStart;
        if (len > kMaxFieldLen && raw.size() >= kMaxFieldLen)
            return "the value is longer than 255 characters: cut to 255";
    }
    return std::string();
}

// Hands the queued notes to the debug reports; no lock of this library may
// be held.
void ReportNotes() {
    if (!gNotesPending.load()) return;
    std::vector<std::string> notes;
    {
        std::lock_guard<std::mutex> hold(gNotesLock);
        notes.swap(gNotes);
        gNotesPending.store(false);
    }
    for (const std::string& n : notes)
        QX_DBG_SITE(kDbgWarn).Notice("%s", n.c_str());
}

// At the end of a public operation, when its locks are let go.
struct ReportNotesOnReturn {
    ReportNotesOnReturn() = default;
    ReportNotesOnReturn(const ReportNotesOnReturn&) = delete;
    ReportNotesOnReturn& operator=(const ReportNotesOnReturn&) = delete;
    ~ReportNotesOnReturn() { ReportNotes(); }
};

std::string UpperCase(std::string s) {
    for (char& c : s)
        c = FoldUpper(c);
    return s;
}

} // namespace

// ---- Names and values ----

bool IniNameLess::operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const char* pa = a.data();
    const char* pb = b.data();
    size_t i = 0;
    // Names of one file share long beginnings ("setting1", "setting2"):
    // bytes equal as they stand are equal folded, so a word at a time is
    // passed over until the first word that differs, which is then folded.
    for (; i + 4 <= n; i += 4) {
        uint32_t wa, wb;
        std::memcpy(&wa, pa + i, 4);
        std::memcpy(&wb, pb + i, 4);
        if (wa != wb) break;
    }
    for (; i < n; ++i) {
        unsigned char ca = FoldLower(static_cast<unsigned char>(pa[i]));
        unsigned char cb = FoldLower(static_cast<unsigned char>(pb[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

IniValue IniValue::FromRaw(const std::string& raw) {
    size_t end = raw.size();
    while (end > 0 && IsSpace(raw[end - 1]))
        --end;
    size_t begin = 0;
    while (begin < end && IsSpace(raw[begin]))
        ++begin;
    IniValue v;
    if (end - begin >= 2) {
        const char first = raw[begin];
        const char last = raw[end - 1];
        if (first == '"' && last == '"') {
            v.mQuote = kIniQuoteDouble;
        } else if (first == '\'' && last == '\'') {
            v.mQuote = kIniQuoteSingle;
        }
        if (v.mQuote != kIniQuoteNone) {
            ++begin;
            --end;
        }
    }
    v.mText.assign(raw, begin, end - begin);
    return v;
}

FileTimeError::FileTimeError(const std::string& path) {
    FormatMessage(mMessage, "FileTimeError: Unable to determine modified time for file '", path, "'.");
}

FileIdError::FileIdError(const std::string& path) {
    FormatMessage(mMessage, "FileIdError: Unable to open file '", path, "' to determine its unique ID.");
}

// ---- Iterators ----

bool IniEntryIterator::Next() {
    if (AtEnd()) return false;
    ++mPos;
    return true;
}

void IniEntryIterator::Key(std::string& out) const {
    if (!AtEnd()) out = mItems[mPos].first;
}

void IniEntryIterator::Value(std::string& out) const {
    if (!AtEnd()) out = mItems[mPos].second;
}

bool IniSectionIterator::Next() {
    if (AtEnd()) return false;
    ++mPos;
    return true;
}

void IniSectionIterator::Name(std::string& out) const {
    if (!AtEnd()) out = mNames[mPos];
}

// ---- File times and identities ----

uint64_t GetFileModifiedTime(const std::string& path) {
    pl::HANDLE h = pl::CreateFileA(path.c_str(), pl::GENERIC_READ, pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE, nullptr,
                                   pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == pl::INVALID_HANDLE_VALUE) throw FileTimeError(path);
    pl::FILETIME write{};
    const pl::BOOL ok = pl::GetFileTime(h, nullptr, nullptr, &write);
    pl::CloseHandle(h);
    if (!ok) throw FileTimeError(path);
    return uint64_t(write.dwHighDateTime) << 32 | write.dwLowDateTime;
}

std::string GetUniqueFileId(const std::string& path) {
    std::string canonical;
    if (!ResolveExistingFile(path, &canonical)) throw FileIdError(path);
    return UpperCase(canonical);
}

// ---- IniFile ----

IniFile::IniFile(const std::string& path) : mPath(path) {
    pl::InitializeCriticalSection(&mLock);
    CsHold hold(&mLock);
    Load();
}

IniFile::~IniFile() {
    {
        CsHold hold(&mLock);
        Clear();
    }
    pl::DeleteCriticalSection(&mLock);
}

void IniFile::Clear() {
    mSections.clear();
}

void IniFile::Load() {
    Clear();
    // The stamp and time are taken before the text: a write that lands while
    // the text is read then shows as a newer stamp and time at the next
    // check, never hides behind those of the text it replaced.
    TakeStamp();
    uint64_t timeBefore;
    try {
        timeBefore = GetFileModifiedTime(mPath);
    } catch (const FileTimeError&) {
        timeBefore = 0;
    }
    ReadingNotes notes(mPath);
    std::FILE* f = pl::fopen(mPath.c_str(), "r");
    if (!f) {
        // A missing file is no fault (every setting has its default); one
        // that is there and cannot be read is.
        const pl::DWORD attrs = pl::GetFileAttributesA(mPath.c_str());
        if (attrs != pl::INVALID_FILE_ATTRIBUTES)
            notes.File((attrs & pl::FILE_ATTRIBUTE_DIRECTORY)
                           ? "is a folder, not a file: no setting is read from it, every one keeps its default"
                           : "cannot be opened for reading (error " + std::to_string(pl::GetLastError()) +
                                 "): no setting is read from it, every one keeps its default");
        mStamped = false;
        return;
    }
    // A line is read whole, however long: its fields are cut (see
    // kMaxFieldLen), and no part of it is ever read as a line of its own.
    std::string line;
    char name[kMaxFieldLen + 1];
    char raw[kMaxFieldLen + 1];
    IniSection* current = nullptr;
    std::string currentName;
    // Where each key of each section was first set (for the notes).
    std::map<std::string, size_t, IniNameLess> firstSet;
    size_t lineNo = 0;
    bool cut = false;
    while (ReadLine(f, &line, &cut)) {
        ++lineNo;
        if (cut) notes.Line(lineNo, "longer than 4096 characters: the rest of it is not read");
        if (line.find('\0') != std::string::npos)
            notes.Line(lineNo, "holds a zero byte: what follows it on the line is not read");
        raw[0] = 0;
        if (std::sscanf(line.c_str(), " [%255[^]]]", name) >= 1) {
            // An existing section of that name (ignoring case) keeps its
            // first spelling and takes the entries that follow.
            auto section = mSections.try_emplace(name).first;
            current = &section->second;
            currentName = section->first;
            const size_t close = line.find(']', line.find('['));
            if (close != std::string::npos && !Blank(line.substr(close + 1)))
                notes.Line(lineNo, "the text after ']' is not read");
            continue;
        }
        // Only the very first byte marks a comment.
        if (line[0] == '#') continue;
        if (!current) {
            if (!Blank(line)) notes.Line(lineNo, "comes before the first [section] line: not read");
            continue;
        }
        const int fields = std::sscanf(line.c_str(), " %255[^=]= %255[^\n\r]", name, raw);
        if (fields < 1) {
            if (!Blank(line)) notes.Line(lineNo, "no name before '=': not read");
            continue;
        }
        const std::string problem = EntryLineProblem(line, name, fields == 2 ? raw : "");
        if (!problem.empty()) notes.Line(lineNo, problem);
        IniValue v = fields == 2 ? IniValue::FromRaw(raw) : IniValue{};
        auto [it, added] = current->try_emplace(name, v);
        if (!added) it->second = std::move(v); // a later duplicate wins, first spelling kept
        auto [at, first] = firstSet.try_emplace(currentName + '\n' + name, lineNo);
        if (!first && problem.empty())
            notes.Line(lineNo, "sets " + Shown(name) + " again (first set on line " + std::to_string(at->second) +
                                   "): the value of this line counts");
    }
    if (std::ferror(f))
        notes.File("could not be read to its end: the settings after line " + std::to_string(lineNo) + " are not read");
    std::fclose(f);
    mModTime = timeBefore;
}

std::string IniFile::Text() const {
    std::string text = "\n";
    for (const auto& [sectionName, section] : mSections) {
        text += "[" + sectionName + "]\n";
        for (const auto& [key, value] : section) {
            text += key;
            text += "=";
            if (!value.mText.empty()) {
                const char* quote = value.mQuote == kIniQuoteSingle ? "'" : value.mQuote == kIniQuoteDouble ? "\"" : "";
                text += quote;
                text += value.mText;
                text += quote;
            }
            text += "\n";
        }
        text += "\n";
    }
    return text;
}

bool IniFile::Save() {
    // A read-only file is refused as the run time's fopen would refuse it;
    // the rename below would not notice.
    const pl::DWORD attrs = pl::GetFileAttributesA(mPath.c_str());
    if (attrs != pl::INVALID_FILE_ATTRIBUTES &&
        (attrs & (pl::FILE_ATTRIBUTE_READONLY | pl::FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        pl::SetLastError(pl::ERROR_ACCESS_DENIED);
        return false;
    }
    std::string text;
    try {
        text = Text();
    } catch (const std::bad_alloc&) {
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // The file the path finally names (a link's target) is replaced, by a
    // new file made beside it under a name of the engine's own. Where no
    // temporary name fits beside the file, the save is refused rather than
    // written in place, where a cut-short write would lose it.
    QXSaveTarget target;
    if (pl::DWORD err = QXSaveTargetOf(mPath.c_str(), &target)) {
        pl::SetLastError(err);
        return false;
    }
    std::string temp;
    pl::HANDLE h = QXCreateSaveTemp(target, &temp);
    if (h == pl::INVALID_HANDLE_VALUE) return false;
    pl::DWORD put = 0;
    bool ok = pl::WriteFile(h, text.data(), pl::DWORD(text.size()), &put, nullptr) != 0;
    if (ok && put != text.size()) {
        pl::SetLastError(pl::ERROR_DISK_FULL);
        ok = false;
    }
    if (ok) ok = pl::FlushFileBuffers(h) != 0;
    {
        LastErrorKeeper keep;
        pl::CloseHandle(h);
    }
    if (!ok || !QXCommitSaveTemp(temp, target)) {
        LastErrorKeeper keep;
        QXDropSaveTemp(temp);
        return false;
    }
    TakeStamp();
    try {
        mModTime = GetFileModifiedTime(mPath);
    } catch (const FileTimeError&) {
        mModTime = 0;
    }
    return true;
}

void IniFile::TakeStamp() {
    mStamped = pl::StampDrivePath(mPath.c_str(), &mHost, &mStamp);
}

bool IniFile::ReloadIfChanged() {
    // The file as last read or written, at the same place under the same
    // root, with the same size, times to the nanosecond and mode: unchanged,
    // still there, and still readable as it was (a change of its permissions
    // moves its change time). One system call.
    bool stampMoved = false;
    if (mStamped) {
        pl::FileStamp now;
        if (pl::StampHostPath(mHost, &now) && now == mStamp) return true;
        stampMoved = true;
    }
    // Anything else takes the full check by the file's name, which also sees
    // the file under another spelling; a stamp that moved reloads even when
    // the last-write time did not (a rewrite within the clock's tick, or
    // another file in its place with the same time).
    uint64_t t;
    try {
        t = GetFileModifiedTime(mPath);
    } catch (const FileTimeError&) {
        // Vanished or unreadable: carry on empty; the next save recreates it.
        Clear();
        mModTime = 0;
        mStamped = false;
        return false;
    }
    if (t != mModTime || stampMoved) Load();
    return true;
}

IniFile::Lookup IniFile::FindValue(const std::string& section, const std::string& key, IniValue* out) {
    CsHold hold(&mLock);
    if (!ReloadIfChanged()) return Lookup::kNoFile;
    auto s = mSections.find(section);
    if (s == mSections.end()) return Lookup::kNoEntry;
    auto e = s->second.find(key);
    if (e == s->second.end()) return Lookup::kNoEntry;
    *out = e->second;
    return Lookup::kFound;
}

IniValue IniFile::GetIniValue(const std::string& section, const std::string& key) {
    CsHold hold(&mLock);
    ReloadIfChanged();
    auto s = mSections.find(section);
    if (s == mSections.end()) throw EntryNotFoundError();
    auto e = s->second.find(key);
    if (e == s->second.end()) throw EntryNotFoundError();
    return e->second;
}

std::string IniFile::GetValue(const std::string& section, const std::string& key) {
    return GetIniValue(section, key).mText;
}

void IniFile::SetValue(const std::string& section, const std::string& key, const std::string& text) {
    const std::string cut = text.size() > kMaxValueLen ? text.substr(0, kMaxValueLen) : text;
    if (!WritableEntry(section, key, cut)) {
        pl::SetLastError(pl::ERROR_INVALID_PARAMETER);
        throw FileIOError();
    }
    CsHold hold(&mLock);
    ReloadIfChanged();
    IniSection& s = mSections[section];
    IniValue v = IniValue::FromRaw(cut);
    auto [it, added] = s.try_emplace(key, v);
    if (!added) it->second = std::move(v);
    if (!Save()) throw FileIOError();
}

void IniFile::RemoveEntry(const std::string& section, const std::string& key) {
    CsHold hold(&mLock);
    ReloadIfChanged();
    auto s = mSections.find(section);
    if (s == mSections.end()) throw EntryNotFoundError();
    auto e = s->second.find(key);
    if (e == s->second.end()) throw EntryNotFoundError();
    s->second.erase(e);
    if (!Save()) throw FileIOError();
}

void IniFile::RemoveSection(const std::string& section) {
    CsHold hold(&mLock);
    ReloadIfChanged();
    auto s = mSections.find(section);
    if (s == mSections.end()) throw EntryNotFoundError();
    mSections.erase(s);
    if (!Save()) throw FileIOError();
}

IniEntryIterator* IniFile::GetEntries(const std::string& section) {
    CsHold hold(&mLock);
    ReloadIfChanged();
    std::vector<std::pair<std::string, std::string>> items;
    auto s = mSections.find(section);
    if (s != mSections.end()) {
        items.reserve(s->second.size());
        for (const auto& [key, value] : s->second)
            items.emplace_back(key, value.mText);
    }
    return new IniEntryIterator(std::move(items));
}

IniSectionIterator* IniFile::GetSections() {
    CsHold hold(&mLock);
    ReloadIfChanged();
    std::vector<std::string> names;
    names.reserve(mSections.size());
    for (const auto& entry : mSections)
        names.push_back(entry.first);
    return new IniSectionIterator(std::move(names));
}

// ---- Registry ----

IniFileRegistry::IniFileRegistry() {
    pl::InitializeCriticalSection(&mLock);
}

IniFileRegistry& IniFileRegistry::Instance() {
    // Created once on first use (the language guarantees one creation under
    // concurrent first calls) and never destroyed: files stay cached until
    // the process ends.
    static IniFileRegistry* const sInstance = new IniFileRegistry();
    return *sInstance;
}

boost::shared_ptr<IniFile> IniFileRegistry::Known(const std::string& path) {
    CsHold hold(&mLock);
    auto it = mKnown.find(path);
    return it == mKnown.end() ? boost::shared_ptr<IniFile>() : it->second;
}

IniFile* IniFileRegistry::KnownFile(const std::string& path) {
    // A known path keeps its file for the life of the process (entries are
    // only ever added, and the registry and its files are never freed), so
    // each thread may remember the last one it was told without asking
    // under the lock again.
    thread_local std::string tPath;
    thread_local IniFile* tFile = nullptr;
    if (tFile && tPath == path) return tFile;
    IniFile* file = nullptr;
    {
        CsHold hold(&mLock);
        auto it = mKnown.find(path);
        if (it != mKnown.end()) file = it->second.get();
    }
    if (file) {
        tPath = path;
        tFile = file;
    }
    return file;
}

boost::shared_ptr<IniFile> IniFileRegistry::Open(const std::string& path, bool create) {
    CsHold hold(&mLock);
    std::string canonical;
    bool asOnDisk = false;
    if (!ResolveExistingFile(path, &canonical, &asOnDisk)) {
        if (!create) return {};
        std::FILE* f = pl::fopen(path.c_str(), "w");
        if (!f) return {};
        std::fprintf(f, "\n");
        if (std::fclose(f) != 0) return {};
        if (!ResolveExistingFile(path, &canonical)) return {};
    }
    boost::shared_ptr<IniFile>& slot = mFiles[UpperCase(canonical)];
    // The file keeps its absolute name, so later changes of the current
    // folder do not move it to another file.
    if (!slot) slot.reset(new IniFile(canonical));
    // A full drive path spelled as on disk resolves to this file for as long
    // as the file is there (an exact name is taken before any other
    // spelling): a later look-up by the same text may skip the resolution.
    if (asOnDisk && IsFullDrivePath(path) && mKnown.size() < kMaxKnown) mKnown.try_emplace(path, slot);
    return slot;
}

// ---- Handles ----

IniFileRef::IniFileRef() : mPath("C:/KQ-RT.INI") {}

IniFileRef::IniFileRef(const std::string& path) : mPath(path) {}

namespace {

// One handle may be shared by threads (the default one is): binding is
// serialised so that the pointer is written once and read whole. Taken
// before the registry's lock, never while holding a file's.
std::mutex& BindLock() {
    static std::mutex sBindLock;
    return sBindLock;
}

} // namespace

bool IniFileRef::EnsureLoaded(bool create) {
    std::lock_guard<std::mutex> hold(BindLock());
    if (mFile) return true;
    mFile = IniFileRegistry::Instance().Open(mPath, create);
    return bool(mFile);
}

std::string ReadValue(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& def) {
    ReportNotesOnReturn report;
    // As a fresh handle's GetValue (below) without the handle: a path the
    // registry has resolved before is read through its file's own check.
    if (IniFile* known = IniFileRegistry::Instance().KnownFile(path)) {
        IniValue v;
        switch (known->FindValue(section, key, &v)) {
        case IniFile::Lookup::kFound:
            return v.mText;
        case IniFile::Lookup::kNoEntry:
            return def;
        case IniFile::Lookup::kNoFile:
            break;
        }
    }
    IniFileRef ref(path);
    return ref.GetValue(section, key, def);
}

std::string IniFileRef::GetValue(const std::string& section, const std::string& key, const std::string& def) {
    ReportNotesOnReturn report;
    // A handle on a path the registry has resolved before reads that file
    // with its own freshness check, which also proves the file is still
    // there; when it is not, the path is resolved again (another spelling
    // of the name may have taken its place).
    boost::shared_ptr<IniFile> known;
    {
        std::lock_guard<std::mutex> hold(BindLock());
        if (!mFile) known = IniFileRegistry::Instance().Known(mPath);
    }
    if (known) {
        IniValue v;
        switch (known->FindValue(section, key, &v)) {
        case IniFile::Lookup::kFound:
            return v.mText;
        case IniFile::Lookup::kNoEntry:
            return def;
        case IniFile::Lookup::kNoFile:
            break;
        }
    }
    if (!EnsureLoaded(false)) return def;
    try {
        return mFile->GetValue(section, key);
    } catch (const IniFile::EntryNotFoundError&) {
        return def;
    }
}

bool IniFileRef::SetValue(const std::string& section, const std::string& key, const std::string& text) {
    ReportNotesOnReturn report;
    if (!EnsureLoaded(true)) return false;
    try {
        mFile->SetValue(section, key, text);
        return true;
    } catch (const IniFile::FileIOError&) {
        return false;
    }
}

bool IniFileRef::RemoveSection(const std::string& section, bool* saveFailed) {
    ReportNotesOnReturn report;
    if (saveFailed) *saveFailed = false;
    if (!EnsureLoaded(false)) return false;
    try {
        mFile->RemoveSection(section);
        return true;
    } catch (const IniFile::EntryNotFoundError&) {
        return false;
    } catch (const IniFile::FileIOError&) {
        if (saveFailed) *saveFailed = true;
        return false;
    }
}

bool IniFileRef::RemoveEntry(const std::string& section, const std::string& key, bool* saveFailed) {
    ReportNotesOnReturn report;
    if (saveFailed) *saveFailed = false;
    if (!EnsureLoaded(false)) return false;
    try {
        mFile->RemoveEntry(section, key);
        return true;
    } catch (const IniFile::EntryNotFoundError&) {
        return false;
    } catch (const IniFile::FileIOError&) {
        if (saveFailed) *saveFailed = true;
        return false;
    }
}

std::pair<bool, IniSectionIterator*> IniFileRef::GetSections() {
    ReportNotesOnReturn report;
    if (EnsureLoaded(false)) return {true, mFile->GetSections()};
    // Not a file (yet): a throw-away reading of the path, empty when missing.
    IniFile temp(mPath);
    return {true, temp.GetSections()};
}

std::pair<bool, IniEntryIterator*> IniFileRef::GetEntries(const std::string& section) {
    ReportNotesOnReturn report;
    if (EnsureLoaded(false)) return {true, mFile->GetEntries(section)};
    IniFile temp(mPath);
    return {true, temp.GetEntries(section)};
}

IniFileRef& DefaultIniFile() {
    static IniFileRef* const sDefault = new IniFileRef();
    return *sDefault;
}

} // namespace ph_fwk
