// The binder the loader hands VI code to: the code resource read from a VI
// file becomes a checked, bound code block in executable memory.
//
//     QXInstallCodeBinder();   // start-up, before the first VI is loaded
//
// Once installed, a loaded VI's codeHandle is a code block (codeiface.h) and
// its main data space's code-block word points at the block. A resource
// whose checks fail refuses the VI with load error 1 (23 when memory is
// short); a VI already marked compile-bad loads without runnable code.
#pragma once

void QXInstallCodeBinder();
// Back to the loader's default (code kept, VI not runnable).
void QXRemoveCodeBinder();
