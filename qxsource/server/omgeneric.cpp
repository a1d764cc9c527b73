// Generic refnum classes: descriptions, the generic class manager, classes
// and members, callback resolution, class descriptions (OMParse) and event
// firing.
//
// Calls the external-code loader (callbacks), the path manager (a class's
// path) and the execution system's event runtime (firing). Descriptions and
// classes are read and changed under the registry lock; the manager counter
// is only touched when a manager is made (by the generic refnum manager,
// under that lock).
#include "qxdata/omgeneric.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxapi/strings.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/omid.h"

namespace {

// Numbers each generic manager as it is constructed: the first gets 0, and the count is never
// reset, so a number is not given out again after its manager is destroyed.
int32 gMgrCounter = 0;
GenEventDispatchProc gDispatcher = nullptr;
GenMgrCheckProc gMgrCheck = nullptr;
GenRefnumQueryProc gRefnumQuery = nullptr;

// Maps a callback number to the text field that holds its name. GenMgrGetCallback uses the same
// number for the resolved address in mCache, so the order here must follow the callback numbers.
constexpr int32 kCallbackField[kGenCallbackCount] = {kGDCallback0, kGDCallback1, kGDCallback2, kGDCallback3,
                                                     kGDCallback4, kGDCallback5, kGDCallback6};
// Starting values by position: entry i belongs to integer field i. A field inserted in the middle
// needs its value inserted here too, or each later default moves to the wrong field.
constexpr int32 kDefaultInts[kGDIntCount] = {1, 1, 1, 1, 4, 1, 1, 0, 0, kRefGenericTag, 1, 1, 0, 0};

// Null stays null, while an empty text becomes a one-byte block. OMParse relies on that
// difference: null takes the manager's value, an empty text replaces it. The block comes from
// DSNewPtr, so release it with FreeText, not delete.
char* DupText(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    auto* p = reinterpret_cast<char*>(DSNewPtr(int32(n + 1)));
    if (p) std::memcpy(p, text, n + 1);
    return p;
}

void FreeText(char*& p) {
    if (p) DSDisposePtr(reinterpret_cast<UPtr>(p));
    p = nullptr;
}

// Replaces *slot with a copy of text; 2 when the copy fails.
MgErr ReplaceText(char*& slot, const char* text) {
    // The copy is made before the old text is freed, so a failed allocation leaves the slot as it
    // was, and text may even point at the slot's own string.
    char* copy = DupText(text);
    if (text && !copy) return kMgErrMemFull;
    FreeText(slot);
    slot = copy;
    return kMgErrNone;
}

// A flat copy of as many bytes as TDSize reports. Null comes back both for a null descriptor and
// for a failed allocation, so callers cannot tell the two apart.
TD* CopyTD(const TD* td) {
    if (!td) return nullptr;
    int32 size = TDSize(td);
    auto* p = reinterpret_cast<TD*>(DSNewPtr(size));
    if (p) std::memcpy(p, td, size_t(size));
    return p;
}

void FreeTD(TD*& td) {
    if (td) DSDisposePtr(reinterpret_cast<UPtr>(td));
    td = nullptr;
}

// The first element of a cluster descriptor.
const uChar* ClusterFirst(const uChar* c) {
    // Skips the six-byte head: the size word at 0, the type code at byte 2 and the element count
    // at 4.
    return c + 6;
}

} // namespace

// ---- Descriptions -----------------------------------------------------------------

GenMgrDesc::GenMgrDesc() : mText{}, mInt{}, mCache{}, mExtra(nullptr), mLib(nullptr) {
    std::memcpy(mInt, kDefaultInts, sizeof mInt);
}

// The description owns its texts, its extra record and its library handle. Addresses handed out by
// GenMgrGetCallback lie in that library, so they must not be called once the description is gone.
GenMgrDesc::~GenMgrDesc() {
    for (char*& t : mText)
        FreeText(t);
    if (mExtra) {
        if (mExtra->path) FDestroyPath(&mExtra->path);
        FreeText(mExtra->text1);
        FreeText(mExtra->text2);
        delete mExtra;
    }
    if (mLib) UnloadExternalLib(static_cast<pl::HMODULE>(mLib));
}

MgErr GenMgrDesc::SetText(int32 field, const char* text) {
    if (field < 0 || field >= kGDTextCount) return kMgErrArg;
    if (field == kGDLibrary || field == kGDCallback0 || field == kGDCallback1 || field == kGDCallback2 ||
        field == kGDCallback3 || field == kGDCallback4 || field == kGDCallback5 || field == kGDCallback6) {
        // A new library or callback name: resolve again.
        for (void*& c : mCache)
            c = nullptr;
    }
    return ReplaceText(mText[field], text);
}

