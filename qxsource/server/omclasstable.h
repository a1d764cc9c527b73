// The object class table as the object manager sees it: one entry per
// built-in object class (the VI Server's references own the table and
// install it here at start-up). Until a table is installed every object
// class is unknown to the object manager: it builds no built-in classes and
// the identifier comparison keeps its defaults (every class known, a data
// type part on every class but 1).
#pragma once

#include "qxdata/td.h"
#include "qxtypes.h"

struct OMObjClassEntry {
    int16 objectClass;  // the class number of the entry's references
    int16 parentIndex;  // index of the parent entry, -1 when none
    bool hasTypePart;   // references of the class carry a data type
    const TD* refnumTD; // the class's refnum type descriptor (kind 8)
};

struct OMObjClassTable {
    int32 count;
    // Entry index (0 .. count-1); null outside.
    const OMObjClassEntry* (*entry)(int32 index);
};

// Installs the table (null: none). Written at start-up before OMInit.
void OMSetObjClassTable(const OMObjClassTable* table);
// Index of an object class in the table, -1 when unknown (or no table).
int32 OMObjClassIndex(int16 objectClass);
const OMObjClassEntry* OMObjClassAt(int32 index);
int32 OMObjClassCount();
