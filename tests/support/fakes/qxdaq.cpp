// A fake "qxdaq.dll" for the data-acquisition binding's tests: the seven
// configuration entry points record which one was called and with which
// arguments, and answer 100 plus their number. Built in three forms: the full
// library, one without the five-argument channel list (only the older
// four-argument one), and one that lacks a required entry point. Never
// loaded by make run.

#include "qxexport.h"

#define FX QX_EXTERN_C

namespace {

int gLastCall = 0;
void* gArgs[5] = {};

int Record(int call, void* a = nullptr, void* b = nullptr, void* c = nullptr, void* d = nullptr, void* e = nullptr) {
    gLastCall = call;
    gArgs[0] = a;
    gArgs[1] = b;
    gArgs[2] = c;
    gArgs[3] = d;
    gArgs[4] = e;
    return 100 + call;
}

} // namespace

FX int qxdaqCfqGetCurrentRemoteConfiguration(void* a, void* b, void* c) {
    return Record(1, a, b, c);
}
#ifndef QX_QXDAQ_INCOMPLETE
FX int qxdaqCfqGetCurrentConfiguration(void* a) {
    return Record(2, a);
}
#endif
FX int qxdaqCfqIsCurrentConfigCurrent() {
    return Record(3);
}
FX int qxdaqCfqGetU32Attrib(void* a, void* b, void* c) {
    return Record(4, a, b, c);
}
FX int qxdaqCfqGetCStringAttrib(void* a, void* b, void* c, void* d) {
    return Record(5, a, b, c, d);
}
#ifndef QX_QXDAQ_OLD_CHANNELS
FX int qxdaqCfqGetAllVirtualChannelsEx(void* a, void* b, void* c, void* d, void* e) {
    return Record(6, a, b, c, d, e);
}
#endif
FX int qxdaqCfqGetAllVirtualChannels(void* a, void* b, void* d, void* e) {
    return Record(7, a, b, d, e);
}

// Control API: the number of the last entry point called and its arguments.
FX int QxdaqFake_LastCall(void** args) {
    for (int i = 0; i < 5; i++)
        args[i] = gArgs[i];
    return gLastCall;
}
