// Helpers shared by the VISA primitives' sources (visaprims.cpp,
// visaevents.cpp, visaregs.cpp); not for other modules.
#pragma once

#include <cstddef>

#include "qxsource/dio/visamgr.h"
#include "qxsource/dio/visaprims.h"

// Room for what the library writes where it is given 256 bytes: a library
// that writes more is caught within it instead of overrunning the stack.
constexpr size_t kVisaTextRoom = 4096;

template <typename Fn> Fn VisaProc(VisaEntry e) {
    return reinterpret_cast<Fn>(VisaEntryTable()[e].proc);
}

// Binds the library and resolves the refnum (opening on first use when a
// descriptor is given); the record and session out. Non-zero: the routine's
// answer.
// serial (optional) out: the record's attachment, for VisaStillHeld.
int32 VisaResolve(RefObj** ref, const TD* td, VisaSession** rec, uInt32* session, uInt32* serial = nullptr);
// Whether the registered object still holds rec, in the attachment serial.
// Called with the refnum-object lock held; a record read outside it may be
// freed by a close at any time (and another made at its address), and only
// this check makes it safe to touch again.
bool VisaStillHeld(RefObj* obj, const VisaSession* rec, uInt32 serial);
// An attribute read into an 8-byte local (with room beyond it), whatever
// width the library stores.
int32 VisaGetAttr64(uInt32 object, uInt32 attr, uInt64* value);
void VisaDisposeString(LStrHandle* data);
// A library text (NUL-terminated within kVisaTextRoom) into a long string;
// longer than 255 bytes is kVisaErrIO with a report naming what.
int32 VisaStoreText(const char* buf, LStrHandle* out, const char* what);
// The width in bytes of type code 5 (U8), 6 (U16) or 7 (U32); 0 for others.
int32 VisaWidthOf(int32 typeCode);
