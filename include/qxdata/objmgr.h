// The object manager: the classes of refnums.
//
// Every refnum type carries an identifier (qxsource/typeddata/omid.h). The registry maps
// an identifier to a class record through the class managers registered with
// it, each answering for some refnum kinds; a manager registered earlier wins
// for identifiers that several accept. A class record holds its identifier,
// its names, its parents (in the order added) and its members (sorted by
// name). Class, member and parent-link records are reference-counted.
//
// Locking: one recursive registry lock, made by OMInit, is held by every
// entry point below that looks at or changes the registry, its managers or
// their classes, so classes may be found or made from any thread (type
// comparisons make classes on demand). Managers' own operations are called
// with it held. OMInit and OMUninit run on the main thread at start-up and
// shut-down; no lookup may run concurrently with OMUninit.
#pragma once

#include "qxapi/cookie.h"
#include "qxdata/GenericList.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

constexpr MgErr kMgErrOMNoClassMgr = 1112;
constexpr MgErr kMgErrOMNoClass = 1113;

// Reference-counted base of class, member and parent-link records: the count
// starts at 1; Release at 0 deletes the object.
class OMObject {
public:
    OMObject() = default;
    OMObject(const OMObject&) = delete;
    OMObject& operator=(const OMObject&) = delete;
    virtual ~OMObject() = default;
    virtual int32 AddRef();
    virtual int32 Release();

private:
    int32 mRefCount = 1;
};

class OMClass;

// A parent link: bit 0 of the flags marks an interface link.
class OMParentLink : public OMObject {
public:
    OMParentLink(OMClass* parent, int32 flags);
    ~OMParentLink() override;
    OMClass* Parent() const { return mParent; }
    int32 Flags() const { return mFlags; }

private:
    OMClass* mParent;
    int32 mFlags;
};
constexpr int32 kOMInterfaceLink = 0x1;

// A member (property, method or event): its names (the first is its name),
// flags and member id.
class OMMember : public OMObject {
public:
    OMMember(ConstPStr name, int32 flags, int32 id);
    ConstPStr Name() const { return mName; }
    int32 Flags() const { return mFlags; }
    int32 Id() const { return mId; }

protected:
    ~OMMember() override = default;

private:
    uChar mName[256];
    int32 mFlags;
    int32 mId;
};

class OMClass : public OMObject {
public:
    // The identifier is copied (OMIdDup with its type). A null name or third
    // name takes the short name. Throws QXExcept(2) when out of memory.
    OMClass(const void* id, int32 kindData, ConstPStr name, ConstPStr shortName, ConstPStr third = nullptr);
    ~OMClass() override;
    virtual ParamList<OMParentLink>& Parents() { return mParents; }
    virtual ParamList<OMMember>& Members() { return mMembers; }

    const void* Id() const { return mId; }
    int32 KindData() const { return mKindData; }
    ConstPStr Name() const { return mName; }
    ConstPStr ShortName() const { return mShortName; }
    ConstPStr ThirdName() const { return mThird; }
    // True when id is the identifier the class holds or compares equal to it
    // in identity mode.
    bool AnswersTo(const void* id) const;

private:
    void* mId;
    int32 mKindData;
    uChar mShortName[256];
    uChar mName[256];
    uChar mThird[256];
    ParamList<OMParentLink> mParents;
    ParamList<OMMember> mMembers;
};

// A class manager; its virtual operations are in slot order.
class OMClassMgr {
public:
    OMClassMgr() = default;
    OMClassMgr(const OMClassMgr&) = delete;
    OMClassMgr& operator=(const OMClassMgr&) = delete;
    virtual ~OMClassMgr(); // releases its classes from the last to the first
    virtual MgErr Init() { return kMgErrNone; }
    virtual bool AcceptsId(const void* id) { return AcceptsIdKind(id); }
    virtual bool AcceptsIdKind(const void* id);
    virtual bool AcceptsKind(int32 kind) = 0;
    virtual OMClass* FindClass(const void* id);
    // The per-manager yes/no query (what OMIdClassCheck reports for a class).
    virtual bool Query(OMClass* /*cls*/) { return false; }
    virtual MgErr GetClassNames(const void* id, PStr name, PStr shortName);
    virtual MgErr DefineClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData);
    virtual bool IsAncestor(const void* ancestorId, const void* classId);
    virtual MgErr MakeClass(const void* /*id*/) { return kMgErrNone; }

    ParamList<OMClass>& Classes() { return mClasses; }

protected:
    // A new class record of the manager's own type (the list holds it).
    virtual OMClass* NewClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData);

private:
    ParamList<OMClass> mClasses;
};

// ---- Registry ---------------------------------------------------------------
MgErr OMInit();
void OMUninit();
// The object manager's answers to the identifier layer's class seam.
struct OMClassSeams;
const OMClassSeams* OMClassSeamsTable();
bool OMIsInitialised();
// Appends a manager (the registry then owns it) and returns its Init's
// result; 1 for a null manager or without a registry (the manager is then
// deleted).
MgErr OMAddClassMgr(OMClassMgr* mgr);
OMClassMgr* OMClassMgrFromId(const void* id);
OMClass* OMClassFromId(const void* id);
OMClass* OMFindClass(const void* id);
MgErr OMDefineClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData);
// Adds parentId's class as a parent of classId's class. 1 when either class
// is missing, when they are the same class, or when the parent descends from
// the class (a cycle); 0 without change when the parent is already an
// ancestor; 1112 when no manager accepts classId.
MgErr OMAddParent(const void* classId, const void* parentId, int32 flags);
bool OMIsAncestor(const void* ancestorId, const void* classId);
bool OMAreRelated(const void* a, const void* b);
bool OMClassImplements(const TD* a, const TD* b);
bool OMClassHasInterfaceParent(const void* id);
MgErr OMGetClassNames(const void* id, PStr name, PStr shortName);
// Parents (flags 0 only) are searched before the class's own members.
OMMember* OMFindMember(const void* id, int32 memberId);
OMMember* OMFindClassMember(OMClass* cls, int32 memberId);
// Inserts before the first member whose name compares greater; 1 for a null
// class or member.
MgErr OMAddMember(OMClass* cls, OMMember* member);
// 4 for a non-generic identifier; else the generic kind of its class's
// description, or of its manager's when no class exists.
int32 OMGenClassKind(const void* id);

// Where the class names of built-in object classes are read from (string
// lists 20000 and 19100 of the application resource file). 0: none.
void OMSetAppResFile(MCCookie file);
MCCookie OMAppResFile();

extern "C" {
QX_EXPORT int32 OMEventFired(int32 refnum, uChar** className, uChar** typeName, int32 eventId, void* data);
QX_EXPORT MgErr OMGetClassPropListIds(const void* id, void* out1, void* out2);
}

// Registry internals shared by the manager modules.
namespace om {
// Holds the registry lock (recursive) for its lifetime.
class RegistryLock {
public:
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};
} // namespace om
