// The generic refnum manager: sessions that outside libraries keep under
// refnum objects, their classes' callbacks, and the exported UD functions
// through which libraries register sessions themselves.
//
// A generic refnum object (qxsource/server/refobj.h) holds, besides its name:
//   ownedBlock  the session holder, a 4-byte DS block with the library's
//               session value (null: no session);
//   ownedPtr    a copy of the class identifier the session belongs to;
//   data        saved bytes no library could take, written back unchanged;
//   savedSize   4 + the length of the library's data in the saved form.
//
// Invariants:
//  1. Holders and identifier copies are made, changed and freed only under
//     the refnum-object lock, and only for registered objects.
//  2. No library callback runs under that lock: the lock is not recursive,
//     and a library may call the UD functions from its callbacks. The copy
//     callback fills a local holder that is stored under the lock after.
//  3. Every call into a library runs under the fault guard; a fault or an
//     exception ends the call, never the engine.
//  4. A session is closed by whoever takes it out of its object: taking
//     and releasing are one step under the lock, and the close callback
//     runs after it on the value taken. Of two closers only one closes; a
//     session attached while the library closes the old one stays.
//
// Calls: the refnum objects and the object manager's generic classes
// (server), the clean-up table (exec), the application event queue (vi).
#include "qxsource/dio/genericmgr.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "platform/faultguard.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/objmgr.h"
#include "qxdata/omgeneric.h"
#include "qxsource/dio/genericint.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/vi/appevent.h"

// Calls proc with n 32-bit arguments and answers its 32-bit result. *popped receives how many
// argument bytes the callee itself removed from the stack, which LibCall compares with the class's
// convention.
extern "C" int32 QXGenLibCall(void* proc, const uInt32* args, int32 n, int32* popped);

using namespace genmgr;

