// The registries of per-opcode handlers and builders. Set at start-up on the
// main thread; read without locks afterwards.
#include "qxsource/hostproto/rtregistry.h"

#include "qxsource/conn/rtopcodes.h"

namespace {

RQXHandler gHandlers[kRQXOpHighLast + 1] = {};
RQXBuilder gBuilders[kRQXOpHighLast + 1] = {};
RQXConnectionEnded gEnded = nullptr;

bool InRange(int32 op) {
    return op >= 0 && op <= kRQXOpHighLast;
}

} // namespace

void RQXSetHandler(int32 opcode, RQXHandler handler) {
    if (InRange(opcode)) gHandlers[opcode] = handler;
}

RQXHandler RQXGetHandler(int32 opcode) {
    return InRange(opcode) ? gHandlers[opcode] : nullptr;
}

void RQXSetBuilder(int32 opcode, RQXBuilder builder) {
    if (InRange(opcode)) gBuilders[opcode] = builder;
}

RQXBuilder RQXGetBuilder(int32 opcode) {
    return InRange(opcode) ? gBuilders[opcode] : nullptr;
}

void RQXSetConnectionEnded(RQXConnectionEnded handler) {
    gEnded = handler;
}

RQXConnectionEnded RQXGetConnectionEnded() {
    return gEnded;
}
