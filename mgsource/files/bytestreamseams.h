// The byte stream's way to a diagram file refnum (ByteStream.cpp,
// FileByteStream::AttachRefNum): resolves the refnum to its file descriptor.
// The diagram file I/O holds the refnums, above this floor, so the
// composition root installs the table. Least table: no refnum resolves
// (kMgErrArg).
#pragma once

#include "mgsource/files/filemgr.h"
#include "qxseams.h"
#include "qxtypes.h"

struct ByteStreamSeams {
    MgErr (*refNumToFD)(int32 refnum, File* fd);
};
extern QXSeam<ByteStreamSeams> gByteStreamSeams;
