// Tagged-data lists: the named values a VI carries (its tags), each a
// variant with a persistence flag, and the lists of tag groups that hold
// further such lists.
//
// Not locked: a VI's tags are used under that VI's method calls.
#pragma once

#include "qxsource/vi/vitags.h"
#include "qxsource/vi/vitagseams.h"
#include "qxtypes.h"

// The records (TaggedItem, TaggedDataList, TagGroup, TagGroupList,
// VITagWords) are declared with the VI (vitags.h).

// ---- One list ------------------------------------------------------------------------

void TaggedDataListInit(TaggedDataList* list);
// The item's index (and the item through *item when item is not null), or -1
// (also for a null name or an empty list).
int32 TaggedDataFind(const TaggedDataList* list, LStrHandle name, TaggedItem** item);
// Sets or adds the item (flags: null keeps the flags of an existing item, 0
// for a new one). With old, a copy of the value replaced (null for a new
// item). 1 for a null name, 2 when out of memory, or the copy's error, in
// which case the item keeps its value and flags.
MgErr TaggedDataSet(TaggedDataList* list, LStrHandle name, const int32* flags, const QxVariant* value, QxVariant** old);
// 1 when the item exists (its flags are then set), else 0.
int32 TaggedDataSetFlags(TaggedDataList* list, LStrHandle name, int32 flags);
// Releases *value, then with the item found sets *flags and a copy of its
// value; *found is 1 or 0. The copy's error, or 0.
MgErr TaggedDataProbe(const TaggedDataList* list, LStrHandle name, int32* found, int32* flags, QxVariant** value);
// Removes the item, handing out its flags and a copy of its value; 1 when
// it existed, else 0.
int32 TaggedDataGet(TaggedDataList* list, LStrHandle name, int32* flags, QxVariant** value);
// Frees every item and the list; the number freed.
int32 TaggedDataListClear(TaggedDataList* list);
// Reads the saved tags of a VI file through the reader: 1 for a count that
// cannot be one, else the first error of the reading or of a set.
MgErr TaggedDataListUnflatten(TaggedDataList* list, QXDataReader* r);

// ---- Tag group lists -------------------------------------------------------------------

// Appends a new empty group; null when out of memory.
TagGroup* TagGroupAdd(TagGroupList* groups);
// Each answers the number of groups whose list has the name.
int32 TagGroupsSetAll(TagGroupList groups, LStrHandle name, const QxVariant* value);
int32 TagGroupsSetFlagsAll(TagGroupList groups, LStrHandle name, int32 flags);
int32 TagGroupsRemoveAll(TagGroupList groups, LStrHandle name);
// Frees every group (its list cleared, then the record) and the list; the
// number of items freed.
int32 TaggedDataListDispose(TagGroupList* groups);

// ---- A VI's tags -------------------------------------------------------------------------

// Frees both lists of the VI and clears both words.
void DisposeVITaggedData(VITagWords* vi);
// The VI Server's tag methods; each answers the number of items affected.
// Removing takes the tag out of every group and out of the VI's own list.
int32 VITagsRemove(VITagWords* vi, LStrHandle name);
// Updates the tag in every group that has it, or else sets it in the VI's
// own list (made when needed). *err gets the set's error.
int32 VITagsSet(VITagWords* vi, LStrHandle name, int32 persist, const QxVariant* value, MgErr* err);
int32 VITagsSetPersist(VITagWords* vi, LStrHandle name, int32 persist);
// Probes the VI's own list (1 when found).
int32 VITagsGet(const VITagWords* vi, LStrHandle name, int32* persist, QxVariant** value, MgErr* err);
int32 VITagsRemoveAllTags(VITagWords* vi);

// The table of the VI floor's tag seam (gVITagSeams): the loader's reading,
// the VI's disposal and the VI Server's tag methods. Installed at start-up,
// removed at shutdown by the composition root (the least table is put back).
const VITagSeams* TaggedDataVITagSeamsTable();
