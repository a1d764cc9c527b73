// Shared inside the generic refnum manager (genericmgr.cpp, gensave.cpp,
// vidra.cpp): calls into outside libraries and what a class tells about its
// library.
#pragma once

#include <initializer_list>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "qxsource/server/refobj.h"
#include "qxtypes.h"

#define GEN_SITE(sev) DbgPrintfSite(__FILE__, __LINE__, "genericmgr", (sev))

namespace genmgr {

// Runs proc(args...) under the fault guard; false when it faulted or threw
// (result untouched). With checkVersion, a callee that took another number
// of argument bytes off the stack than its class's convention says is
// reported (the stack is sound either way).
bool LibCall(void* proc, int32 version, std::initializer_list<uInt32> args, int32* result, bool checkVersion = true);

template <class T> uInt32 W(T* p) {
    return uInt32(reinterpret_cast<uintptr_t>(p));
}

// What the class (or, when the class record is not described, its class
// manager) says. known is false when neither exists.
struct ClassInfo {
    bool known = false;
    int32 version = 1;
    int32 cleanupMode = -1;
    std::string library;
    std::string describeName;
};
ClassInfo LookupClass(const void* id);
// Callback n of the class of id (null: none, or its library or function
// cannot be found).
void* ClassCallback(const void* id, int32 n, int32* version);

// Under the refnum-object lock: the object's session holder made when
// missing and set, the class identifier copied when missing. 2 when out of
// memory.
MgErr StoreSessionLocked(RefObj* obj, int32 session, const void* classId);
// Sets the session and, unless the resolved mode is -1, registers the
// close-on-stop cleanup (mode 0: the class's).
MgErr AttachToObject(RefObj* obj, int32 session, const void* classId, int32 cleanupMode);
// The session held by a registered object; false without one.
bool SessionOf(RefObj* obj, int32* session);

} // namespace genmgr
