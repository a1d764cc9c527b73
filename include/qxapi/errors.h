// Error texts and error-text folders, as external code calls them.
//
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

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

struct PathArray;
using PathArrayHandle = PathArray**;

extern "C" {

// True when the code has a text; the text is copied into *text (a DS handle,
// created or resized; an empty text disposes it and leaves null). Loads every
// error file on first use. Null text: false.
QX_EXPORT Bool8 GGetOneErrorCode(int32 code, LStrHandle* text);
// Fills *list with {count 8; the eight error folders}; a folder that cannot
// be built is not-a-path. Null list: 1. On failure the handle is disposed
// and *list set null.
QX_EXPORT MgErr GetErrorPaths(PathArrayHandle* list);

} // extern "C"
