// The saved form of a generic refnum inside flattened data: the class's
// library name, its describe callback's name, the callback version and the
// library's data for the session, each length-counted and big-endian.
//
// The writer runs twice over a value, first counting, then writing; the
// library is asked for its data's size in the first pass and the answer is
// cached in the object, so that the second writes exactly that many bytes.
// Whatever the library does in the second pass (refuses, lies about the
// length, faults), the form keeps that size, zero-filled, and the writer
// carries the error: the two passes always agree.
//
// Saved forms come from files and the wire: every length is checked against
// the input, and a library name read there is taken only as a bare name that
// the loader looks for along its own paths. The engine's own files and VIs
// define a class it does not know yet from the saved names (their code runs
// anyway); a network peer's bytes do not (QXDataReader::FromPeer).
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxdata/objmgr.h"
#include "qxsource/dio/genericint.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/genrefnumseams.h"
#include "qxsource/typeddata/omid.h"

using namespace genmgr;

namespace {

// What the writer needs of an object, read under the refnum-object lock.
struct SavedState {
    bool registered = false;
    bool hasSession = false;
    bool hasClass = false;
    int32 session = 0;
    int32 savedSize = 0;
    std::vector<uChar> classId;
    std::vector<uChar> kept; // the kept saved data
    bool hasKept = false;
};

SavedState ReadState(RefObj* obj) {
    SavedState s;
    if (!obj) return s;
    ThMutexLock hold(RefObjLock());
    if (!RefObjIsRegistered(obj, false, nullptr)) return s;
    s.registered = true;
    s.hasSession = obj->ownedBlock != nullptr;
    if (s.hasSession) std::memcpy(&s.session, obj->ownedBlock, 4);
    if (obj->ownedPtr) {
        const auto* p = static_cast<const uChar*>(obj->ownedPtr);
        s.classId.assign(p, p + OMIdAnySize(p));
        s.hasClass = true;
    }
    s.savedSize = obj->savedSize;
    if (obj->data) {
        auto h = reinterpret_cast<LStrHandle>(obj->data);
        s.hasKept = true;
        s.kept.assign((*h)->str, (*h)->str + LStrLenH(h));
    }
    return s;
}

void StoreSavedSize(RefObj* obj, int32 size) {
    ThMutexLock hold(RefObjLock());
    if (RefObjIsRegistered(obj, false, nullptr)) obj->savedSize = size;
}

// The counting pass writes too: the counting writer adds up the sizes.
int32 PutCounted(QXDataWriter* w, const void* bytes, int32 n) {
    w->WriteI32(n);
    if (n) w->WriteBytes(bytes, n);
    return 4 + n;
}

int32 PutZeros(QXDataWriter* w, int32 n) {
    w->WriteI32(n);
    const uChar zeros[256] = {};
    for (int32 left = n; left > 0; left -= 256)
        w->WriteBytes(zeros, left < 256 ? left : 256);
    return 4 + n;
}

// Largest data a library may declare: a flattened value lives in one handle.
constexpr int32 kMaxLibData = 0x7FFFFFFF - 64;

// The size pass: asks the library, caches 4 + length (4 alone on failure).
int32 AskSize(RefObj* obj, void* flatten, int32 version, int32 session) {
    int32 len = 0, status = 0;
    if (!LibCall(flatten, version, {uInt32(session), W(&len), 0u}, &status)) {
        GEN_SITE(kDbgWarn).Printf(
            "An exception was thrown while saving data in external library. Quorvex can't continue");
        len = 0;
    } else if (status != 0 || len < 0 || len > kMaxLibData) {
        GEN_SITE(kDbgWarn).Printf("An error occurred while saving data in an external library, data will not be saved");
        len = 0;
    }
    StoreSavedSize(obj, 4 + len);
    return 4 + len;
}

// The library's data of the cached size; on any failure that size of zeros
// and the error in the writer.
int32 WriteLibData(QXDataWriter* w, void* flatten, int32 version, int32 session, int32 cached) {
    const int32 len = cached - 4;
    auto h = reinterpret_cast<LStrHandle>(DSNewHClr(4 + len));
    if (!h) {
        GEN_SITE(kDbgWarn).Printf("Could not allocate memory to save data");
        const int32 n = PutZeros(w, len);
        w->Fail(kMgErrMemFull); // after the bytes: a failed writer writes nothing more
        return n;
    }
    (*h)->cnt = len;
    int32 outLen = len, status = 0;
    const bool returned = LibCall(flatten, version, {uInt32(session), W(&outLen), W(&h)}, &status);
    MgErr err = kMgErrNone;
    if (!returned) {
        GEN_SITE(kDbgWarn).Printf(
            "An exception was thrown while saving data in external library. Quorvex can't continue");
        err = kMgErrGeneric;
    } else if (status != 0 || outLen != len || !h || DSGetHandleSize(reinterpret_cast<UHandle>(h)) < 4 + len ||
               LStrLenH(h) != len) {
        GEN_SITE(kDbgWarn).Printf("An error occured in an external library while saving data. Quorvex can't continue");
        err = status ? status : kMgErrGeneric;
    }
    const int32 n = err ? PutZeros(w, len) : PutCounted(w, (*h)->str, len);
    if (err) w->Fail(err); // after the bytes: a failed writer writes nothing more
    // A library that faulted may have left the handle in any state, and one
    // may have freed it: it is freed only when it is still live.
    if (returned && h && DSGetHandleSize(reinterpret_cast<UHandle>(h)) >= 4)
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    return n;
}

// Reads an int32-counted block; false (error set) when the count is negative
// or runs past the input.
bool ReadCounted(QXDataReader* r, std::string* out) {
    const int32 n = r->ReadI32();
    if (r->GetError()) return false;
    if (n < 0 || int64(n) > r->Remaining()) {
        r->Fail(kMgErrCorrupt);
        return false;
    }
    out->resize(size_t(n));
    if (n) r->ReadBytes(out->data(), n);
    return !r->GetError();
}

// A library name from saved data: a bare name only, and never the engine
// itself (its exports are no class's callbacks).
bool BareLibraryName(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    if (name.find_first_of("/\\:") != std::string::npos) return false;
    return name.find("..") == std::string::npos && !ExtCodeIsEngineAlias(name.c_str());
}

void SeamSave(const TD* td, const void* refnum, QXDataWriter* w) {
    RefObj* obj = nullptr;
    if (refnum) std::memcpy(&obj, refnum, sizeof obj);
    GenRefnumSaveData(td, obj, !w->Counting(), w);
}

void SeamRegister(const TD* td, void* refnum, QXDataReader* r) {
    RefObj* obj = nullptr;
    if (!refnum) {
        GenRefnumRegisterData(td, nullptr, r);
        return;
    }
    std::memcpy(&obj, refnum, sizeof obj);
    GenRefnumRegisterData(td, &obj, r);
    std::memcpy(refnum, &obj, sizeof obj);
}

constexpr QxGenRefnumFlatSeams kFlatSeams = {&SeamSave, &SeamRegister};

} // namespace

