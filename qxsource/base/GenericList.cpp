// The GenericList and ParamList instances of the engine: pointer lists for
// the connections, the linker and the loader, and parameter lists of
// reference-counted objects for the object manager. Built here once so that
// the users include only the declarations.

#include "qxsource/base/GenericList.h"

template class GenericList<void*>;
template class ParamList<QXRefCounted>;