namespace {

// Carries one call through the fault guard, which hands its function a single pointer: proc, args
// and n go in; popped, result and threw come back.
struct LibCallArgs {
    void* proc;
    const uInt32* args;
    int32 n;
    int32 popped;
    int32 result;
    bool threw;
};

// Exceptions thrown by library code end here, inside the fault guard.
int LibCallThunk(void* p) {
    auto* a = static_cast<LibCallArgs*>(p);
    try {
        // When the callee throws, this assignment never happens and result stays 0; threw is what
        // tells LibCall to ignore it.
        a->result = QXGenLibCall(a->proc, a->args, a->n, &a->popped);
    } catch (...) {
        a->threw = true;
    }
    // The guard's int result is not used by LibCall; the outcome travels in the struct.
    return 0;
}

// A name as a short string (cut at 255 bytes).
void ToPStr(const char* s, uChar (&out)[256]) {
    // A null name becomes an empty short string. Longer names are cut because the length has to
    // fit the single byte at out[0].
    size_t n = s ? std::strlen(s) : 0;
    if (n > 255) n = 255;
    out[0] = uChar(n);
    if (n) std::memcpy(out + 1, s, n);
}

// As ToPStr, for a long string. At length 0 the copy is skipped, so a null handle, which
// GenRefnumFromSession passes on as the name, is not dereferenced here.
void LStrToPStr(LStrHandle h, uChar (&out)[256]) {
    int32 n = LStrLenH(h);
    if (n > 255) n = 255;
    out[0] = uChar(n);
    if (n) std::memcpy(out + 1, (*h)->str, size_t(n));
}

// The length byte decides how much is taken, not a terminating zero; a null pointer gives an empty
// string.
std::string PStrText(ConstPStr p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// The class's own description wins when it has one; otherwise its manager's is used. The pointer
// leads into the registered object, so callers here take the registry lock first and keep it while
// they read or write through it.
GenMgrDesc* DescOf(const void* id) {
    if (auto* cls = dynamic_cast<OMRCGenClass*>(OMFindClass(id)); cls && cls->Described()) return &cls->Desc();
    if (auto* mgr = dynamic_cast<OMRCGenClassMgr*>(OMClassMgrFromId(id))) return &mgr->Desc();
    return nullptr;
}

// The null test comes first because OMIdKind reads the identifier.
bool IsGenericId(const void* id) {
    return id && IsGenericClassOMIdKind(OMIdKind(id));
}

// Sets callback n's name in the class's description and its manager's.
MgErr SetCallbackName(const void* id, int32 n, const char* name) {
    // Maps the callback index to its text field. n is not checked, so callers must pass 0 to
    // kGenCallbackCount - 1.
    constexpr int32 kField[kGenCallbackCount] = {kGDCallback0, kGDCallback1, kGDCallback2, kGDCallback3,
                                                 kGDCallback4, kGDCallback5, kGDCallback6};
    om::RegistryLock lock;
    auto* mgr = dynamic_cast<OMRCGenClassMgr*>(OMClassMgrFromId(id));
    if (!mgr) return kMgErrArg;
    if (mgr->Desc().SetText(kField[n], name)) return kMgErrMemFull;
    // DescOf may hand back the manager's own description, which is already set. A class with a
    // description of its own needs the name too, since lookups read that one first.
    if (GenMgrDesc* d = DescOf(id); d && d != &mgr->Desc() && d->SetText(kField[n], name)) return kMgErrMemFull;
    return kMgErrNone;
}

// The clean-up table hands back the 32-bit datum AttachToObject registered, which is the object's
// address. If that address is no longer registered, the close takes nothing and answers 0.
int32 CloseOnStop(int32 datum) {
    return GenRefnumCloseSession(reinterpret_cast<RefObj*>(uintptr_t(uInt32(datum))));
}

// Frees the session of a registered object (and a nameless object itself).
// Under the refnum-object lock.
void ReleaseLocked(RefObj* obj) {
    // Only the holder's memory is freed here. The library is not told, so a caller that wants the
    // session closed must have read its value before.
    if (obj->ownedBlock) DSDisposePtr(obj->ownedBlock);
    obj->ownedBlock = nullptr;
    if (obj->ownedPtr) OMIdDispose(obj->ownedPtr);
    obj->ownedPtr = nullptr;
    // A named object stays registered without a session and can be given another. A nameless one
    // is gone after this line, so it must be the last use of obj.
    if (LStrLenH(obj->name) == 0) RefObjDispose(obj);
}

// Frees the session (and, for a nameless object, the object). Takes the
// refnum-object lock.
void ReleaseSession(RefObj* obj, bool removeCleanup) {
    if (!obj) return;
    // Done before our lock is taken, since the clean-up table has its own. The entry is matched by
    // the same procedure and datum that registered it.
    if (removeCleanup) RTSetCleanupProc(&CloseOnStop, int32(W(obj)), kCleanRemove);
    ThMutexLock hold(RefObjLock());
    // The second argument is false wherever the refnum-object lock is already held and true where
    // it is not, because that lock is not recursive.
    if (!RefObjIsRegistered(obj, false, nullptr)) return;
    ReleaseLocked(obj);
}

// Takes the session out of a registered object for its closer (invariant
// 4): a copy of its class identifier (empty without one) and the session,
// the object released. False for an unregistered object.
bool TakeSession(RefObj* obj, std::vector<uChar>* id, int32* session, bool* hasSession) {
    ThMutexLock hold(RefObjLock());
    // Registration is tested before any field is read. This also makes a second closer stop here
    // when the first has already disposed of a nameless object.
    if (!obj || !RefObjIsRegistered(obj, false, nullptr)) return false;
    *hasSession = obj->ownedBlock != nullptr;
    *session = obj->ownedBlock ? *reinterpret_cast<int32*>(obj->ownedBlock) : 0;
    // The identifier is copied byte for byte because ReleaseLocked frees the original, while the
    // closer still needs it to find the class after the lock is gone.
    if (obj->ownedPtr) {
        const auto* p = static_cast<const uChar*>(obj->ownedPtr);
        id->assign(p, p + OMIdAnySize(p));
    }
    ReleaseLocked(obj);
    return true;
}

} // namespace

// ---- Library calls and classes ------------------------------------------------------

bool genmgr::LibCall(void* proc, int32 version, std::initializer_list<uInt32> args, int32* result, bool checkVersion) {
    // args points into the caller's initializer list, which lives until the call expression ends,
    // so the pointer must not be kept beyond this function.
    LibCallArgs a{proc, args.begin(), int32(args.size()), 0, 0, false};
    int ignored = 0;
    const int sig = pl::GuardedCall(&LibCallThunk, &a, &ignored);
    // A fault shows as a nonzero signal, an exception as threw. Both leave *result as the caller
    // set it, so callers put their own error code in its place.
    if (sig || a.threw) return false;
    // A cdecl callee leaves its arguments on the stack, so 0 bytes are expected. With any other
    // version the callee removes 4 bytes per argument: two arguments give 8.
    const int32 expected = version == kGenCallbackCdecl ? 0 : 4 * a.n;
    // A mismatch is only reported; the result still counts and the call succeeds.
    if (checkVersion && a.popped != expected)
        GEN_SITE(kDbgWarn).Printf("A library callback of version %ld took %ld bytes of arguments off the stack",
                                  long(version), long(a.popped));
    if (result) *result = a.result;
    return true;
}

// The strings are copied out under the registry lock, so the answer stays usable after it is
// released. A non-generic or unknown identifier gives the defaults: known false, version 1,
// clean-up mode -1.
ClassInfo genmgr::LookupClass(const void* id) {
    ClassInfo info;
    if (!IsGenericId(id)) return info;
    om::RegistryLock lock;
    GenMgrDesc* d = DescOf(id);
    if (!d) return info;
    info.known = true;
    info.version = d->mInt[kGDCallbackVersion];
    info.cleanupMode = d->mInt[kGDCleanupMode];
    if (const char* t = d->Text(kGDLibrary)) info.library = t;
    if (const char* t = d->Text(kGDCallback5)) info.describeName = t;
    return info;
}

// Only the lookup runs under the registry lock taken here, not the later call of the address.
void* genmgr::ClassCallback(const void* id, int32 n, int32* version) {
    if (!IsGenericId(id)) return nullptr;
    om::RegistryLock lock;
    GenMgrDesc* d = DescOf(id);
    if (!d) return nullptr;
    // Set as soon as a description is found, even if the callback then turns out to be missing.
    // Without a description the caller's value is kept, which is why callers preset it.
    if (version) *version = d->mInt[kGDCallbackVersion];
    void* proc = nullptr;
    if (GenMgrGetCallback(d, n, &proc) != kMgErrNone) return nullptr;
    return proc;
}

MgErr genmgr::StoreSessionLocked(RefObj* obj, int32 session, const void* classId) {
    // The holder is made once and then overwritten in place, so a session value of 0 still counts
    // as a session: what tells "none" is the null holder.
    if (!obj->ownedBlock && !(obj->ownedBlock = DSNewPClr(4))) return kMgErrMemFull;
    std::memcpy(obj->ownedBlock, &session, 4);
    // The cached size was the old session's; kept bytes give way to a
    // session a library holds.
    obj->savedSize = 0;
    // A session of 0 leaves the saved bytes in place, so they can still be written back.
    if (session != 0 && obj->data) {
        DSDisposeHandle(obj->data);
        obj->data = nullptr;
    }
    // Only the first identifier is kept; later attachments to the same object do not replace it.
    if (!obj->ownedPtr && classId && !(obj->ownedPtr = OMIdDupAny(classId))) return kMgErrMemFull;
    return kMgErrNone;
}

MgErr genmgr::AttachToObject(RefObj* obj, int32 session, const void* classId, int32 cleanupMode) {
    if (!obj) return kMgErrArg;
    {
        // The inner block ends the lock before LookupClass takes the registry lock and before the
        // clean-up table is touched.
        ThMutexLock hold(RefObjLock());
        if (!RefObjIsRegistered(obj, false, nullptr)) return kMgErrArg;
        if (MgErr err = StoreSessionLocked(obj, session, classId)) return err;
    }
    // Mode 0 defers to the class. If the class was defined with -1, a call with 0 resolves to -1
    // and registers nothing.
    const int32 mode = cleanupMode == 0 ? LookupClass(classId).cleanupMode : cleanupMode;
    // The clean-up table has a lock of its own: it is not taken under ours.
    if (mode != -1 && mode != kCleanRemove) RTSetCleanupProc(&CloseOnStop, int32(W(obj)), mode);
    return kMgErrNone;
}

// *session is left alone when the answer is false, so callers that ignore the answer set it to 0
// beforehand.
bool genmgr::SessionOf(RefObj* obj, int32* session) {
    ThMutexLock hold(RefObjLock());
    if (!obj || !RefObjIsRegistered(obj, false, nullptr) || !obj->ownedBlock) return false;
    std::memcpy(session, obj->ownedBlock, 4);
    return true;
}

// Builds a generic refnum type descriptor holding the class name, then the type name. The caller
// owns the block and frees it with DSDisposePtr. Null means a name above 255 bytes or no memory.
TD* GenRefnumTypeFromNames(const char* className, const char* typeName) {
    const size_t cn = className ? std::strlen(className) : 0, tn = typeName ? std::strlen(typeName) : 0;
    if (cn > 255 || tn > 255) return nullptr;
    // Each name takes a length byte plus its text, rounded up to an even size: 3 characters take 4
    // bytes, 4 characters take 6.
    const int32 cpad = int32(cn + 1 + ((cn + 1) & 1)), tpad = int32(tn + 1 + ((tn + 1) & 1));
    // The 6 header bytes are the size word, the type code, the flag byte and the refnum kind.
    // Names of 3 and 4 characters give 6 + 4 + 6 = 16, with the second length byte at offset 10.
    // The largest size is 518, so it fits the size word.
    const int32 size = 6 + cpad + tpad;
    // The block comes cleared, which leaves the flag byte and the padding bytes zero without
    // writing them.
    auto* p = reinterpret_cast<uChar*>(DSNewPClr(size));
    if (!p) return nullptr;
    TDPutU16(p, uInt16(size));
    p[2] = uChar(kTDRefnum);
    TDPutU16(p + 4, uInt16(kRefGeneric));
    p[6] = uChar(cn);
    if (cn) std::memcpy(p + 7, className, cn);
    p[6 + cpad] = uChar(tn);
    if (tn) std::memcpy(p + 7 + cpad, typeName, tn);
    return reinterpret_cast<TD*>(p);
}

void* GenClassIdFromNames(const char* className, const char* typeName, int32 kind) {
    const size_t cn = className ? std::strlen(className) : 0, tn = typeName ? std::strlen(typeName) : 0;
    // The type name goes before the class name here, the reverse of this function's own
    // parameters. The caller frees the identifier with OMIdDispose.
    return OMIdMakeGeneric(typeName, int32(tn), className, int32(cn), kind);
}

// Makes the class manager and then the class, each only if missing. With a manager already there,
// library, callback names, mode and version are ignored and its description stays.
MgErr GenClassDefine(const void* id, const char* library, const char* openName, const char* closeName,
                     int32 cleanupMode, int32 version) {
    if (!IsGenericId(id)) return kMgErrArg;
    // Held across check and creation, so that no other thread can add the same manager or class in
    // between.
    om::RegistryLock lock;
    const std::string name = PStrText(OMIdGenClass(id));
    if (!dynamic_cast<OMRCGenClassMgr*>(OMClassMgrFromId(id))) {
        GenMgrDesc desc;
        if (desc.SetText(kGDLibrary, library) || desc.SetText(kGDCallback0, openName) ||
            desc.SetText(kGDCallback1, closeName))
            return kMgErrMemFull;
        desc.mInt[kGDCleanupMode] = cleanupMode;
        desc.mInt[kGDCallbackVersion] = version;
        auto* mgr = new (std::nothrow) OMRCGenClassMgr(id, name.c_str(), nullptr, nullptr, desc);
        if (!mgr) return kMgErrMemFull;
        const MgErr err = OMAddClassMgr(mgr);
        if (err && err != kMgErrNotSupported) return err; // a generic manager has nothing to build
    }
    OMClass* cls = OMFindClass(id);
    if (!cls) {
        uChar pname[256];
        ToPStr(name.c_str(), pname);
        if (MgErr err = OMDefineClass(id, pname, pname, 0)) return err;
        cls = OMFindClass(id);
    }
    if (auto* g = dynamic_cast<OMRCGenClass*>(cls)) return OMParse(g, id, GenMgrDescValues{});
    return kMgErrNone;
}

MgErr GenClassFromLibrary(const void* id, const char* library, const char* describeName, int32 version) {
    // No open or close name is known yet; the describe callback supplies them below. Mode -1 means
    // sessions get no clean-up unless the attaching call asks for one.
    if (MgErr err = GenClassDefine(id, library, nullptr, nullptr, -1, version)) return err;
    if (MgErr err = SetCallbackName(id, kGenCbDescribe, describeName)) return err;
    int32 v = version;
    void* describe = ClassCallback(id, kGenCbDescribe, &v);
    // A library without a reachable describe callback is no error; the class just stays without
    // further callbacks.
    if (!describe) return kMgErrNone;
    // The describe callback names the callbacks in their index order; names
    // 7 and 8 have no callback on this engine.
    for (int32 i = 0; i < 9; ++i) {
        // A new handle each round with a zero length, so a callback that writes no name leaves it
        // empty and nothing is stored for that index.
        LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr(4));
        if (!h) return kMgErrMemFull;
        int32 status = 0;
        if (!LibCall(describe, v, {uInt32(i), W(&h)}, &status)) {
            GEN_SITE(kDbgWarn).Printf("An exception was thrown while registering data in external library");
            // A failed call skips only this name; the loop goes on with the next index.
            status = kMgErrGeneric;
        }
        MgErr err = kMgErrNone;
        // The describe index is left out so that the library cannot rename the callback in use.
        // Indexes 7 and 8 are asked for but dropped by the bound, which also keeps
        // SetCallbackName's index in range.
        if (status == 0 && i < kGenCallbackCount && i != kGenCbDescribe && LStrLenH(h) > 0) {
            const std::string name(reinterpret_cast<const char*>((*h)->str), size_t(LStrLenH(h)));
            err = SetCallbackName(id, i, name.c_str());
        }
        // The callback got the handle's address and may have changed it, even to null.
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        if (err) return err;
    }
    return kMgErrNone;
}

