// The tagged data of a VI: named values of any type (variants), each with a
// persistence flag word, stored in
// the VI's "VITS" resource as a big-endian int32 count followed by, per tag,
// its name as an int32-counted string and its value as a flattened variant.
// The list is created when the resource is first read and freed with the VI.
// The VI Server's tag methods change lists through the set and remove
// operations below.
//
// Not locked: loading and disposal run on the main thread; callers that
// change a list from other threads hold their own lock around each call.
#pragma once

#include "qxtypes.h"

class VIRec;
struct VITagList;

// Reads a flattened tag list of n bytes into list (created when *list is
// null). 0, or 74 for a corrupt list (the list then keeps the tags read
// before the fault), 2 when memory is short.
MgErr VITagListRead(VITagList** list, const void* bytes, int32 n, uInt32 version);
void VITagListDispose(VITagList* list);
int32 VITagCount(const VITagList* list);
// The name (not owned) and the variant datum (a QxVariant*, not owned) of tag i.
LStrHandle VITagName(const VITagList* list, int32 i);
const void* VITagValue(const VITagList* list, int32 i);
// The tag of that name, or -1.
int32 VITagFind(const VITagList* list, const char* name);
// The same for a counted name (bytes compared exactly).
int32 VITagFindBytes(const VITagList* list, const uChar* name, int32 len);

// The persistence flag word of tag i (0 or 1; 0 when out of range).
uInt32 VITagFlags(const VITagList* list, int32 i);

// Sets the tag of that name to a copy of value (a QxVariant*, null for the
// empty variant), adding it at the end when new (*list is made when null).
// With flags, the tag's flag word is set; a new tag without flags gets 0.
// 1 for an empty name, 2 when memory is short; on failure the tag keeps its
// old value.
MgErr VITagSet(VITagList** list, const uChar* name, int32 len, const void* value, const uInt32* flags);
// Sets the flag word of the tag of that name: true when there was one.
bool VITagSetFlags(VITagList* list, const uChar* name, int32 len, uInt32 flags);
// Removes the tag of that name: true when there was one.
bool VITagRemove(VITagList* list, const uChar* name, int32 len);
// Removes every tag and answers how many there were.
int32 VITagRemoveAll(VITagList* list);
