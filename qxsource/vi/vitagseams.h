// The VITagSeams table vitags.cpp calls through, apart from its module's header (vitags.h).
#pragma once

#include "qxseams.h"
#include "qxsource/vi/vitags.h"

// The tag operations the VI floor and the VI Server ask of diagram I/O.
struct VITagSeams {
    // Reads a VI's saved tags into its own list through the reader (whose
    // flat version is the VI's): 0, or the first error.
    MgErr (*unflatten)(TaggedDataList* list, QXDataReader* r);
    // Frees both lists and clears both words.
    void (*dispose)(VITagWords* tags);
    // The VI methods; each answers the number of items affected, and set and
    // get give their error through err.
    int32 (*remove)(VITagWords* tags, LStrHandle name);
    int32 (*set)(VITagWords* tags, LStrHandle name, int32 persist, const QxVariant* value, MgErr* err);
    int32 (*setPersist)(VITagWords* tags, LStrHandle name, int32 persist);
    int32 (*get)(const VITagWords* tags, LStrHandle name, int32* persist, QxVariant** value, MgErr* err);
    int32 (*removeAll)(VITagWords* tags);
};
// Least table: no tags service. Saved tags are skipped (0, the VI loads
// without them), nothing is ever held, set and get answer 53.
extern QXSeam<VITagSeams> gVITagSeams;
