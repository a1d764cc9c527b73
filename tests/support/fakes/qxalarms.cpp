// A fake timed-loop scheduler ("qxalarms.dll"): the wait answers the loop's
// period in the first output and ends the loop (-1) when the request's
// offset is negative; QxAlarmsFake_Last reports the last request and
// arguments.

#include <cstdint>
#include <cstring>

#include "qxexport.h"

#define FX QX_EXTERN_C

namespace {
int32_t gLast[16];
}

FX int32_t QX_STDCALL xxSchedulerWaitII(int32_t* req, void* timing, int32_t a, int32_t b, int32_t* timeout, void*,
                                        uint32_t flags, int32_t, int32_t) {
    std::memcpy(gLast, req, 7 * 4);
    gLast[7] = a;
    gLast[8] = b;
    gLast[9] = int32_t(flags);
    gLast[10] = timing ? *static_cast<int32_t*>(timing) : -99;
    req[7] = req[3];
    req[8] = 11;
    req[9] = 12;
    req[10] = 13;
    if (timeout) *timeout += 1;
    return req[5] < 0 ? -1 : 0;
}

FX int32_t QX_STDCALL xxSchedulerDeactivateAlarm(int32_t a, int32_t b) {
    gLast[0] = a;
    gLast[1] = b;
    return 5;
}

FX void QxAlarmsFake_Last(int32_t* out) {
    std::memcpy(out, gLast, sizeof gLast);
}
