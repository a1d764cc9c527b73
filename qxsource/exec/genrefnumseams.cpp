// The event registrations' table of object-manager requests
// (genrefnumseams.h) and its least table: a target without the object
// manager's generic refnums.
#include "qxsource/exec/genrefnumseams.h"

namespace {

constexpr MgErr kNoGenericRefnums = 53; // the manager call is not supported

constexpr GenRefnumSeams kGenRefnumLeast = {
    [](const void* const*, void*) -> MgErr { return kNoGenericRefnums; },
};

} // namespace

QXSeam<GenRefnumSeams> gGenRefnumSeams{&kGenRefnumLeast};
