// The GenericList and ParamList instances of the engine: pointer lists for
// the connections, the linker and the loader, and parameter lists of
// reference-counted objects for the object manager. Built here once so that
// the users include only the declarations.

#include "qxdata/GenericList.h"

#include "mgsource/debug/dbgtools.h"

template class GenericList<void*>;
template class ParamList<QXRefCounted>;

void GenericListAssert(const char* file, int32 line, const char* what, long i, long n) {
    DevAssertSite(file, line, "", 0).Printf("GenericList %s %ld but %ld elts", what, i, n);
}

void GenericListReport(const char* file, int32 line, const char* text) {
    DbgPrintfSite(file, line, "", kDbgPrintf).Printf("%s", text);
}
