// Internals shared by the VI Server's reference modules (the reference core
// of vrefcore.h, asyncref.cpp, vrefobj.cpp); not for other subsystems.
#pragma once

#include <vector>

#include "mgsource/threads/thread.h"
#include "qxsource/conn/vref.h"

// What the VI Server keeps per VI: its VI references, its this-VI reference,
// the reference whose property or method call is in progress, and its object
// references (sorted by their key). Guarded by the list lock.
struct VIServerVIState {
    std::vector<int32> refs;
    int32 thisVIRef = 0;
    // References that found the VI in memory among refs (kVIRefFlagLeavesVI:
    // viewers', opens by name, opens by path of a VI in memory), and whether a
    // release found only those left: the close it did not make is owed to
    // the last of them.
    int32 leavingRefs = 0;
    bool closeOwed = false;
    std::vector<int32> objRefs;
    // VI properties this target keeps beside the VI object (the VI property handlers).
    struct Props {
        uInt32 panelWord = 0;   // the panel's first word (edit mode on open: 0x800000)
        uInt16 flagGroup13 = 0; // flag groups 13 and 14 of the panel
        uInt16 flagGroup14 = 0;
        int32 keptRef = 0;              // the reference kept for the VI (hidden property)
        std::vector<uChar> autoLogPath; // flattened path, empty for none
    } props;
};

// The list lock (taken alone, never across a callback or seam call) and the
// per-VI state (call with the list lock held; null when none and !create).
ThMutex VIServerListLock();
VIServerVIState* VIServerStateOf(VIRec* vi, bool create);
const uChar* VIServerVIName(const VIRec* vi);
bool VIServerIsRemote(uInt32 options, const AppRefObj* app);
// A Boolean configuration token (false when unset or unreadable).
bool VIServerReadBoolToken(int32 token);
// ThisApp and every application object in the application-reference jar.
MgErr VIServerAppJarList(std::vector<AppRefObj*>* out);

// Calls in progress (vrefholds.cpp): a call through an object reference keeps
// the reference's VI as a VI reference's hold does. VIServerTakeMarkSlot
// gives the thread its slot (false when none can be had), before any lock
// is taken; VIServerMarkVICall then names the VI among the thread's marks
// (no lock, no allocation) until VIServerUnmarkCall ends the innermost mark.
// VIServerAwaitCallsOnVI waits until no other thread's mark names the VI
// (or one of its VI references); called with no lock held.
bool VIServerTakeMarkSlot();
void VIServerMarkVICall(const VIRec* vi);
void VIServerUnmarkCall();
void VIServerAwaitCallsOnVI(const VIRec* vi);
// Entries (vrefstop.cpp, "The stop"): VIServerEnterCall puts a mark that names
// no VI on the thread's marks before an entry looks in a jar, a list or
// their locks, which the VI Server's stop frees; false, with no mark left,
// once the stop has begun (or when the thread has no slot), and the entry
// answers as the stopped VI Server does. VIServerUnmarkCall ends the mark,
// after every lock it guarded is left. VIServerNameMarkVI names vi in the
// thread's innermost mark (an entry's).
bool VIServerEnterCall();
void VIServerNameMarkVI(const VIRec* vi);
// Starts a stop kept for calls that outlasted it ("Refnums of one start and
// of another", vrefstop.cpp): VIServerEndKeptNativeCall ends a native call
// counted on a record of one (a late finish that no start running now
// answers); VIServerKeptStartCount tells how many have not retired yet.
void VIServerEndKeptNativeCall(int32 refnum);
int32 VIServerKeptStartCount();

// Object references (vrefobj.cpp). Each start has a jar of its own, with
// its lock: ObjRefJarInit makes the running start's.
struct QXObjRefStart;
MgErr ObjRefJarInit();
// The stop ends the use of the running start's jar (no call finds anything
// in it any more) and releases the references left open that no call
// holds; one a call holds goes at the end of its last hold, in its own jar.
// Answers the start's jar, for ObjRefJarFree once nothing can use it (at
// once when no call outlasted the stop, else with the kept start, when it
// retires), and in *held whether a call (on this thread too) still holds
// one of its references.
QXObjRefStart* ObjRefJarDispose(bool* held);
// Frees the jar, its lock and the records left in it; null is ignored.
void ObjRefJarFree(QXObjRefStart* start);
MgErr ThisApp_ReleaseObjRef(void* objRef);
MgErr ThisApp_ReleaseObjRefUnlessOwned(void* objRef);
MgErr ThisApp_ObjAttrVector(void* objRef, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                            PStr errText, AsyncRef** pending);
MgErr ThisApp_ObjDoMethod(void* objRef, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                          AsyncRef** pending);
MgErr ThisApp_TypeCastObjRef(void* objRef, const void* srcTD, const void* dstTD, uInt32 options, int32* out,
                             PStr errText);
void DisposeVIObjRefs(VIRec* vi);
// The first word of the main data space of the object reference's VI (0
// when none), read while the reference is held.
int32 QXObjRefVIDataWord(int32 refnum);
