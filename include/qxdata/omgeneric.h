// Generic refnum classes: the classes of refnums whose sessions and data an
// outside library handles. The generic refnum manager registers one
// OMRCGenClassMgr per library, defines the library's classes and members in
// it, and resolves the library's callbacks through the descriptions kept
// here. A class's description starts from its manager's and overrides what
// the library states for that class.
//
// Runs under the object manager's registry lock (qxdata/objmgr.h) wherever
// classes or descriptions are read or changed; callback resolution loads the
// library through the external-code loader.
#pragma once

#include "qxapi/paths.h"
#include "qxdata/objmgr.h"
#include "qxdata/td.h"

// Texts of a description, in field order (callback names among them).
enum GenDescText : int32 {
    kGDText0,
    kGDCallback0,
    kGDCallback1,
    kGDLibrary,
    kGDText4,
    kGDText5,
    kGDText6,
    kGDText7,
    kGDCallback6,
    kGDText9, // the class's path
    kGDCallback2,
    kGDCallback3,
    kGDCallback4,
    kGDCallback5,
    kGDText14,
    kGDText15,
    kGDText16,
    kGDTextCount
};

// Integers of a description, in field order.
enum GenDescInt : int32 {
    kGDI0,
    kGDI1,
    kGDI2,
    kGDI3,
    kGDGenericKind, // 1: class names alone decide; 2: related classes are compatible
    kGDI5,
    kGDI6,
    kGDI7,
    kGDI8,
    kGDRefnumKind,
    kGDCleanupMode,
    kGDCallbackVersion,
    kGDI11,
    kGDI12,
    kGDIntCount
};

constexpr int32 kGenCallbackCount = 7;

struct GenMgrDesc;

// The optional extra record of a description.
struct GenMgrExtra {
    Path path;
    char* text1;
    char* text2;
    void* spare;
    GenMgrDesc* back;
};

// A description: texts are C strings in DS pointer blocks (null when absent).
struct GenMgrDesc {
    GenMgrDesc();
    ~GenMgrDesc();
    GenMgrDesc(const GenMgrDesc&) = delete;
    GenMgrDesc& operator=(const GenMgrDesc&) = delete;

    // A copy of text (null clears); 2 when out of memory.
    MgErr SetText(int32 field, const char* text);
    const char* Text(int32 field) const { return mText[field]; }
    // Copies every text and integer of other (resolved callbacks are not
    // copied: each description resolves its own).
    MgErr CopyFrom(const GenMgrDesc& other);

    char* mText[kGDTextCount];
    int32 mInt[kGDIntCount];
    void* mCache[kGenCallbackCount];
    GenMgrExtra* mExtra;
    void* mLib; // the library the cached callbacks live in
};

// The values given to OMParse, one per description field; null texts and
// unset integers take the manager description's values.
struct GenMgrDescValues {
    const char* text[kGDTextCount] = {};
    bool hasInt[kGDIntCount] = {};
    int32 ints[kGDIntCount] = {};
    const char* classText2 = nullptr;
    const char* classText3 = nullptr;
    const char* classText4 = nullptr;
};

class OMRCGenClassMgr : public OMClassMgr {
public:
    // The class identifier is copied reduced to its class name. The
    // description's values are copied.
    OMRCGenClassMgr(const void* classId, const char* name, const char* text2, const char* text3,
                    const GenMgrDesc& desc);
    ~OMRCGenClassMgr() override;
    MgErr Init() override { return kMgErrNotSupported; } // nothing to build
    bool AcceptsKind(int32 kind) override;
    bool AcceptsIdKind(const void* id) override;
    bool Query(OMClass* cls) override;

    const char* Name() const { return mName; }
    int32 Number() const { return mNumber; }
    const void* ClassId() const { return mClassId; }
    GenMgrDesc& Desc() { return mDesc; }
    const char* Text2() const { return mText2; }
    const char* Text3() const { return mText3; }

protected:
    OMClass* NewClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData) override;

