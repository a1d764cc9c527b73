// A fake timing-source library ("qxalarmm.dll"): records each call's name
// and arguments (QxAlarmmFake_Last); a tick timer named "fail" fails with 9.

#include <cstdint>
#include <cstring>

#include "qxexport.h"

// Every fake entry funnels its arguments through Note into one shared record, which
// QxAlarmmFake_Last copies out, so a test sees just the latest call plus a running count.
#define FX QX_EXTERN_C

namespace {
char gCall[32];
char gName[256];
int32_t gArgs[4];
int32_t gCount = 0;
void Note(const char* call, const char* name, int32_t a, int32_t b, int32_t c) {
    // Copying at most size minus one leaves the zero-initialised last byte untouched, so longer
    // text is cut but stays terminated.
    std::strncpy(gCall, call, sizeof gCall - 1);
    std::strncpy(gName, name ? name : "", sizeof gName - 1);
    gArgs[0] = a;
    gArgs[1] = b;
    gArgs[2] = c;
    ++gCount;
}
} // namespace

FX int32_t TSrcNewTickTimer(int32_t d, int32_t rec, const char* name) {
    // Recorded before the result is chosen, so a failing call counts too.
    Note("TSrcNewTickTimer", name, d, rec, 0);
    return std::strcmp(name, "fail") == 0 ? 9 : 0;
}
FX int32_t AlarmNew(int32_t a, int32_t c, int32_t b, const char* name) {
    Note("AlarmNew", name, a, c, b);
    return 0;
}
FX int32_t TSrcDeleteName(int32_t d, int32_t rec, const char* name) {
    Note("TSrcDeleteName", name, d, rec, 0);
    return 0;
}
FX int32_t AlarmDeleteRef(int32_t b, const char* name) {
    Note("AlarmDeleteRef", name, b, 0, 0);
    return 0;
}
FX int32_t AlarmActivate(int32_t a, const char* name, int32_t b, int32_t c) {
    Note("AlarmActivate", name, a, b, c);
    return 0;
}
// The caller's buffers must hold up to 32 and 256 bytes and four integers, the fourth always 0.
FX int32_t QxAlarmmFake_Last(char* call, char* name, int32_t* args) {
    std::strcpy(call, gCall);
    std::strcpy(name, gName);
    std::memcpy(args, gArgs, sizeof gArgs);
    return gCount;
}
