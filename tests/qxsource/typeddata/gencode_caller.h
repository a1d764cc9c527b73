// Calls a callback-table routine by slot through the assembly caller that
// follows the compiled-code convention (gencode_caller.S).
#pragma once

#include <initializer_list>
#include <vector>

#include "qxsource/typeddata/gencode.h"
#include "qxtypes.h"

struct QxGenCodeCallRec {
    GenCodeProc* table;
    int32 slot;
    int32 nargs;
    const int32* args;
    void* dataSpace;
    int32 result;
    int32 kept; // 1 when EBP, EBX, ESI and EDI came back unchanged
};
static_assert(sizeof(QxGenCodeCallRec) == 28);

extern "C" int32 QxGenCodeCall(QxGenCodeCallRec* rec);

namespace qxtest {

// An argument word: a pointer or an integer.
inline int32 Word(const void* p) {
    return int32(reinterpret_cast<uintptr_t>(p));
}
inline int32 Word(int32 v) {
    return v;
}

// Calls slot with the words; answers EAX. Fails the test (through *kept)
// when the routine did not keep the caller's registers.
inline int32 CallSlot(int32 slot, std::initializer_list<int32> words, int32* kept = nullptr) {
    std::vector<int32> args(words);
    alignas(16) static uChar dataSpace[64];
    QxGenCodeCallRec rec{GenCodeCallbackTable, slot, int32(args.size()), args.data(), dataSpace, 0, 0};
    QxGenCodeCall(&rec);
    if (kept) *kept = rec.kept;
    return rec.result;
}

} // namespace qxtest
