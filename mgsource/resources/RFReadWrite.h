// The typed-resource reader: strings, string lists, long-string lists and
// paths read out of a resource file, over a given file (not owned) or one it
// opens itself. Its refnum is registered on first use (kind 0; kind 1 for
// the editing form) and removed when the reader goes.
#pragma once

#include "mgsource/memory/cookie.h"
#include "mgsource/resources/qxresfile.h"
#include "qxtypes.h"

class RFReadWrite {
public:
    RFReadWrite() = default;
    explicit RFReadWrite(ResFile* file) : mFile(file) {}
    RFReadWrite(const RFReadWrite&) = delete;
    RFReadWrite& operator=(const RFReadWrite&) = delete;
    virtual ~RFReadWrite();
    // Registers the file on first use; 0 when it cannot be registered.
    virtual MCCookie RefNum();

    // Opens a file that the reader then owns.
    MgErr Open(Path path, int32 mode, uInt32* type, uInt32* creator);
    bool HasFile() const { return mFile != nullptr; }
    // The file; a reader without one is a program error (DAbort).
    ResFile* File() const;

    // Data of (type, id); *keep holds the resource while the bytes are used.
    MgErr GetData(uInt32 type, int32 id, const uChar** data, int32* size, ResRef* keep);
    // A "STR " resource into a short-string buffer (empty on failure).
    MgErr CopyString(int32 id, PStr buf);
    // The index-th string (from 1) of a "STR#" resource (empty on failure).
    MgErr GetIndString(int32 id, int32 index, PStr buf);
    // The index-th entry (from 1) of a long-string list in a new AZ handle.
    MgErr GetIndLStr(uInt32 type, int32 id, int32 index, LStrHandle* out);
    MgErr GetPath(uInt32 type, int32 id, Path* out);
    MgErr AddBytes(const void* p, int32 size, uInt32 type, int32 id, ConstPStr name);

protected:
    virtual int32 RegisterKind() const;

private:
    bool mOwns = false;
    ResFile* mFile = nullptr;
    MCCookie mRefNum = 0;
};

// The editing form: its file is registered as a manager file (kind 1), so
// every call accepts it.
class RFReadWriteEdit : public RFReadWrite {
public:
    using RFReadWrite::RFReadWrite;

protected:
    int32 RegisterKind() const override;
};