// Copies only the texts and integers. The library handle and resolved addresses stay behind, so
// each description loads the library for itself and unloads only its own handle. If a text fails,
// earlier ones are already replaced and the integers are untouched.
MgErr GenMgrDesc::CopyFrom(const GenMgrDesc& other) {
    for (int32 i = 0; i < kGDTextCount; ++i)
        if (MgErr err = SetText(i, other.mText[i])) return err;
    std::memcpy(mInt, other.mInt, sizeof mInt);
    return kMgErrNone;
}

// Resolves callback n on first use and remembers the address. Success with a null *out means that
// no callback is named, so callers must test the pointer as well as the error.
MgErr GenMgrGetCallback(GenMgrDesc* desc, int32 n, void** out) {
    if (!desc || !out || n < 0 || n >= kGenCallbackCount) return kMgErrArg;
    *out = nullptr;
    om::RegistryLock lock;
    const char* name = desc->mText[kCallbackField[n]];
    if (!name || !*name) return kMgErrNone;
    if (desc->mCache[n]) {
        *out = desc->mCache[n];
        return kMgErrNone;
    }
    const char* lib = desc->mText[kGDLibrary];
    // A callback name without a library is an error, unlike a missing name, which is a normal
    // answer.
    if (!lib || !*lib) return kMgErrNotFound;
    std::string libName(lib);
    // Only the star is replaced, the dot stays: "abc.*" has size 5, so position 4 becomes "dll",
    // giving "abc.dll".
    if (libName.size() >= 2 && libName.compare(libName.size() - 2, 2, ".*") == 0)
        libName.replace(libName.size() - 1, 1, "dll");
    if (!desc->mLib) {
        pl::HMODULE h = nullptr;
        char errText[256];
        MgErr err = LoadExternalLib(libName.c_str(), &h, errText);
        if (err) return err;
        desc->mLib = h;
    }
    void* proc = nullptr;
    MgErr err = LoadExternalFunc(name, static_cast<pl::HMODULE>(desc->mLib), &proc);
    // Nothing is cached on failure, so the next call looks the function up again, though the
    // library stays loaded.
    if (err) return err;
    desc->mCache[n] = proc;
    *out = proc;
    return kMgErrNone;
}

// ---- Class manager ---------------------------------------------------------------------

OMRCGenClassMgr::OMRCGenClassMgr(const void* classId, const char* name, const char* text2, const char* text3,
                                 const GenMgrDesc& desc)
    : mName(DupText(name ? name : "")), mText2(DupText(text2)), mNumber(gMgrCounter++),
      mClassId(OMIdDup(classId, false)), mText3(DupText(text3)) {
    mDesc.CopyFrom(desc);
}

OMRCGenClassMgr::~OMRCGenClassMgr() {
    FreeText(mName);
    FreeText(mText2);
    FreeText(mText3);
    OMIdDispose(mClassId);
}

bool OMRCGenClassMgr::AcceptsKind(int32 kind) {
    return IsGenericClassOMIdKind(kind);
}

bool OMRCGenClassMgr::AcceptsIdKind(const void* id) {
    if (!mName) return false;
    // The class name follows the two-byte kind as a Pascal string. Its length byte is compared
    // first, so the memcmp stays within the name, and a manager name over 255 characters matches
    // nothing.
    ConstPStr cls = static_cast<const uChar*>(id) + 2;
    size_t n = std::strlen(mName);
    if (n != cls[0] || std::memcmp(cls + 1, mName, n) != 0) return false;
    // Besides the generic kinds, an identifier whose kind equals this manager's own number is
    // accepted, provided the name matched.
    return AcceptsKind(OMIdKind(id)) || OMIdKind(id) == mNumber;
}

bool OMRCGenClassMgr::Query(OMClass*) {
    // The hook's answer is inverted: true from the hook gives false here, and so does having no
    // hook.
    return !(gMgrCheck ? gMgrCheck(this) : true);
}

OMClass* OMRCGenClassMgr::NewClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData) {
    return new (std::nothrow) OMRCGenClass(id, name, shortName, kindData);
}

// ---- Classes and members ---------------------------------------------------------------

OMRCGenClass::OMRCGenClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData)
    : OMClass(id, kindData, name, shortName) {}

OMRCGenClass::~OMRCGenClass() {
    for (char*& t : mTexts)
        FreeText(t);
    if (mPath) FDestroyPath(&mPath);
}

