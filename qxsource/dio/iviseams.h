// The IVI layer's own measure of a class (ivi.cpp): the class name and the
// library path of an IVI class, for the specific-driver switch. The least
// table is the real service, the object manager's class record (its name, and
// its third name as the path); nothing installs another, a test that needs
// classes without the object manager puts its own table in for a while
// (tests/support/seam_scope.h).
#pragma once

#include <string>

#include "qxdata/td.h"
#include "qxseams.h"

struct IviClassSeams {
    // False when the descriptor names no class.
    bool (*describe)(const TD* td, std::string* name, std::string* libraryPath);
};
extern const IviClassSeams kIviClassSeamsLeast;
extern QXSeam<IviClassSeams> gIviClassSeams;
