// The engine's file selections, as the file protocol's Select uses them.
//
// The controller has no display: the application answers a selection
// without user interaction (its open- and save-file dialog substitutes).
// Those live above the component core, so the core reaches them through
// this seam; the application installs a table that hands the record to its
// substitutes.
#pragma once

#include "kqcom/kqcom.h"

// The selection record (the controller's Win32 file-dialog record, 76
// bytes; only the fields named are used).
struct KQTLFileSelection {
    uInt32 structSize; // sizeof(KQTLFileSelection)
    void* owner;
    void* instance;
    const char* filter; // pairs of zero-ended texts, ended by an empty one
    char* customFilter;
    uInt32 maxCustomFilter;
    uInt32 filterIndex;
    char* file; // in: the proposed name; out: the chosen one
    uInt32 maxFile;
    char* fileTitle;
    uInt32 maxFileTitle;
    const char* initialDir;
    const char* title;
    uInt32 flags;
    uInt16 fileOffset;
    uInt16 fileExtension;
    const char* defExt;
    int32 custData;
    void* hook;
    const char* templateName;
};
static_assert(sizeof(KQTLFileSelection) == 76);
