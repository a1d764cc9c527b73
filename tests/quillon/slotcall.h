// Calls an interface's slot by position through its table of function
// pointers, as external code compiled against the slot order does: the
// object pointer is the first argument.
#pragma once

#include <cstdint>

template <typename R, typename... A> R CallSlot(const void* iface, int slot, A... args) {
    void* const* table = *static_cast<void* const* const*>(iface);
    auto fn = reinterpret_cast<R (*)(const void*, A...)>(table[slot]);
    return fn(iface, args...);
}