// Builds a cluster type from the elements: each is copied into a byte buffer, wrapped and named if
// asked, and appended to the body. The caller owns the result. Null stands for bad arguments, an
// oversized type or no memory.
TD* GenRefnumBuildClusterTD(const TD* refnumTD, int32 count, const GenMethodElement* elements) {
    // The element count is stored in a 16-bit word, hence the upper bound.
    if (count < 0 || (count > 0 && !elements) || count > 0xFFFF) return nullptr;
    std::vector<uChar> body;
    for (int32 i = 0; i < count; ++i) {
        const GenMethodElement& e = elements[i];
        // A builtin of -1 stands for the refnum type itself; any other value picks a built-in
        // type.
        const TD* inner = e.builtin == -1 ? refnumTD : BuiltinTD(e.builtin);
        if (!inner) return nullptr;
        const auto* ib = reinterpret_cast<const uChar*>(inner);
        std::vector<uChar> elt(ib, ib + TDSize(inner));
        if (e.wrap) {
            // Puts a 4-byte header before the element. Its size word stays 0 until the final size
            // is known, and its flag byte is the one the name flag goes into below.
            std::vector<uChar> w(4);
            w[2] = uChar(0x83);
            w.insert(w.end(), elt.begin(), elt.end());
            elt.swap(w);
        }
        if (e.name) {
            const size_t n = std::strlen(e.name);
            if (n > 255) return nullptr;
            elt[3] |= uChar(kTDFlagName);
            elt.push_back(uChar(n));
            elt.insert(elt.end(), e.name, e.name + n);
            // Keeps the size even: a 16-byte element named "in" grows to 19 bytes and is padded to
            // 20, while "ref" gives 20 at once.
            if (elt.size() & 1) elt.push_back(0);
        }
        if (elt.size() > 0xFFFF) return nullptr;
        // Written last because the wrapper and the name change the size; it replaces the size
        // copied from the inner type.
        TDPutU16(elt.data(), uInt16(elt.size()));
        body.insert(body.end(), elt.begin(), elt.end());
    }
    const size_t total = 6 + body.size();
    if (total > 0xFFFF) return nullptr;
    auto* p = reinterpret_cast<uChar*>(DSNewPClr(int32(total)));
    if (!p) return nullptr;
    TDPutU16(p, uInt16(total));
    p[2] = uChar(kTDCluster);
    TDPutU16(p + 4, uInt16(count));
    if (!body.empty()) std::memcpy(p + 6, body.data(), body.size());
    return reinterpret_cast<TD*>(p);
}

