// Application messages and DDE of the desktop environment. A target without
// a display has neither: the hooks do nothing and the DDE link callback
// answers that it is not supported, so that callers link and run.
#pragma once

#include "qxapi/appmodules.h"
#include "qxexport.h"
#include "qxtypes.h"

// The notification stub for application messages: 0.
MgErr AppMsgNotifyStub(int32 message, void* data);
// The four hooks of the application-message module; all empty.
void AppMsgInit();
void AppMsgExit();
void AppMsgIdle();
void AppMsgPost(int32 message, void* data);
