// The byte stream's way to a diagram file refnum (ByteStream.cpp,
// FileByteStream::AttachRefNum): resolves the refnum to its file descriptor
// and holds the refnum's use until the stream ends with it, so that a close
// on another clump meanwhile leaves the file open until then.
// The diagram file I/O holds the refnums, above this floor, so the
// composition root installs the table. Least table: no refnum resolves
// (kMgErrArg).
#pragma once

#include "mgsource/files/filemgr.h"
#include "qxseams.h"
#include "qxtypes.h"

struct ByteStreamSeams {
    // The file of a live refnum and a use of it (to end with endUse).
    MgErr (*useRefNum)(int32 refnum, File* fd, void** use);
    void (*endUse)(void* use);
};
extern QXSeam<ByteStreamSeams> gByteStreamSeams;
