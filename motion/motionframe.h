// The library's process attach and detach, which DllMain runs (kqmcdrv.cpp)
// and tests that link the library's objects call themselves.
//
// Attach: clears the error slot and binds the outside libraries. Detach:
// releases the board links (and so the communication objects, while their
// library is still bound), unbinds the outside libraries and clears the
// slot. Both are idempotent.
#pragma once

void QXMotionAttach();
void QXMotionDetach();
