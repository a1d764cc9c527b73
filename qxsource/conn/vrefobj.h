// Object references of the VI Server: references to panel and diagram
// objects of a VI, their cookie jar, each VI's sorted list of them, and the
// front doors for their properties and methods.
#pragma once

#include "qxsource/conn/vref.h"
#include "qxtypes.h"

constexpr MgErr kObjRefErrBad = 1055;
constexpr MgErr kObjRefErrCast = 1057;

constexpr uInt32 kObjRefFlagClosing = 0x10000;
constexpr uInt32 kObjRefFlagOwnedByVI = 0x80000;
constexpr uInt32 kObjRefFlagsDiagram = 0xC0000;

// The signature that marks a front-panel heap as an object's container.
constexpr uInt32 kObjRefFPHeapSignature = (uInt32('F') << 24) | (uInt32('P') << 16) | (uInt32('H') << 8) | uInt32('P');

// The object-reference jar of one start of the VI Server and its lock
// (vrefobj.cpp).
struct QXObjRefStart;

// An object reference. Its key in the VI's list is (container, word 3,
// word 5, word 7, word 9); word 3 is the object, words 5 and 7 the two
// identification words given at creation, word 9 is 0.
struct QXObjRef {
    void* classIface = nullptr; // the object manager's class interface (none yet)
    AppRefObj* app = nullptr;
    QXObjRefStart* start = nullptr; // the start whose jar holds the cookie
    int32 cookie = 0;
    uInt32 flags = 0;
    int32 classId = 0;
    VIRec* vi = nullptr;
    void* container = nullptr; // the panel object / heap holding the object
    int32 word3 = 0, word5 = 0, word7 = 0, word9 = 0;
    int32 wordA = 0, wordB = 0; // set through the interface (6, 8)
    // Holders keep the record allocated; a release asked while it is held
    // is made by the last holder. Guarded by its start's object-reference
    // lock.
    int32 holds = 0;
    bool releaseAsked = false;
    bool released = false;
};

bool IsAQXObjRef(int32 refnum);
// The record is not held: a release on another thread may free it at once.
// Code that uses the record while other threads may release it holds it
// (QXObjRefHold).
MgErr QXObjRefToObj(int32 refnum, QXObjRef** out);
// How many records are allocated (released records a holder still keeps
// included).
int32 QXObjRefLiveCount();
// How many object-reference jars are allocated: the running start's and
// those kept for calls that outlasted their start's stop.
int32 QXObjRefJarCount();

// An object reference held for the length of a call (null when the refnum
// is not live or the reference is released). While held, the record stays
// allocated; a release asked through ReleaseQXObjRef meanwhile is made when
// the last holder lets go, and one made otherwise (its VI going) frees the
// record only then.
class QXObjRefHold {
public:
    explicit QXObjRefHold(int32 refnum);
    ~QXObjRefHold();
    QXObjRefHold(const QXObjRefHold&) = delete;
    QXObjRefHold& operator=(const QXObjRefHold&) = delete;
    QXObjRef* get() const { return mRef; }
    QXObjRef* operator->() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }

private:
    QXObjRef* mRef;
};
// A new reference, listed with its VI. *out is not held: a caller that
// only needs the refnum takes it from refnum, set before the reference is
// listed, since a release or the VI's disposal on another thread may free
// the record as soon as it is.
MgErr NewQXObjRef(VIRec* vi, void* container, void* object, int32 appRefnum, int32 classId, uInt32 flags, int32 wordA,
                  int32 wordB, QXObjRef** out, bool tellRemote, int32* refnum = nullptr);
// The refnum of the VI's diagram reference to object (classId 0: any
// class); 1055 and 0 when there is none. Only the refnum is answered: the
// record may go on another thread as soon as the look-up ends, and a
// refnum that went meanwhile is refused where it is used.
MgErr FindQXObjRef(VIRec* vi, void* object, int32 classId, int32 wordA, int32 wordB, int32* refnum);
bool SameQXObject(int32 a, int32 b);
MgErr QXObjAttrVector(int32 refnum, int32 classId, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err,
                      int32* failIndex, PStr errText, AsyncRef** pending);
MgErr QXObjDoMethod(int32 refnum, int32 classId, int32 methodId, int32 count, QXAttrEntry* vec, uInt32 options,
                    PStr errText, AsyncRef** pending);
// The VI's object-reference cookies in list order.
int32 VIObjRefListSnapshot(VIRec* vi, int32* out, int32 max);
// Compares a key with a reference (<0, 0, >0) in the list's order.
int32 QXObjRefKeyCompare(const QXObjRef& key, const QXObjRef& ref);

extern "C" {
MgErr GetQXObjRefForDiagram(VIRec* vi, void* object, int32 classId, int32 wordA, int32 wordB,
                            int32* refnum) noexcept; // 622
MgErr ReleaseQXObjRef(int32 refnum) noexcept;        // 628
}
