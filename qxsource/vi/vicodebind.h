// The one seam between VI loading and the compiled-code interface.
//
// The loader reads a VI's code resource ("VICD"), checks its platform tag,
// keeps a copy of its bytes in the VI (codeHandle, an AZ handle whose header
// carries the VI at byte 24) and, once the VI's main data space exists, asks
// the installed binder to prepare that code: check its header, trailer, patch
// list and relocations, place it in executable memory, patch the call sites
// and moves to the run-time routines, and set up the data space's proc table.
//
//   bind(vi, code, len) -> 0             the code is bound; the VI may run
//                          kQXCodeUnbound  no binder: the bytes stay in the VI,
//                                          the VI is marked not runnable
//                                          (execFlags 0x200000) and loads
//                          n > 0           a load error (1..32): the code is
//                                          refused, nothing of it is patched,
//                                          and the VI does not load
//   unbind(vi)                           frees what bind made (disposal)
//   prepareClone(vi, dsh)                readies a parallel data space made
//                                        for a bound VI (its code pointers
//                                        and execution settings)
//
// Both run on the loading (main) thread. Until a binder is installed (the
// execution system installs it at start-up) every VI loads without runnable
// code. The table is copied; null restores the default.
#pragma once

#include <cstddef>

#include "qxtypes.h"

class VIRec;

constexpr int32 kQXCodeUnbound = -1;
// execFlags bit of a VI whose code is not usable.
constexpr uInt32 kExecFlagNoUsableCode = 0x200000;

struct QXVICodeBinder {
    int32 (*bind)(VIRec* vi, const void* code, size_t len);
    void (*unbind)(VIRec* vi);
    void (*prepareClone)(VIRec* vi, UHandle dsh);
};

void QXSetVICodeBinder(const QXVICodeBinder* binder);
int32 QXBindVICode(VIRec* vi, const void* code, size_t len);
void QXUnbindVICode(VIRec* vi);
void QXPrepareVICloneCode(VIRec* vi, UHandle dsh);
