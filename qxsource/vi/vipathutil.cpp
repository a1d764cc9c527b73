// Path helpers of the VI loader: copies, texts and folder listings through
// the path and file managers. No state; main thread only.
#include "qxsource/vi/vipathutil.h"

#include <cstring>

#include "qxapi/memory.h"

namespace qxvi {

Path CopyPath(Path p) {
    Path c = FEmptyPath(nullptr);
    if (c && p && FPathCpy(c, p) != kMgErrNone) FDestroyPath(&c);
    return c;
}

std::string PathText(Path p) {
    LStrHandle s = nullptr;
    std::string out;
    if (p && FPathToDSString(p, &s) == kMgErrNone && s)
        out.assign(reinterpret_cast<const char*>((*s)->str), size_t((*s)->cnt > 0 ? (*s)->cnt : 0));
    if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return out;
}

bool ListFolder(Path folder, std::vector<FolderEntry>* out, bool* noMemory) {
    out->clear();
    if (noMemory) *noMemory = false;
    CPStrHandle names = reinterpret_cast<CPStrHandle>(AZNewHClr(sizeof(int32)));
    UHandle types = AZNewHandle(0);
    bool ok = names && types && FListDir(folder, names, types) == kMgErrNone;
    if (!names || !types) {
        if (noMemory) *noMemory = true;
    } else if (ok) {
        // Every name is checked against the block before it is taken.
        const int32 count = (*names)->cnt;
        const int32 typeCount = AZGetHandleSize(types) / int32(sizeof(FileTypeRecord));
        const uChar* s = (*names)->str;
        const uChar* end = reinterpret_cast<const uChar*>(*names) + AZGetHandleSize(reinterpret_cast<UHandle>(names));
        for (int32 e = 0; e < count && e < typeCount && s < end && s + 1 + s[0] <= end; ++e, s += 1 + s[0]) {
            FolderEntry entry;
            entry.name.assign(s, s + 1 + s[0]);
            std::memcpy(&entry.type, *types + size_t(e) * sizeof entry.type, sizeof entry.type);
            out->push_back(std::move(entry));
        }
    }
    if (names) AZDisposeHandle(reinterpret_cast<UHandle>(names));
    if (types) AZDisposeHandle(types);
    return ok;
}

} // namespace qxvi
