// Whole-file saves: a file is replaced by a new one written beside it under
// a temporary name, put on the disk and renamed over it in one step, so
// that its name never stands for a part of a file. Used by the file manager
// (resource-file creates and updates) and the INI library.
//
// The file saved is the one the name finally names: through a symbolic
// link the link's target is written and the link stays a link. A file with
// several names (hard links) cannot be replaced by a rename without
// splitting them; its new contents are first written whole beside it and
// put on the disk, then copied over it in place and put on the disk again.
//
// Temporary names are the engine's own and unpredictable: "~QX", the
// process number and eight random hexadecimal digits, ".tmp", created only
// where no file has the name. Names of that form whose process has ended,
// or of this process that no save of it holds, were left by saves that
// never ended; each successful save removes those in its folder. Nothing
// else is ever removed.
#pragma once

#include <string>

#include "platform/win32.h"
#include "qxtypes.h"

struct QXSaveTarget {
    std::string path;          // drive text of the file saved (links followed)
    bool exists = false;       // a file is there now
    bool severalNames = false; // it has more than one name: copied in place
    uInt32 mode = 0;           // its permission bits, when it exists
};

// The file a save of the name writes. ERROR_SUCCESS or a Win32 error
// (pl::ResolveFinalName's).
pl::DWORD QXSaveTargetOf(const char* name, QXSaveTarget* out);

// Creates the temporary file of a save of target in the target's folder,
// read-write and shared for reading and writing, with the target's
// permission bits (the owner's reading and writing added) or, for a new
// file, the usual ones; its drive text into *temp. It is held for this
// process until QXCommitSaveTemp or QXDropSaveTemp. INVALID_HANDLE_VALUE
// with the last error on failure: ERROR_FILENAME_EXCED_RANGE when no
// temporary name fits the path limit, ERROR_FILE_EXISTS when every name
// tried was taken, or the create's error.
pl::HANDLE QXCreateSaveTemp(const QXSaveTarget& target, std::string* temp);

// Puts the closed temporary file, complete and on the disk, in the place
// of target (QXSaveTargetOf again just before), its folder's entries on the
// disk; a file replaced lends it its permissions. Then removes what saves
// that never ended left in the folder. FALSE with the last error of the
// step that failed; the temporary file then stays for the caller to drop
// and the target is as it was (a copy in place that fails part-way leaves
// the target cut short and the temporary file whole).
bool QXCommitSaveTemp(const std::string& temp, const QXSaveTarget& target);

// Removes a temporary file this process made and gives it up.
void QXDropSaveTemp(const std::string& temp);
// Gives a temporary file up without removing it (its caller removes it).
void QXForgetSaveTemp(const std::string& temp);

// True for a final name of the temporary names' form.
bool QXIsSaveTempName(const char* leaf);

// Removes, in the folder that holds the named file, the temporary files
// left by saves that never ended.
void QXReclaimSaveTemps(const std::string& pathInFolder);
