// The built-in object-class table of the VI Server and its lookups.
//
// Every VI Server member (property, method, event) belongs to one of the 157
// object classes. The table is constant data in a fixed order: the index of
// an entry is the class index, and on this target the class id carried by a
// class's refnum type equals its index (the VI class is 2, GObject 3). Each
// entry holds its members' records: the type index of each value, the member
// flags that decide access and behaviour, and the help topic.
//
// The object-reference class table (ObjRefClassTable) is sorted by class id
// and ended by an entry with id 0; its size is known at compile time.
//
// Everything here reads constant tables: no lock, callable from any thread.
#pragma once

#include "qxtypes.h"

// Member flags (property and method records alike).
constexpr uInt32 kQXMemberNoReservation = 0x1;      // usable without the editing reservation
constexpr uInt32 kQXMemberChangesVI = 0x2;          // loads the panel first, marks the VI changed
constexpr uInt32 kQXMemberRemoteForbidden = 0x8;    // refused for remote callers
constexpr uInt32 kQXMemberRootLevel = 0x20;         // runs at the main loop's root level for external code
constexpr uInt32 kQXMemberType6 = 0x40;             // usable on a VI of type 6
constexpr uInt32 kQXMemberType4 = 0x80;             // usable on a VI of type 4
constexpr uInt32 kQXMemberRetainsRefs = 0x400;      // values carry references the TCP VI Server retains
constexpr uInt32 kQXMemberExcludedVI = 0x1000;      // usable on a VI whose flag word B has 0x80000
constexpr uInt32 kQXMemberLiftsLock = 0x400000;     // the VI's lock is lifted for the call
constexpr uInt32 kQXMemberRefusedLocked = 0x800000; // refused while the VI is locked

// Property record.
struct QXPropRecord {
    int32 visibility; // 0 public, 2 and 3 restricted, -1 no property with this id
    int32 typeIndex;  // in the table of object-class types
    uInt32 flags;
    int32 access;          // 1 writable, 0 read-only
    const char* helpTopic; // empty for hidden members
    int32 ordinal;         // within the class
    int32 reserved;        // -1
};

// One method parameter: type index and direction.
struct QXMethodParam {
    int32 typeIndex;
    int32 direction; // 1 input, 2 output, 3 both
};
constexpr int32 kQXParamIn = 1;
constexpr int32 kQXParamOut = 2;
constexpr int32 kQXParamInOut = 3;

// Method record. Parameter 0 is the return value or error out.
struct QXMethodRecord {
    int32 visibility; // 0 public, 1 served by other clients, 2 restricted, -1 none
    uInt32 flags;
    int32 paramCount;
    int32 secondCount;
    const QXMethodParam* params;
    const char* helpTopic;
};

// Event record.
struct QXEventRecord {
    int32 code; // its two top bits distinguish kinds
    int32 zero;
    int32 fieldCount;
    const int32* fields;
    const char* helpTopic;
    int32 zero2;
};

// One entry of the object-class table. Member ids of a class are consecutive
// from the first id; a count of 0 comes with a first id of -1.
struct QXObjClassEntry {
    int32 typeIndex; // index of the class's refnum type in the object-class types
    int32 propCount;
    int32 firstProp;
    const QXPropRecord* props;
    int32 methodCount;
    int32 firstMethod;
    const QXMethodRecord* methods;
    int32 eventCount;
    int32 firstEvent;
    const QXEventRecord* events;
    int32 parent; // class index, -1 for none
    int32 reserved;
    int32 serial; // grows through the table
    const char* name;
};

// Object-reference class entry.
struct QXObjRefClassEntry {
    int16 classId;
    int16 code1;
    int16 code2;
    int32 flags; // bit 0: references of this class carry a data-type part
    int32 resourceNumber;
    int32 further;
};

constexpr int32 kQXObjClassCount = 157;
constexpr int32 kQXClassGeneric = 0;
constexpr int32 kQXClassApplication = 1;
constexpr int32 kQXClassVI = 2;
constexpr int32 kQXClassGObject = 3;
constexpr int32 kQXClassControl = 13;

// The table (kQXObjClassCount entries) and one entry (null outside).
const QXObjClassEntry* ObjClassTable();
const QXObjClassEntry* ObjClassAt(int32 index);
// The class id of an entry (the id its refnum type carries).
int32 ObjClassIdAt(int32 index);

// Class index of a class id, or -1.
int32 FindClassIndex(int32 classId);
// Exact byte comparison of the names; -1 when none. name need not end in NUL.
int32 ClassIndexByName(const char* name, int32 length);
int32 ClassIdByName(const char* name, int32 length);
// True when ancestorId is classId or one of its parents.
bool ClassIsA(int32 classId, int32 ancestorId);

// Member records, searched in the class and then its parents. With a path
// (int32 count, then that many ids) the class moves to the class of each
// intermediate property's value type.
const QXPropRecord* GetClassPropertyRecord(int32 classId, int32 propId, const int32* path);
const QXMethodRecord* GetClassMethodRecord(int32 classId, int32 methodId);
const QXEventRecord* GetClassEventRecord(int32 classId, int32 eventId);
bool PropertyHasFlag(int32 classId, int32 propId, const int32* path, uInt32 mask);
bool MethodHasFlag(int32 classId, int32 methodId, uInt32 mask);
// The help topic of a method of the application or VI class, else
// "unknown method selector".
const char* MethodHelpTopic(int32 methodId);

// The value type of a property (path: count then ids, or null) and of a
// method's parameter i (0: the return value or error out), as the member's
// handler reads and writes it; null when the member or parameter does not
// exist or its value has no fixed type. The descriptors are constant.
struct TD;
const TD* GetPropertyTD(int32 classId, int32 propId, const int32* path);
const TD* GetMethodParamTD(int32 classId, int32 methodId, int32 index);
// The refnum type of a class (an object refnum carrying its id); null for
// an id no class has.
const TD* ClassTD(int32 classId);
// The index of the element of a cluster type whose name is name (-1 when
// none or not a cluster), and in offset the byte offset of that element's
// type from the start of cluster.
int32 FindClusterElementByName(const TD* cluster, ConstPStr name, int32* offset);
// True for a property whose value is a record of its own that no type
// descriptor describes (it cannot be flattened or unflattened).
bool PropertyValueIsRecord(int32 classId, int32 propId, const int32* path);

// The object-reference class table: kQXObjRefClassCount entries plus the
// terminating entry with id 0, sorted by class id.
// The number of entries is fixed at compile time, so concurrent first
// lookups never race on counting it.
constexpr int32 kQXObjRefClassCount = 156;
const QXObjRefClassEntry* ObjRefClassTable();
constexpr int32 ObjRefClassCount() {
    return kQXObjRefClassCount;
}
// Binary search; null when the class has no entry.
const QXObjRefClassEntry* ObjRefClassFind(int32 classId);
bool ObjClassHasTypePart(int32 classId);

// The scripting class of a panel or diagram object: this target has no
// scripting classes; with report set it writes a report and answers 3
// (GObject), otherwise 0.
int32 ScriptingClassMissing(void* container, void* object, int32 kind, bool report);