int32 GenRefnumSaveData(const TD* td, RefObj* obj, bool write, QXDataWriter* w) {
    const void* id = td ? TDGetOMId(td) : nullptr;
    const ClassInfo info = LookupClass(id);
    int32 size = PutCounted(w, info.library.data(), int32(info.library.size()));
    size += PutCounted(w, info.describeName.data(), int32(info.describeName.size()));
    w->WriteI32(info.known ? info.version : 1);
    size += 4;
    const SavedState s = ReadState(obj);
    if (!s.registered || !s.hasClass) return size + PutCounted(w, nullptr, 0);
    // Bytes no library could take go back as they came.
    if (s.hasKept) return size + PutCounted(w, s.kept.data(), int32(s.kept.size()));
    int32 version = 1;
    void* flatten = ClassCallback(s.classId.data(), kGenCbFlatten, &version);
    if (!flatten) return size + PutZeros(w, s.savedSize > 4 ? s.savedSize - 4 : 0);
    if (!s.hasSession) return size + PutCounted(w, nullptr, 0);
    int32 cached = s.savedSize;
    if (!write || cached < 4) cached = AskSize(obj, flatten, version, s.session);
    // Nothing to ask the library for when it has no data.
    if (!write || cached == 4) return size + PutZeros(w, cached - 4);
    return size + WriteLibData(w, flatten, version, s.session, cached);
}

void GenRefnumRegisterData(const TD* td, RefObj** ref, QXDataReader* r) {
    std::string library, describe, data;
    if (!ReadCounted(r, &library) || !ReadCounted(r, &describe)) return;
    const int32 version = r->ReadI32();
    if (r->GetError() || !ReadCounted(r, &data)) return;
    const void* id = td ? TDGetOMId(td) : nullptr;
    if (!id || !IsGenericClassOMIdKind(OMIdKind(id))) {
        r->Fail(kMgErrArg);
        return;
    }
    if (!LookupClass(id).known && !library.empty()) {
        // A network peer's bytes never pick a library and an export for the
        // engine to call: a class it does not know yet is refused there.
        if (r->FromPeer()) {
            r->Fail(kMgErrOMNoClass);
            return;
        }
        // Saved data must not choose what file the engine runs as code.
        if (!BareLibraryName(library) || describe.find('\0') != std::string::npos) {
            r->Fail(kMgErrArg);
            return;
        }
        if (MgErr err = GenClassFromLibrary(id, library.c_str(), describe.c_str(), version)) {
            r->Fail(err);
            return;
        }
    }
    if (!ref) return; // read and dropped
    RefObj* obj = *ref;
    if (!obj || !RefObjIsRegistered(obj, true, nullptr)) {
        obj = nullptr;
        if (MgErr err = RefObjFindOrCreate(nullptr, &obj, td)) {
            r->Fail(err);
            return;
        }
        *ref = obj;
    }
    int32 cbVersion = 1;
    void* unflatten = ClassCallback(id, kGenCbUnflatten, &cbVersion);
    if (!unflatten) {
        if (MgErr err = AttachToObject(obj, 0, id, -1)) {
            r->Fail(err);
            return;
        }
        LStrHandle kept = nullptr;
        if (LStrFromPtr(&kept, int32(data.size()), data.data())) {
            r->Fail(kMgErrMemFull);
            return;
        }
        ThMutexLock hold(RefObjLock());
        if (obj->data) DSDisposeHandle(obj->data);
        obj->data = reinterpret_cast<UHandle>(kept);
        obj->savedSize = int32(data.size()) + 4;
        GEN_SITE(kDbgPrintf).Printf("Don't have a flatten function");
        return;
    }
    LStrHandle h = nullptr;
    if (LStrFromPtr(&h, int32(data.size()), data.data())) {
        r->Fail(kMgErrMemFull);
        return;
    }
    int32 session = 0, status = 0;
    const bool returned = LibCall(unflatten, cbVersion, {W(&session), W(&h)}, &status);
    if (returned && h && DSGetHandleSize(reinterpret_cast<UHandle>(h)) >= 4)
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    if (!returned) {
        GEN_SITE(kDbgWarn).Printf("An exception was thrown while registering data in external library");
        return;
    }
    if (status == 0) {
        if (MgErr err = AttachToObject(obj, session, id, -1)) r->Fail(err);
    }
}

const QxGenRefnumFlatSeams* GenMgrFlatSeamsTable() {
    return &kFlatSeams;
}
