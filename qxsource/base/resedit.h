// Whole resource files as editable lists in memory.
//
// An edit list is a DS handle: int32 count, then 16-byte entries {type,
// int32 id, name (DS LStrHandle or none), data (DS LStrHandle or none)}. The
// list owns every handle in it.
//
//     UHandle list = nullptr;
//     REdLoadResFile(path, &list);       // appends one entry per resource
//     REdSaveResFile(other, &list);      // a new file with the same resources
//     REdDisposeList(&list);
#pragma once

#include "mgsource/files/pathmgr.h"
#include "qxapi/appmodules.h"
#include "qxexport.h"
#include "qxtypes.h"

struct REdEntry {
    uInt32 type;
    int32 id;
    LStrHandle name;
    LStrHandle data;
};
static_assert(sizeof(REdEntry) == 16);

// Frees the list and every handle in it; the variable becomes none.
void REdDisposeList(UHandle* list);
