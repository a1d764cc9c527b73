// The event information of the application close event (vi/appquit.h names
// the event: kAppCloseEventType from kAppEventSource, registration kind
// kAppEventKind): the event header, then the programmatic-quit flag. A quit
// that asks the user hands the event to the handlers registered for it.
#pragma once

#include <new>

#include "qxsource/exec/eventrec.h"
#include "qxsource/vi/appquit.h"

class ApplicationEventInfo : public QXEvent {
public:
    ApplicationEventInfo(uInt32 time, int32 type, bool programmaticQuit)
        : QXEvent(nullptr, nullptr, time, kAppEventSource, type, kAppEventKind),
          mProgrammaticQuit(programmaticQuit ? 1 : 0) {}
    // The data is the record itself after its class word (the header and
    // the flag byte).
    void* Data() override { return &mHdr; }
    QXEvent* Clone() const override { return new (std::nothrow) ApplicationEventInfo(*this); }
    uInt8 mProgrammaticQuit;
};
