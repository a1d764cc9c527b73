// Process attach and detach (motionframe.h), and the process's error slot.

#include "motion/motionframe.h"

#include "motion/boardlink.h"
#include "motion/motionobjects.h"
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

bool QXMotionIsAttached() {
    QXMotionGuard guard;
    return gAttached;
}

void QXMotionAttach() {
    QXMotionGuard guard;
    if (gAttached) return;
    gStatus.Clear();
    QXMotionBindOutside();
    gAttached = true;
    // Without its factory (no memory) kqmcCreateInstance and
    // kqmcOpenMotionID answer -70038; nothing else can reach an object.
    MotionFactoryMake();
}

void QXMotionDetach() {
    QXMotionGuard guard;
    if (!gAttached) return;
    // The factory's boards hold links, and the links objects of the
    // communication library: they go first, in that order.
    MotionFactoryDrop();
    MotionBoardLinkReleaseAll();
    QXMotionUnbindOutside();
    gStatus.Clear();
    gAttached = false;
}
