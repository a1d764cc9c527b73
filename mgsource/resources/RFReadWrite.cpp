// RFReadWrite: typed reads out of resource data (short strings, string
// lists, long-string lists, paths) and adds from bytes, over a file given by
// the caller or opened and owned by the reader.
//
// Every count and length read from a resource is bounded by the resource's
// size before it is used. The data are read through a ResRef that keeps the
// resource loaded while its bytes are copied; the file objects take the
// global resource-file lock.

#include "mgsource/resources/RFReadWrite.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/resources/resource.h"

RFReadWrite::~RFReadWrite() {
    if (mRefNum) RUnregisterFile(mRefNum);
    if (mOwns && mFile) {
        mFile->Close();
        delete mFile;
    }
}

int32 RFReadWrite::RegisterKind() const {
    return kResRefKindReader;
}
int32 RFReadWriteEdit::RegisterKind() const {
    return kResRefKindManager;
}

MCCookie RFReadWrite::RefNum() {
    if (!mRefNum && mFile) mRefNum = RRegisterFile(mFile, RegisterKind());
    return mRefNum;
}

ResFile* RFReadWrite::File() const {
    if (!mFile) DAbort("Uninitialized RFReadWrite");
    return mFile;
}

MgErr RFReadWrite::Open(Path path, int32 mode, uInt32* type, uInt32* creator) {
    if (mFile) return kMgErrArg;
    QXResFile* file = nullptr;
    const MgErr err = ResFileFactory::OpenByPath(path, mode, &file, type, creator);
    if (err) return err;
    mFile = file;
    mOwns = true;
    return kMgErrNone;
}

MgErr RFReadWrite::GetData(uInt32 type, int32 id, const uChar** data, int32* size, ResRef* keep) {
    *data = nullptr;
    *size = 0;
    if (!mFile) return kMgErrNoMatch;
    MgErr err = mFile->RGet(type, id, keep);
    if (err) return err;
    *data = keep->Get() ? keep->Get()->DataPtr() : nullptr;
    *size = keep->Get() ? keep->Get()->DataSize() : 0;
    return kMgErrNone;
}

MgErr RFReadWrite::CopyString(int32 id, PStr buf) {
    if (!buf) return kMgErrArg;
    buf[0] = 0;
    const uChar* data;
    int32 size;
    ResRef keep;
    const MgErr err = GetData(FourCC("STR "), id, &data, &size, &keep);
    if (err) return err;
    // A resource of 0 bytes has no length byte at all.
    if (!data || size < 1) return kMgErrNoMatch;
    const int32 len = (size - 1) & 0xFF;
    std::memcpy(buf + 1, data + 1, size_t(len));
    buf[0] = uChar(len);
    return kMgErrNone;
}

MgErr RFReadWrite::GetIndString(int32 id, int32 index, PStr buf) {
    if (!buf) return kMgErrArg;
    buf[0] = 0;
    if (!mFile) return kMgErrNoMatch;
    ConstPStr p = nullptr;
    const MgErr err = mFile->RGetIndStrAddr(&p, id, index, FourCC("STR#"));
    if (err) return err;
    std::memcpy(buf, p, size_t(p[0]) + 1);
    return kMgErrNone;
}

MgErr RFReadWrite::GetIndLStr(uInt32 type, int32 id, int32 index, LStrHandle* out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    const uChar* data;
    int32 size;
    ResRef keep;
    const MgErr err = GetData(type, id, &data, &size, &keep);
    if (err) return err;
    if (!data || size < 4) return kMgErrNoMatch;
    const int32 count = int32(GetBE32(data));
    if (index < 1 || index > count) return kMgErrNoMatch;
    int64 off = 4;
    for (int32 i = 1;; i++) {
        if (off + 4 > size) return kMgErrNoMatch;
        const int32 n = int32(GetBE32(data + off));
        if (n < 0 || off + 4 + n > size) return kMgErrNoMatch;
        if (i == index) {
            LStrHandle h = reinterpret_cast<LStrHandle>(AZNewHandle(n + 4));
            if (!h) return kMgErrMemFull;
            (*h)->cnt = n;
            std::memcpy((*h)->str, data + off + 4, size_t(n));
            *out = h;
            return kMgErrNone;
        }
        off += (int64(n) + 4 + 3) & ~int64(3);
    }
}

MgErr RFReadWrite::GetPath(uInt32 type, int32 id, Path* out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    const uChar* data;
    int32 size;
    ResRef keep;
    MgErr err = GetData(type, id, &data, &size, &keep);
    if (err) return err;
    if (!data || size <= 0) return kMgErrNoMatch;
    Path p = nullptr;
    FUnFlattenPathBounded(data, &p, size, &err);
    if (err) {
        if (p) FDestroyPath(&p);
        return err;
    }
    *out = p;
    return kMgErrNone;
}

MgErr RFReadWrite::AddBytes(const void* p, int32 size, uInt32 type, int32 id, ConstPStr name) {
    if (!mFile) return kMgErrNoMatch;
    return mFile->RAddBytes(p, size, type, id, name);
}
