// Small path helpers shared by the VI loader's modules: a copy of a path,
// a path's text for reports and library names, and a folder's entries.
// Main thread only, like the loader.
#pragma once

#include <string>
#include <vector>

#include "qxapi/files.h"
#include "qxapi/paths.h"

namespace qxvi {

// A new copy of p (the empty path for a null p); null when memory is short.
Path CopyPath(Path p);
// The text of the path ("" for none).
std::string PathText(Path p);

struct FolderEntry {
    std::vector<uChar> name; // short string
    FileTypeRecord type;
};
// The entries of a folder in listing order; false when it cannot be listed
// (*noMemory set when that is for want of memory).
bool ListFolder(Path folder, std::vector<FolderEntry>* out, bool* noMemory = nullptr);

} // namespace qxvi