// Both descriptors are copied, so the caller keeps its own. The event descriptor is not built here
// but on the first call of GenMemberEventData.
OMRCGenMember::OMRCGenMember(ConstPStr name, int32 libraryId, const TD* dataTD, const TD* secondTD)
    : OMMember(name, kGenMemberFlag, libraryId | kGenMemberFlag), mDataTD(CopyTD(dataTD)), mSecondTD(CopyTD(secondTD)) {
}

OMRCGenMember::~OMRCGenMember() {
    FreeTD(mDataTD);
    FreeTD(mSecondTD);
    FreeTD(mEventTD);
}

// Builds the event cluster once and keeps it on the member, which owns it: callers must not free
// the result. A null result is not remembered, so a later call tries again.
const TD* GenMemberEventData(OMMember* member) {
    auto* m = dynamic_cast<OMRCGenMember*>(member);
    if (!m) return nullptr;
    if (m->mEventTD) return m->mEventTD;
    if (!m->mDataTD || TDCode(m->mDataTD) != kTDCluster) return nullptr;
    // The library's elements follow a fixed head of four; each becomes an
    // element of the prepared cluster, text given as C or short strings
    // becoming long strings and 0x83 elements losing their 4-byte wrapper.
    const uChar* src = reinterpret_cast<const uChar*>(m->mDataTD);
    int32 n = TDGetU16(src + 4);
    if (n < 4) return nullptr;
    std::string body;
    const uChar* e = ClusterFirst(src);
    const uChar* end = src + TDSize(m->mDataTD);
    const TD* str = BuiltinTD(kBTDString);
    for (int32 i = 0; i < n; ++i) {
        // The library's descriptor is outside input: every element inside
        // the cluster.
        if (end - e < 4) return nullptr;
        int32 size = TDGetU16(e);
        if (size < 4 || size > end - e) return nullptr;
        // The wrapped descriptor starts at byte 4 and must fit in the rest: with an outer size of
        // 12, the inner size may be 4 to 8.
        if (i >= 4 && TDCode(TDAt(e)) == 0x83 && (size < 8 || TDGetU16(e + 4) > size - 4 || TDGetU16(e + 4) < 4))
            return nullptr;
        if (i >= 4) {
            int32 code = TDCode(TDAt(e));
            if (code == kTDHandle34 || code == kTDHandle35)
                body.append(reinterpret_cast<const char*>(TDBytes(str)), size_t(TDSize(str)));
            else if (code == 0x83)
                body.append(reinterpret_cast<const char*>(e + 4), size_t(TDGetU16(e + 4)));
            else
                body.append(reinterpret_cast<const char*>(e), size_t(size));
        }
        e += size;
    }
    // With six source elements, the last two being a plain one of 4 bytes and a 0x83 one wrapping
    // 8, the body is 12 bytes, the total 18 and the count 2. Exactly four elements give an empty
    // cluster of 6 bytes.
    int32 total = 6 + int32(body.size());
    // The size is stored in a 16-bit word, and replacing short elements by the string descriptor
    // can make the result larger than the source.
    if (total > 0xFFFF) return nullptr;
    auto* out = reinterpret_cast<uChar*>(DSNewPClr(total));
    if (!out) return nullptr;
    TDPutU16(out, uInt16(total));
    out[2] = uChar(kTDCluster);
    TDPutU16(out + 4, uInt16(n - 4));
    std::memcpy(out + 6, body.data(), body.size());
    m->mEventTD = reinterpret_cast<TD*>(out);
    return m->mEventTD;
}

// ---- Describing a class ------------------------------------------------------------------

MgErr OMParse(OMRCGenClass* cls, const void* classId, const GenMgrDescValues& v) {
    if (!cls) return kMgErrArg;
    om::RegistryLock lock;
    // A class is described once; later calls succeed without looking at their values.
    if (cls->mDescribed) return kMgErrNone;
    auto* mgr = dynamic_cast<OMRCGenClassMgr*>(OMClassMgrFromId(classId));
    if (!mgr) {
        DPrintf("OMRCGenClass: class does not belong to any generic class manager.");
        return kMgErrGeneric;
    }
    const GenMgrDesc& base = mgr->Desc();
    GenMgrDesc& d = cls->mDesc;
    for (int32 i = 0; i < kGDTextCount; ++i)
        if (MgErr err = d.SetText(i, v.text[i] ? v.text[i] : base.mText[i])) return err;
    // Integers need the hasInt flag because 0 is a valid value and cannot stand for "not given".
    for (int32 i = 0; i < kGDIntCount; ++i)
        d.mInt[i] = v.hasInt[i] ? v.ints[i] : base.mInt[i];
    // The fourth class text has no manager default, so it stays null when not given.
    const char* texts[3] = {v.classText2 ? v.classText2 : mgr->Text2(), v.classText3 ? v.classText3 : mgr->Text3(),
                            v.classText4};
    for (int32 i = 0; i < 3; ++i)
        if (MgErr err = ReplaceText(cls->mTexts[i], texts[i])) return err;
    const char* pathText = d.mText[kGDText9];
    if (pathText && *pathText) {
        Path p = nullptr;
        if (FTextToPath(reinterpret_cast<const uChar*>(pathText), int32(std::strlen(pathText)), &p) != kMgErrNone ||
            !p) {
            DPrintf("OMParse: unable to allocate memory");
            return kMgErrMemFull;
        }
        if (cls->mPath) FDestroyPath(&cls->mPath);
        cls->mPath = p;
    }
    // Set last, so that after a failure the next call fills in everything again, replacing what
    // was already stored.
    cls->mDescribed = true;
    return kMgErrNone;
}

