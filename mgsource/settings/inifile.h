// The INI file library: INI text files kept in memory as sections of
// key = value entries, shared by every user in the process that names the
// same file.
//
//     ph_fwk::IniFileRef ref("C:\\kq-rt.ini");
//     std::string v = ref.GetValue("qxrt", "debugging", "");
//     ref.SetValue("qxrt", "debugging", "True");   // rewrites the file
//
// The in-memory copy is re-read whenever the file's last-write time changes
// and is written back whole after every change. Sections and keys compare
// ignoring ASCII case; iteration and writing follow that order. Values are
// stored cut to 255 characters. A line is read whole: its section name, key
// and value are cut to 255 characters each, and no part of a long line is
// ever taken for a line of its own. Every line that is not read as written
// (outside any section, a comment mark the format does not know, a blank
// before "=", a cut, ...) and a file that is there but cannot be read are
// told on the console and in the debug log, once per reading of the file.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/drives.h"
#include "platform/win32.h"
#include "qxtypes.h"

namespace ph_fwk {

// Orders names as _stricmp does: ASCII letters folded to lower case, then
// the bytes compared as unsigned.
struct IniNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// How a value was quoted in the file (the quotes are not part of the text).
enum IniQuoteKind : int32 {
    kIniQuoteNone = 0,
    kIniQuoteSingle = 1,
    kIniQuoteDouble = 2,
};

struct IniValue {
    std::string mText;
    int32 mQuote = kIniQuoteNone;

    // A value from raw text: white space trimmed at both ends, then one pair
    // of matching outer quotes (double or single) taken off and recorded.
    static IniValue FromRaw(const std::string& raw);
};

using IniSection = std::map<std::string, IniValue, IniNameLess>;

// Thrown when the last-write time of a file cannot be read.
class FileTimeError : public std::exception {
public:
    explicit FileTimeError(const std::string& path);
    const char* what() const noexcept override { return mMessage; }

private:
    char mMessage[256];
};

// Thrown when a file does not exist, so it has no identity.
class FileIdError : public std::exception {
public:
    explicit FileIdError(const std::string& path);
    const char* what() const noexcept override { return mMessage; }

private:
    char mMessage[256];
};

// ---- Iterators: heap objects owning a snapshot; the caller deletes them ----

class IniEntryIteratorBase {
public:
    virtual ~IniEntryIteratorBase() = default;
    // False when already at the end; else advances one entry.
    virtual bool Next() = 0;
    virtual bool AtEnd() const = 0;
    virtual void Key(std::string& out) const = 0;
    virtual void Value(std::string& out) const = 0;
};

class IniEntryIterator final : public IniEntryIteratorBase {
public:
    explicit IniEntryIterator(std::vector<std::pair<std::string, std::string>> items) : mItems(std::move(items)) {}
    bool Next() override;
    bool AtEnd() const override { return mPos >= mItems.size(); }
    void Key(std::string& out) const override;
    void Value(std::string& out) const override;

private:
    std::vector<std::pair<std::string, std::string>> mItems;
    size_t mPos = 0;
};

class IniSectionIteratorBase {
public:
    virtual ~IniSectionIteratorBase() = default;
    virtual bool Next() = 0;
    virtual bool AtEnd() const = 0;
    virtual void Name(std::string& out) const = 0;
};

class IniSectionIterator final : public IniSectionIteratorBase {
public:
    explicit IniSectionIterator(std::vector<std::string> names) : mNames(std::move(names)) {}
    bool Next() override;
    bool AtEnd() const override { return mPos >= mNames.size(); }
    void Name(std::string& out) const override;

private:
    std::vector<std::string> mNames;
    size_t mPos = 0;
};

// ---- One file in memory ----

// Every public operation holds the file's critical section for its whole
// length and first re-reads the file when its last-write time changed.
class IniFile {
public:
    class EntryNotFoundError {};
    class FileIOError {};

    // Longest value text kept; longer texts are cut.
    static constexpr size_t kMaxValueLen = 255;