// ---- Sessions ---------------------------------------------------------------------------

int32 GenRefnumCloseSession(RefObj* obj) {
    // Holds its own copy of the identifier, since the object and its copy are released before the
    // library is called.
    std::vector<uChar> id;
    int32 session = 0;
    bool hasSession = false;
    // Answers 0 for an unregistered object, so closing again after a nameless object is gone does
    // no harm and calls no library.
    if (!TakeSession(obj, &id, &session, &hasSession)) return 0;
    int32 status = 0;
    if (hasSession && !id.empty()) {
        int32 version = 1;
        if (!LookupClass(id.data()).known) {
            // No library can be told; the record is released all the same,
            // or nothing could ever free it (a refnum read from saved data
            // of a class this process never learnt).
            GEN_SITE(kDbgPrintf).Printf("There is not enough information to close the session");
        } else if (void* close = ClassCallback(id.data(), kGenCbClose, &version)) {
            if (!LibCall(close, version, {uInt32(session)}, &status)) {
                GEN_SITE(kDbgWarn).Printf("An exception was thrown while closing a session in external library");
                // The session has already left its object, so a failed close is reported but
                // cannot be tried again through the refnum.
                status = kMgErrGeneric;
            }
        }
    }
    return status;
}

void GenRefnumDisposeData(RefObj* obj) {
    // The library's close status is dropped, as disposing has no way to report it.
    GenRefnumCloseSession(obj);
}

