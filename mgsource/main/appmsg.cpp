// Application messages and DDE: the stubs of a target without a display.
//
// Owns nothing. The desktop environment exchanges messages with other
// applications; this target runs no other applications, so the hooks are
// empty and the entry points answer neutrally or "not supported". No locks.
#include "mgsource/main/appmsg.h"

extern "C" MgErr LinkDdeCallback(void*, int32, void*) noexcept {
    return kMgErrNotSupported;
}

MgErr AppMsgNotifyStub(int32, void*) {
    return kMgErrNone;
}

void AppMsgInit() {}
void AppMsgExit() {}
void AppMsgIdle() {}
void AppMsgPost(int32, void*) {}
