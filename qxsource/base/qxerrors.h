// Error texts: the text of an error code, read on first use from ".err"
// files in the "errors" folders (engine system folder, the further special
// folder, the project folder, the folder of configuration token 401, each
// with its language subfolder), or received from the host as a list.
//
//     LStrHandle text = nullptr;
//     if (GGetOneErrorCode(7, &text)) ...   // text null when the code's text is empty
//
// Error-file format (text lines; tags case-sensitive, at the start of a line):
//
//     <?xml version="1.0">          first line, case ignored
//     <kqdocument>
//     <kqerror code="7">            the following lines, line ends included,
//     File not found.               are the text of code 7
//     </kqerror>
//     <kqcomment>                   skipped up to "</kqcomment>"
//     </kqcomment>
//     </kqdocument>
//
// A code defined by several files keeps every text, joined by "---\n".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mgsource/files/pathmgr.h"
#include "qxapi/errors.h"
#include "qxapi/thread.h"
#include "qxexport.h"
#include "qxsource/base/prefflat.h"
#include "qxtypes.h"

// Results of LoadXMLErrorFiles (the last that occurred wins).
enum : int32 {
    kErrLoadNoTable = 1,
    kErrLoadNoMemory = 2,
    kErrLoadCannotOpen = 3,
    kErrLoadMalformed = 4,
};

// The number of folders GetErrorPaths lists.
constexpr int32 kErrorPathCount = 8;

// Region codes of the version resource that name a language.
constexpr int16 kRegionEnglish = 0;
constexpr int16 kRegionFrench = 1;
constexpr int16 kRegionGerman = 3;
constexpr int16 kRegionJapanese = 14;

// ---- Inside the engine ----

// The error-text table: code to text (8-bit characters).
struct ErrorTextTable {
    std::map<int32, std::string> texts;
};

// The text of "quorvex.err" alone (system folder, "errors", language), cut to
// 255 characters; out empty when not found. Null out: false at once.
Bool8 GetMainErrorText(int32 code, PStr out);
// Loads every error file; true when the main table holds any text.
Bool8 ErrorTextsAvailable();
// Stores a list received from the host: big-endian int32 count, then count
// entries {big-endian int32 code, text ending with a NUL}. Null: 1 (DWarn
// "errorCodeData cannot be NULL"); a list whose counts or texts run past the
// handle's data: 74 and nothing stored; else 0, and the disks are no longer
// searched.
// The error-text lock ("ErrorTextRights"), which the application's start-up
// makes and its shutdown destroys; null while it does not exist (access then
// proceeds unlocked). Making it again while it exists does nothing.
MgErr ErrTextLockCreate();
void ErrTextLockDestroy();
ThMutex ErrTextLock();

MgErr StoreErrorList(UHandle data);
// The same over bytes already at hand (size bytes at data).
MgErr StoreErrorListBytes(const uChar* data, int32 size);
// Empties both tables and their states (application shutdown).
void FreeErrorTexts();
// Reads the files (operating-system path texts) into the table, joining texts
// of one code with the separator. 0, or the last of kErrLoad... that occurred.
int32 LoadXMLErrorFiles(ErrorTextTable* table, const std::vector<std::string>& files, const char* separator);

// The application's version resource 5 ('vers') whose region code (int16,
// big-endian, at byte 4) chooses the language; null or shorter than 6 bytes:
// no resource (English). The bytes are read at once, not kept.
void SetErrorTextVersionResource(const uChar* data, int32 size);
// The language folder name chosen from the version resource ("English",
// "French", "German", "Japanese"); an unknown region code is reported and
// gives "English".
std::string ErrorTextLanguage();

// The main table's load state (0 nothing, 1 main file only, 2 complete), for
// checks.
int32 ErrorTextsLoadState();

// A row of the Japanese replacement table: a code and "<file prefix>:<start
// of the code's first text line>". The built-in table is empty (no file is
// ever replaced); a build that ships old-error files installs its rows here.
struct ErrReplacementRow {
    int32 code;
    char match[130];
};
void SetErrorTextReplacementTable(const ErrReplacementRow* rows, int32 count);
