// The tagged data of VIs: named values of any type (variants), each with a
// persistence flag, that a VI carries in two words (VITagWords): its tag
// group list and its own tagged-data list, which the loader fills from the
// VI's "VITS" resource and the VI Server's tag methods change.
//
// The lists and their operations belong to diagram I/O, above this floor:
// the loader, the VI's disposal and the VI Server reach them through
// gVITagSeams. The records are declared here because a VI holds them.
//
// Not locked: a VI's tags are used under that VI's method calls (the VI
// Server holds its list lock around each call), and loading and disposal
// run on the main thread.
#pragma once

#include "qxapi/lists.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxtypes.h"

class QXDataReader;

// One tag: three words, each owned by the item.
struct TaggedItem {
    LStrHandle name;
    int32 flags; // the persistence flag, 0 or 1
    QxVariant* value;
};

// One word: a GnrcList of 4-byte pointers to TaggedItem records, made on
// the first insertion (null while empty). Names are unique and compared
// exactly (case and length significant).
struct TaggedDataList {
    GnrcListHandle items;
};

// A group record of a tag group list: its third word is its TaggedDataList.
struct TagGroup {
    int32 word0;
    int32 word1;
    TaggedDataList tags;
};
// A tag group list: a GnrcList of 4-byte pointers to TagGroup records.
using TagGroupList = GnrcListHandle;

// The two words a VI keeps: its tag group list and its own list (the one the
// loader fills and the set method creates on demand).
struct VITagWords {
    TagGroupList groups;
    TaggedDataList own;
};
