// The code preparation's own measure (codeprep.cpp): how a patch error is
// shown. The least table is the real service, an alert (WAlert); nothing
// installs another, a test that captures the texts puts its table in for a
// while (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct CodePatchSeams {
    void (*alert)(ConstPStr text);
};
extern const CodePatchSeams kCodePatchSeamsLeast;
extern QXSeam<CodePatchSeams> gCodePatchSeams;