// A holder is what counts, not its value: a registered object with session 0 is valid.
bool GenRefnumIsValid(RefObj* obj) {
    int32 session = 0;
    return SessionOf(obj, &session);
}

int32 GenRefnumEventReg(RefObj** ref, const void* classId, void* eventData) {
    if (!IsGenericId(classId)) {
        GEN_SITE(kDbgWarn).Printf("Events are not valid for this refnum type");
        return 0;
    }
    if (!LookupClass(classId).known) {
        GEN_SITE(kDbgWarn).Printf("There is not enough information to complete event unregistration.");
        return 0;
    }
    int32 version = 1;
    void* events = ClassCallback(classId, kGenCbEvents, &version);
    if (!events) return 0;
    int32 session = 0;
    // Without a reference, or without a session in it, the callback gets session 0.
    // GenMgrRefnumQuery relies on this by passing null.
    if (ref) SessionOf(*ref, &session);
    int32 status = 0;
    if (!LibCall(events, version, {uInt32(session), W(eventData)}, &status)) {
        GEN_SITE(kDbgWarn).Printf("An exception was thrown while registering events in external library");
        return kMgErrGeneric;
    }
    return status;
}

namespace {

RefObj* LoadRef(const void* refnum) {
    RefObj* obj = nullptr;
    // Copied bytewise, so the refnum need not be aligned in the data that holds it.
    if (refnum) std::memcpy(&obj, refnum, sizeof obj);
    return obj;
}

void StoreRef(void* refnum, RefObj* obj) {
    std::memcpy(refnum, &obj, sizeof obj);
}

} // namespace