private:
    char* mName;
    char* mText2;
    int32 mNumber;
    int32 mSpare[2] = {0, 0};
    void* mClassId;
    GenMgrDesc mDesc;
    char* mText3;
};

class OMRCGenClass : public OMClass {
public:
    OMRCGenClass(const void* id, ConstPStr name, ConstPStr shortName, int32 kindData);
    ~OMRCGenClass() override;
    bool Described() const { return mDescribed; }
    GenMgrDesc& Desc() { return mDesc; }
    Path ClassPath() const { return mPath; }
    const char* Text(int32 i) const { return mTexts[i]; } // 0..2: second, third, further text

private:
    friend MgErr OMParse(OMRCGenClass*, const void*, const GenMgrDescValues&);
    UHandle mExtraHandle = nullptr;
    char* mTexts[3] = {nullptr, nullptr, nullptr};
    bool mDescribed = false;
    int32 mSpare = 0;
    GenMgrDesc mDesc;
    Path mPath = nullptr;
};

// A generic member: id = the library's id | 0x40000000, flags 0x40000000.
class OMRCGenMember : public OMMember {
public:
    // The descriptors are copied (null allowed).
    OMRCGenMember(ConstPStr name, int32 libraryId, const TD* dataTD, const TD* secondTD);
    const TD* DataTD() const { return mDataTD; }
    friend const TD* GenMemberEventData(OMMember* member);

protected:
    ~OMRCGenMember() override;

private:
    TD* mDataTD = nullptr;
    TD* mSecondTD = nullptr;
    TD* mEventTD = nullptr;
};
constexpr int32 kGenMemberFlag = 0x40000000;

// The address of callback n (0..6) of a description: null with 0 when the
// description names none; the loader's error when the library or function
// cannot be found (7 without a library name). A library name ending in ".*"
// takes the platform's library extension. Resolved addresses are cached.
MgErr GenMgrGetCallback(GenMgrDesc* desc, int32 n, void** out);

// Describes a class once; 42 when no generic manager owns the class.
MgErr OMParse(OMRCGenClass* cls, const void* classId, const GenMgrDescValues& values);
MgErr GenClassSetCallbacksA(OMRCGenClass* cls, const char* cb0, const char* cb1, int32 version, int32 cleanupMode,
                            const char* library);
MgErr GenClassSetCallbacksB(OMRCGenClass* cls, const char* cb2, const char* cb3, int32 version, int32 cleanupMode,
                            const char* library, const char* cb4, const char* cb5);

// The prepared event-data cluster of a generic member (made on first need
// and kept; null for another member, without a data descriptor or out of
// memory).
const TD* GenMemberEventData(OMMember* member);
// Fires an event member: 2 without event data, 1 when nobody is registered
// for events of that source (the class identifier's kind) and type (the
// member id), else the dispatcher's result.
int32 GenMemberFire(OMMember* member, int32 refnum, const void* classId, void* data);

// A dispatcher in place of the execution system's event runtime
// (EventRTDispatchGenEvent, which hands an event to every registration
// waiting for (source, type) and answers 1 when none waits). Null: the
// event runtime's.
using GenEventDispatchProc = int32 (*)(int32 source, int32 type, int32 refnum, const TD* eventTD, void* data);
void OMSetGenEventDispatcher(GenEventDispatchProc proc);

// A request about a generic refnum, handed to the generic refnum manager
// through the identifier's class manager. The record holds the identifier's
// address (even, non-null, of a generic kind): 1 for any other record, 1112
// when no generic manager accepts the identifier, 53 while the generic
// refnum manager has installed no handler.
using GenRefnumQueryProc = MgErr (*)(OMRCGenClassMgr* mgr, const void* id, void* out);
void OMSetGenRefnumQuery(GenRefnumQueryProc proc);
MgErr OMGenRefnumQuery(const void* const* record, void* out);

// The generic refnum manager's check on a class manager (the manager's
// query answers its negation). Null: the check holds.
using GenMgrCheckProc = bool (*)(OMRCGenClassMgr* mgr);
void OMSetGenMgrCheck(GenMgrCheckProc proc);
