// The "tltp" client's own measure (tltpclient.cpp): the monotonic clock,
// in seconds, by which unanswered acknowledged writes age. The least table is
// the real service, the machine's monotonic tick; nothing installs another, a
// test that ages writes by hand puts its table in for a while
// (tests/support/seam_scope.h).
#pragma once

#include "kqcom/kqcom.h"
#include "qxseams.h"

struct KQTLTLTPClockSeams {
    uInt32 (*seconds)();
};
extern const KQTLTLTPClockSeams kKQTLTLTPClockSeamsLeast;
extern QXSeam<KQTLTLTPClockSeams> gKQTLTLTPClockSeams;