MgErr GenMgrSeamCopyData(const TD* td, const void* src, void* dst) {
    if (!src || !dst) return kMgErrArg;
    RefObj* s = LoadRef(src);
    RefObj* d = LoadRef(dst);
    // The destination may still hold the source's address (a plain copy
    // came first): that is no object of its own.
    if (d == s) d = nullptr;
    const MgErr err = GenRefnumCopyData(td, &s, &d);
    // Stored on failure too. If the destination held the source's address, a failed copy leaves
    // null there, so the two never end up sharing one object.
    StoreRef(dst, d);
    return err;
}

void GenMgrSeamDisposeData(void* refnum) {
    if (refnum) GenRefnumDisposeData(LoadRef(refnum));
}

MgErr GenRefnumFromSession(uInt32 session, void* refnum, const TD* td) {
    if (!refnum) return kMgErrArg;
    RefObj* obj = nullptr;
    // With no name and no object given, this makes a nameless object; -1 means the session is not
    // closed on stop.
    const MgErr err = GenRefnumAttachSession(nullptr, int32(session), nullptr, &obj, td, -1);
    StoreRef(refnum, err ? nullptr : obj);
    return err;
}

MgErr GenRefnumToSession(const void* refnum, uInt32* session, uInt32* second) {
    if (!session) return kMgErrArg;
    int32 s = 0;
    // The answer is ignored on purpose: a refnum without a session gives 0 and no error.
    SessionOf(LoadRef(refnum), &s);
    *session = uInt32(s);
    if (second) *second = 0;
    return kMgErrNone;
}

void PostUIWakeup() {
    PostInternalAppEvent(kWAppWindow, 5, 0, 0, 0, 0, 0, 0, kWKeyLast, -1);
}

MgErr GenMgrRefnumQuery(OMRCGenClassMgr*, const void* id, void* out) {
    return GenRefnumEventReg(nullptr, id, out);
}

bool GenMgrCheck(OMRCGenClassMgr* mgr) {
    if (!mgr) return false;
    om::RegistryLock lock;
    const char* library = mgr->Desc().Text(kGDLibrary);
    // A manager passes when it names a library; whether that library can be loaded is not tested.
    return library && *library;
}

void GenMgrInstallOMHooks() {
    OMSetGenRefnumQuery(&GenMgrRefnumQuery);
    OMSetGenMgrCheck(&GenMgrCheck);
}

// Undoes GenMgrInstallOMHooks, so the object manager no longer calls into this module.
void GenMgrRemoveOMHooks() {
    OMSetGenRefnumQuery(nullptr);
    OMSetGenMgrCheck(nullptr);
}