MgErr GenClassSetCallbacksA(OMRCGenClass* cls, const char* cb0, const char* cb1, int32 version, int32 cleanupMode,
                            const char* library) {
    if (!cls) return kMgErrArg;
    om::RegistryLock lock;
    GenMgrDesc& d = cls->Desc();
    MgErr err = d.SetText(kGDLibrary, library);
    if (!err) err = d.SetText(kGDCallback0, cb0);
    if (!err) err = d.SetText(kGDCallback1, cb1);
    if (err) return err;
    // Version and cleanup mode change only after the library and both names are stored. A null
    // name removes that callback.
    d.mInt[kGDCallbackVersion] = version;
    d.mInt[kGDCleanupMode] = cleanupMode;
    return kMgErrNone;
}

MgErr GenClassSetCallbacksB(OMRCGenClass* cls, const char* cb2, const char* cb3, int32 version, int32 cleanupMode,
                            const char* library, const char* cb4, const char* cb5) {
    if (!cls) return kMgErrArg;
    om::RegistryLock lock;
    GenMgrDesc& d = cls->Desc();
    d.mInt[kGDCallbackVersion] = version;
    d.mInt[kGDCleanupMode] = cleanupMode;
    MgErr err = d.SetText(kGDLibrary, library);
    if (!err) err = d.SetText(kGDCallback2, cb2);
    if (!err) err = d.SetText(kGDCallback3, cb3);
    if (!err) err = d.SetText(kGDCallback4, cb4);
    if (!err) err = d.SetText(kGDCallback5, cb5);
    return err;
}

// The class's own description wins over its manager's; 4 is the answer when neither is found or
// the identifier is not generic.
int32 OMGenClassKind(const void* id) {
    if (!id || !IsGenericClassOMIdKind(OMIdKind(id))) return 4;
    om::RegistryLock lock;
    if (auto* cls = dynamic_cast<OMRCGenClass*>(OMFindClass(id))) return cls->Desc().mInt[kGDGenericKind];
    if (auto* mgr = dynamic_cast<OMRCGenClassMgr*>(OMClassMgrFromId(id))) return mgr->Desc().mInt[kGDGenericKind];
    return 4;
}

// ---- Events ---------------------------------------------------------------------------------

void OMSetGenEventDispatcher(GenEventDispatchProc proc) {
    gDispatcher = proc;
}

void OMSetGenMgrCheck(GenMgrCheckProc proc) {
    gMgrCheck = proc;
}

void OMSetGenRefnumQuery(GenRefnumQueryProc proc) {
    gRefnumQuery = proc;
}

MgErr OMGenRefnumQuery(const void* const* record, void* out) {
    const void* id = record ? *record : nullptr;
    // Null and odd addresses are turned away before OMIdKind reads through the pointer.
    if (!id || (reinterpret_cast<uintptr_t>(id) & 1) || !IsGenericClassOMIdKind(OMIdKind(id))) return kMgErrArg;
    om::RegistryLock lock;
    auto* mgr = dynamic_cast<OMRCGenClassMgr*>(OMClassMgrFromId(id));
    if (!mgr) return kMgErrOMNoClassMgr;
    return gRefnumQuery ? gRefnumQuery(mgr, id, out) : kMgErrNotSupported;
}

int32 GenMemberFire(OMMember* member, int32 refnum, const void* classId, void* data) {
    const TD* eventTD = GenMemberEventData(member);
    // Also stops a null or non-generic member before member->Id() is reached. The same error
    // covers each reason for a missing descriptor, not just memory.
    if (!eventTD) return kMgErrMemFull;
    // An installed dispatcher replaces the execution system's runtime entirely; the event is not
    // sent to both.
    if (gDispatcher) return gDispatcher(OMIdKind(classId), member->Id(), refnum, eventTD, data);
    return EventRTDispatchGenEvent(OMIdKind(classId), member->Id(), refnum, eventTD, data);
}
