// The adder's stand-in proxy caller for the TCP VI Server's call tests: a
// parameter table of three entries (x in, n, y out) over the caller's own
// fields, and the adder's connector pane given to a fixture VI.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/vi/viobj.h"

namespace qxtest {

struct TSCallCaller {
    UHandle self; // stands in for the proxy caller's data space
    ParamTable* table;
    double x = 0;
    int32 n = 0;
    double y = 0;
};

inline TSCallCaller* NewTSCallCaller() {
    auto* c = new TSCallCaller{};
    c->self = reinterpret_cast<UHandle>(c);
    c->table = static_cast<ParamTable*>(std::calloc(1, size_t(ParamTableBytes(3))));
    ParamTableInit(c->table, 3);
    c->table->entries[0].data = &c->x;
    c->table->entries[1].data = &c->n;
    c->table->entries[2].data = &c->y;
    return c;
}

inline void FreeTSCallCaller(void* client) {
    auto* c = static_cast<TSCallCaller*>(client);
    if (!c) return;
    std::free(c->table);
    delete c;
}

// The table of the caller whose data space stand-in is ds.
inline ParamTable* TSCallCallerTable(UHandle ds) {
    return ds ? reinterpret_cast<TSCallCaller*>(ds)->table : nullptr;
}

// The VI owns its connector pane (an AZ handle).
inline bool GiveCallPane(VIRec* vi, const std::vector<uChar>& pane) {
    UHandle h = AZNewHandle(int32(pane.size()));
    if (!h) return false;
    std::memcpy(*h, pane.data(), pane.size());
    vi->connPane = h;
    return true;
}

} // namespace qxtest