extern "C" {

// Copies a session by asking the library for a new one. The class comes from td, not from the
// source object, and the new session goes into the destination's own object or a fresh nameless
// one.
MgErr GenRefnumCopyData(const TD* td, RefObj** src, RefObj** dst) noexcept {
    if (!td || !src || !dst) return kMgErrArg;
    int32 session = 0;
    if (!*src || !SessionOf(*src, &session)) {
        // An empty source empties the destination, closing its session, unless it is the source's
        // own object.
        if (*dst && *dst != *src) GenRefnumDisposeData(*dst);
        *dst = nullptr;
        return kMgErrNone;
    }
    const void* id = TDGetOMId(td);
    if (!LookupClass(id).known) return kMgErrArg;
    int32 version = 1;
    void* copy = ClassCallback(id, kGenCbCopy, &version);
    // A class without a copy callback is no error; the destination is left as it is.
    if (!copy) return kMgErrNone;
    RefObj* target = *dst;
    // An existing destination object is reused only if it is still registered and distinct from
    // the source.
    if (!target || target == *src || !RefObjIsRegistered(target, true, nullptr)) {
        target = nullptr;
        if (MgErr err = RefObjFindOrCreate(nullptr, &target, td)) return err;
    }
    // Outside the lock (invariant 2): the library may look sessions up.
    int32 holder = 0;
    int32 status = 0;
    if (!LibCall(copy, version, {uInt32(session), W(&holder)}, &status)) {
        GEN_SITE(kDbgWarn).Printf("An exception was thrown while copying data in external library");
        status = kMgErrGeneric;
    }
    {
        ThMutexLock hold(RefObjLock());
        // Tested again because the lock was not held while the library ran, and the target may
        // have been disposed of meanwhile.
        if (!RefObjIsRegistered(target, false, nullptr)) return kMgErrArg;
        if (MgErr err = StoreSessionLocked(target, holder, id)) return err;
    }
    *dst = target;
    return status;
}

int32 GenCookieToSession(RefObj* obj, int32* session, int32* found) noexcept {
    if (!session) return 1;
    *session = 0;
    const bool has = obj && SessionOf(obj, session);
    // Tells a session of 0 from none: an object holding 0 gives found 1, an object without a
    // holder gives found 0, and *session is 0 in both cases.
    if (found) *found = has ? 1 : 0;
    return 0;
}

MgErr GenRefnumAttachSession(LStrHandle name, int32 session, RefObj* obj, RefObj** out, const TD* td,
                             int32 cleanupMode) noexcept {
    const bool named = LStrLenH(name) > 0;
    const bool registered = obj && RefObjIsRegistered(obj, true, nullptr);
    // With no name, no usable object and no place for the answer, a new object could never be
    // reached, so none is made.
    if (!named && !registered && !out) return kMgErrNone;
    RefObj* target = obj;
    // A name outranks the object passed in: even a registered obj is set aside for the one found
    // or made under that name.
    if (named || !registered) {
        uChar pname[256];
        LStrToPStr(name, pname);
        target = nullptr;
        if (MgErr err = RefObjFindOrCreate(pname, &target, td)) return err;
    }
    if (MgErr err = AttachToObject(target, session, td ? TDGetOMId(td) : nullptr, cleanupMode)) return err;
    if (out) *out = target;
    return kMgErrNone;
}

MgErr GenRefnumReleaseSession(RefObj* obj) noexcept {
    // Forgets the session without calling the library's close callback, unlike
    // GenRefnumCloseSession; the clean-up entry goes too.
    ReleaseSession(obj, true);
    return kMgErrNone;
}

MgErr GenClassDefineByNames(const char* className, const char* typeName, const char* library, const char* openName,
                            const char* closeName, int32 cleanupMode, int32 version) noexcept {
    if (!className || !*className) return kMgErrArg;
    TD* td = GenRefnumTypeFromNames(className, typeName);
    if (!td) return kMgErrMemFull;
    // The identifier is taken from td, so td is disposed of only after its last use.
    const void* id = TDGetOMId(td);
    MgErr err =
        LookupClass(id).known ? kMgErrNone : GenClassDefine(id, library, openName, closeName, cleanupMode, version);
    DSDisposePtr(reinterpret_cast<UPtr>(td));
    return err;
}

MgErr GenRefnumOpenSession(const char* className, const char* typeName, int32 typeWord, RefObj** ref,
                           const TD* td) noexcept {
    void* id = GenClassIdFromNames(className, typeName, typeWord);
    if (!id) return kMgErrMemFull;
    // Frees the identifier on each of the returns below.
    struct IdHold {
        void* p;
        ~IdHold() { OMIdDispose(p); }
    } hold{id};
    if (!ref) return kMgErrArg;
    if (!OMFindClass(id) && !LookupClass(id).known) {
        GEN_SITE(kDbgPrintf).Printf("There is not enough information to open a session");
        return kMgErrArg;
    }
    int32 version = 1;
    void* open = ClassCallback(id, kGenCbOpen, &version);
    // A class without an open callback is no error, and *ref is left untouched.
    if (!open) return kMgErrNone;
    RefObj* obj = *ref;
    LStrHandle name = nullptr;
    bool made = false;
    // A registered object is opened again under its own name; otherwise a nameless object is made
    // and the callback gets an empty string, not a null handle.
    if (obj && RefObjIsRegistered(obj, true, nullptr)) {
        if (MgErr err = RefObjGetName(obj, &name, -1)) return err;
    } else {
        obj = nullptr;
        if (MgErr err = RefObjFindOrCreate(nullptr, &obj, td)) return err;
        made = true;
        if (LStrFromPtr(&name, 0, nullptr)) return kMgErrMemFull;
    }
    int32 session = 0, status = 0;
    // The library receives the address of the name handle and may change it, so the handle found
    // there afterwards is the one freed.
    if (!LibCall(open, version, {W(&name), W(&session)}, &status)) {
        GEN_SITE(kDbgWarn).Printf("An exception was thrown while opening a session in external library");
        status = kMgErrGeneric;
    }
    if (name) DSDisposeHandle(reinterpret_cast<UHandle>(name));
    // Mode 0 applies the class's clean-up mode. A failed attachment is handled below just like a
    // failed open.
    if (status == 0) status = AttachToObject(obj, session, id, 0);
    // Only an object made in this call is disposed of. The caller's own object survives a failed
    // open, and *ref is not changed to a disposed one.
    if (status != 0 && made) {
        ThMutexLock lock(RefObjLock());
        RefObjDispose(obj);
        return status;
    }
    *ref = obj;
    return status;
}

MgErr GenClassAddMethod(int32 typeWord, const char* className, const char* typeName, int32 count,
                        const GenMethodElement* elements, int32 methodId) noexcept {
    if (count < 0 || (count > 0 && !elements)) return kMgErrArg;
    void* id = GenClassIdFromNames(className, typeName, typeWord);
    TD* refTD = GenRefnumTypeFromNames(className, typeName);
    // Set up before the null test, so that if only one of the two could be made it is still freed.
    struct Hold {
        void* id;
        TD* td;
        ~Hold() {
            OMIdDispose(id);
            if (td) DSDisposePtr(reinterpret_cast<UPtr>(td));
        }
    } hold{id, refTD};
    if (!id || !refTD) return kMgErrMemFull;
    om::RegistryLock lock;
    OMClass* cls = OMFindClass(id);
    if (!cls) return kMgErrOMNoClass;
    // Drops the top two bits: 0x40000005 becomes 5. The member is then looked up under that number
    // with kGenMemberFlag added.
    const int32 libId = methodId & 0x3FFFFFFF;
    // Adding the same method again succeeds and keeps the first definition, even if the elements
    // differ. The registry lock spans this test and the addition.
    if (OMFindClassMember(cls, libId | kGenMemberFlag)) return kMgErrNone;
    TD* args = GenRefnumBuildClusterTD(refTD, count, elements);
    if (!args) return count > 0 ? kMgErrArg : kMgErrMemFull;
    uChar name[256];
    // The member's name is its number in decimal, so method 5 is named "5".
    ToPStr(std::to_string(libId).c_str(), name);
    auto* member = new (std::nothrow) OMRCGenMember(name, libId, args, nullptr);
    DSDisposePtr(reinterpret_cast<UPtr>(args));
    if (!member) return kMgErrMemFull;
    const MgErr err = OMAddMember(cls, member);
    member->Release(); // the class holds its own reference
    return err;
}

// ---- Exports for outside libraries ---------------------------------------------------

MgErr UDRegisterSesn(const char* refName, int32 session, const char* className, const char* typeName, RefObj** refOut,
                     int32 cleanupMode, const char* library, int32 callbackVersion, const char* openName,
                     const char* closeName) {
    // refOut is read as well as written: on entry it must hold null or an object to reuse.
    if (!className || !*className || !typeName || !*typeName || !refOut) return kMgErrArg;
    TD* td = GenRefnumTypeFromNames(className, typeName);
    if (!td) return kMgErrMemFull;
    struct TdHold {
        TD* p;
        ~TdHold() { DSDisposePtr(reinterpret_cast<UPtr>(p)); }
    } hold{td};
    const void* id = TDGetOMId(td);
    if (!LookupClass(id).known) {
        // The library, callback names and version matter only for the first registration of a
        // class.
        if (MgErr err = GenClassDefine(id, library, openName, closeName, cleanupMode, callbackVersion)) return err;
    }
    uChar pname[256];
    ToPStr(refName, pname);
    RefObj* obj = *refOut;
    bool reuse = false;
    if (obj) {
        ThMutexLock lock(RefObjLock());
        if (RefObjIsRegistered(obj, false, nullptr)) {
            const int32 n = LStrLenH(obj->name);
            // The object is reused when its name equals refName after the 255-byte cut; two empty
            // names also match.
            reuse = n == pname[0] && (n == 0 || std::memcmp((*obj->name)->str, pname + 1, size_t(n)) == 0);
            if (!reuse && obj->ownedBlock) {
                DSDisposePtr(obj->ownedBlock);
                obj->ownedBlock = nullptr;
            }
        }
    }
    // Under another name the session goes to the object found or made for refName, and *refOut
    // changes to that one.
    if (!reuse) {
        obj = nullptr;
        if (MgErr err = RefObjFindOrCreate(pname, &obj, td)) return err;
    }
    if (MgErr err = AttachToObject(obj, session, id, cleanupMode)) return err;
    *refOut = obj;
    return kMgErrNone;
}

MgErr UDUnregisterSesn(RefObj** ref) {
    if (!ref) return kMgErrNone;
    // The library's close callback is not called here: the library that unregisters the session
    // remains in charge of it.
    ReleaseSession(*ref, true);
    *ref = nullptr;
    return kMgErrNone;
}

MgErr UDCookieToSesn(RefObj** ref, int32* session) {
    if (!session) return kMgErrArg;
    *session = 0;
    // A null reference, or one without a session, answers 0 in *session and no error.
    if (ref) SessionOf(*ref, session);
    return kMgErrNone;
}

MgErr UDCookieToName(LStrHandle* name, RefObj** ref) {
    if (!name || !ref || !*ref || !RefObjIsRegistered(*ref, true, nullptr)) return kMgErrArg;
    return RefObjGetName(*ref, name, -1);
}

} // extern "C"

const GenCodeEntry* GenMgrGenCodeList(int32* count) {
    // Static, because the caller keeps the returned pointer after this function ends; the count is
    // taken from the array, so a new entry needs no other change.
    static const GenCodeEntry kEntries[] = {
        {368, GenCodeProcOf(&GenRefnumCopyData)},      {369, GenCodeProcOf(&VidraGetAttribute)},
        {370, GenCodeProcOf(&VidraSetAttribute)},      {715, GenCodeProcOf(&GenCookieToSession)},
        {716, GenCodeProcOf(&GenRefnumAttachSession)}, {717, GenCodeProcOf(&GenRefnumReleaseSession)},
        {720, GenCodeProcOf(&GenClassDefineByNames)},  {721, GenCodeProcOf(&GenRefnumOpenSession)},
        {722, GenCodeProcOf(&GenClassAddMethod)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
