// A VI's own tags as the tests of the loader and the VI Server read them:
// the count and the item of a name (bytes compared exactly), straight from
// the records the VI holds.
#pragma once

#include <cstring>

#include "qxapi/lists.h"
#include "qxsource/vi/vitags.h"

namespace qxtest {

inline int32 OwnTagCount(const VITagWords& tags) {
    return tags.own.items ? GenericListNElts(tags.own.items, 4) : 0;
}

// The item of that name in the VI's own list, or null.
inline const TaggedItem* OwnTag(const VITagWords& tags, const char* name) {
    const size_t n = std::strlen(name);
    for (int32 i = 0; i < OwnTagCount(tags); ++i) {
        TaggedItem* item = nullptr;
        GenericListRetrieveElt(tags.own.items, &item, 4, i);
        if (item && item->name && size_t((*item->name)->cnt) == n && std::memcmp((*item->name)->str, name, n) == 0)
            return item;
    }
    return nullptr;
}

} // namespace qxtest
