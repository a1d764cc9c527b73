// What the archive code asks of the VI objects, the application start-up
// and the execution system. Those modules install their answers with
// ArchiveSetServices; until they do (and for any answer left null) the
// archive code gets the answer of an absent service:
//
//   appFilesFlagSet   the program carries no embedded files: false
//   appResFile        no application resource file is open: 0, so member
//                     look-ups skip it and error texts are empty
//   setCleanupProc    there is no calling VI to hang a cleanup on: 0
//
// The table is read under no lock: install it at start-up, before any
// archive is opened, and leave it in place until shutdown.
#pragma once

#include "mgsource/cookie.h"
#include "qxtypes.h"

using ArchiveCleanupProc = int32 (*)(void* arg);

struct ArchiveServices {
    // Whether the running program carries its own files (the
    // application-files flag of the VI objects).
    bool (*appFilesFlagSet)() = nullptr;
    // The application's resource file (its directory, when the flag is set,
    // and its error-text string lists).
    MCCookie (*appResFile)() = nullptr;
    // Registers (mode 2) or removes (mode 0) a cleanup procedure on the
    // calling top-level VI; non-zero on success.
    int32 (*setCleanupProc)(ArchiveCleanupProc proc, void* arg, int32 mode) = nullptr;
};

// Installs the table (copied); null restores the absent-service answers.
void ArchiveSetServices(const ArchiveServices* services);

bool ArchiveAppFilesFlagSet();
MCCookie ArchiveAppResFile();
int32 ArchiveSetCleanupProc(ArchiveCleanupProc proc, void* arg, int32 mode);
