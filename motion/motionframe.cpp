// Process attach and detach (motionframe.h), and the process's error slot.

#include "motion/motionframe.h"

#include "motion/boardlink.h"
#include "motion/motionstatus.h"
#include "motion/outside.h"

namespace {

// Constant-initialised: no static constructor, and there whatever attach
// could or could not allocate.
constinit CMotionStatus gStatus;
bool gAttached = false;

} // namespace

CMotionStatus& MotionStatus() {
    return gStatus;
}

void QXMotionAttach() {
    if (gAttached) return;
    gAttached = true;
    gStatus.Clear();
    QXMotionBindOutside();
}

void QXMotionDetach() {
    if (!gAttached) return;
    // The links hold objects of the communication library: they go first.
    MotionBoardLinkReleaseAll();
    QXMotionUnbindOutside();
    gStatus.Clear();
    gAttached = false;
}