    // Reads the file (an unreadable or missing file leaves it empty). The
    // path should be absolute: it is reopened on every reload and save.
    explicit IniFile(const std::string& path);
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // The value text; EntryNotFoundError when the section or key is missing.
    std::string GetValue(const std::string& section, const std::string& key);
    // The whole value with its quote kind (EntryNotFoundError as above).
    IniValue GetIniValue(const std::string& section, const std::string& key);
    // Adds or replaces the entry (section added when missing) and saves;
    // FileIOError when saving fails (the change stays in memory). The text
    // is cut to kMaxValueLen characters first. An entry that would not read
    // back as itself (an empty section or key, a line end or zero byte in
    // any part, "]" in the section, "=" in the key, a key that begins with
    // "[", "#" or white space, a section or key longer than 255 characters)
    // is refused with FileIOError and ERROR_INVALID_PARAMETER, and nothing
    // changes.
    void SetValue(const std::string& section, const std::string& key, const std::string& text);
    // EntryNotFoundError when missing; FileIOError when saving fails.
    void RemoveEntry(const std::string& section, const std::string& key);
    void RemoveSection(const std::string& section);
    // Snapshots; an empty one for a missing section.
    IniEntryIterator* GetEntries(const std::string& section);
    IniSectionIterator* GetSections();

    // GetIniValue without exceptions, telling a missing file (its time could
    // not be read; the copy is emptied as by any operation) from a missing
    // entry.
    enum class Lookup { kFound, kNoEntry, kNoFile };
    Lookup FindValue(const std::string& section, const std::string& key, IniValue* out);

    const std::string& Path() const { return mPath; }

private:
    void Clear();
    void Load();
    bool Save();
    std::string Text() const; // the file's text as a save writes it
    // False when the time could not be read (the copy is then empty).
    bool ReloadIfChanged();
    // Stamps the file as it is now (before its time and text are read).
    void TakeStamp();

    std::string mPath;
    std::map<std::string, IniSection, IniNameLess> mSections;
    uint64_t mModTime = 0;
    // The file as last read or written, and its Linux path: while a stamp
    // of that path matches, nothing about the file has changed and the
    // last-write check is answered without opening it.
    bool mStamped = false;
    std::string mHost;
    pl::FileStamp mStamp;
    pl::CRITICAL_SECTION mLock;
};

// The 64-bit last-write time of a file; FileTimeError when it cannot be
// opened or its time read.
uint64_t GetFileModifiedTime(const std::string& path);

// The identity of an existing file: its absolute drive path with the names
// as found on disk, upper-cased. Every spelling of one file (letter case,
// slash kind, doubled separators, relative or absolute) gives the same
// identity, and two different files never do. FileIdError when the file
// does not exist.
std::string GetUniqueFileId(const std::string& path);

// ---- The process-wide cache ----

class IniFileRegistry {
public:
    static IniFileRegistry& Instance();
    // The shared file for a path; null when it does not exist and create is
    // false, or cannot be created. A created file holds one empty line.
    boost::shared_ptr<IniFile> Open(const std::string& path, bool create);
    // The file an earlier Open found for exactly this text when that was a
    // full drive path spelled as on disk; null otherwise. The file may have
    // gone since: its reads tell (IniFile::FindValue).
    boost::shared_ptr<IniFile> Known(const std::string& path);
    // Known's file, remembered by the calling thread: a known path names the
    // same IniFile for the life of the process.
    IniFile* KnownFile(const std::string& path);

private:
    IniFileRegistry();
    ~IniFileRegistry() = delete; // lives until the process ends
    static constexpr size_t kMaxKnown = 1024;
    std::map<std::string, boost::shared_ptr<IniFile>> mFiles;
    std::map<std::string, boost::shared_ptr<IniFile>> mKnown; // by the path as given
    pl::CRITICAL_SECTION mLock;
};

// ---- Handles ----

class IniFileRef {
public:
    // The target's own INI file.
    IniFileRef();
    explicit IniFileRef(const std::string& path);

    // Binds to the shared file (true at once when bound).
    bool EnsureLoaded(bool create);
    // The value, or def when the file, section or key is missing.
    std::string GetValue(const std::string& section, const std::string& key, const std::string& def);
    // Creates the file when missing; false when it cannot be written.
    bool SetValue(const std::string& section, const std::string& key, const std::string& text);
    // True when something was removed and saved. *saveFailed (when given)
    // tells a failed write apart from nothing to remove.
    bool RemoveSection(const std::string& section, bool* saveFailed = nullptr);
    bool RemoveEntry(const std::string& section, const std::string& key, bool* saveFailed = nullptr);
    // {ok, iterator}: the caller deletes the iterator.
    std::pair<bool, IniSectionIterator*> GetSections();
    std::pair<bool, IniEntryIterator*> GetEntries(const std::string& section);

    const std::string& Path() const { return mPath; }

private:
    boost::shared_ptr<IniFile> mFile;
    std::string mPath;
};

// The process-wide default handle (the target's INI file).
IniFileRef& DefaultIniFile();

// What a new handle on path answers to GetValue, without making one when the
// registry knows the path already.
std::string ReadValue(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& def);

} // namespace ph_fwk
