// The library's process attach and detach, which DllMain runs (kqmcdrv.cpp)
// and tests that link the library's objects call themselves.
//
// Attach: clears the error slot, binds the outside libraries and makes the
// process-wide factory. Detach: releases the factory (and its boards), the
// board links (and so the communication objects, while their
// library is still bound), unbinds the outside libraries and clears the
// slot. Both are idempotent.
#pragma once

void QXMotionAttach();
void QXMotionDetach();
// True between a successful attach and the detach; the exports answer
// -70038 outside it.
bool QXMotionIsAttached();
