// What the archive code asks of the VI objects, the application start-up
// and the execution system (ArchiveSeams). Until a table is installed the
// archive code gets the answers of an absent service:
//
//   appFilesFlagSet   the program carries no embedded files: false
//   appResFile        no application resource file is open: 0, so member
//                     look-ups skip it and error texts are empty
//   setCleanupProc    there is no calling VI to hang a cleanup on: 0
//
// No module installs a table yet: the archive code answers as without them.
#pragma once

#include "mgsource/memory/cookie.h"
#include "qxseams.h"
#include "qxtypes.h"

using ArchiveCleanupProc = int32 (*)(void* arg);

struct ArchiveSeams {
    // Whether the running program carries its own files (the
    // application-files flag of the VI objects).
    bool (*appFilesFlagSet)();
    // The application's resource file (its directory, when the flag is set,
    // and its error-text string lists).
    MCCookie (*appResFile)();
    // Registers (mode 2) or removes (mode 0) a cleanup procedure on the
    // calling top-level VI; non-zero on success.
    int32 (*setCleanupProc)(ArchiveCleanupProc proc, void* arg, int32 mode);
};

// Least table: the answers of an absent service above.
extern QXSeam<ArchiveSeams> gArchiveSeams;

// The installed table's answers.
bool ArchiveAppFilesFlagSet();
MCCookie ArchiveAppResFile();
int32 ArchiveSetCleanupProc(ArchiveCleanupProc proc, void* arg, int32 mode);
