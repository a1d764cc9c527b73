// A fake script server. Its behaviour follows the script text: "y = x * 2"
// doubles the int32 input "x" into the output "y"; "set fails" refuses the
// script; "error at 0" and "error at 3" fail execution without and with a
// line. An input named "badin" and an output named "badout" are refused.
// QxScriptFake_Counts reports the calls it saw.

#include <cstdint>
#include <cstring>

#include "qxexport.h"
#include "qxtypes.h"

#define FX QX_EXTERN_C

namespace {
int32_t gSessions = 0, gBegins = 0, gEnds = 0, gCleanups = 0;
int32_t gX = 0;
char gScript[64];
} // namespace

FX int32 qxsnInitNew(int32) {
    return ++gSessions + 100;
}
FX int32 qxsnCleanup(int32) {
    ++gCleanups;
    return 1;
}
FX int32 qxsnBeginExecute(int32) {
    ++gBegins;
    return 1;
}
FX int32 qxsnEndExecute(int32) {
    ++gEnds;
    return 1;
}
FX int32 qxsnServerSupportTypes(int32* a, int32* b, int32* c) {
    *a = 1;
    *b = 2;
    *c = 3;
    return 1;
}
FX int32 qxsnSetQuorvexData(int32, void* data, const char* name, int32) {
    if (std::strcmp(name, "badin") == 0) return 0;
    std::memcpy(&gX, data, 4);
    return 1;
}
FX int32 qxsnGetQuorvexData(int32, void* data, const char* name, int32) {
    if (std::strcmp(name, "badout") == 0) return 0;
    int32_t y = gX * 2;
    std::memcpy(data, &y, 4);
    return 1;
}
FX int32 qxsnSetScript(int32, LStrHandle script) {
    int32 n = script && *script ? (*script)->cnt : 0;
    if (n > 63) n = 63;
    std::memcpy(gScript, n ? (*script)->str : reinterpret_cast<const uChar*>(""), size_t(n));
    gScript[n] = 0;
    return std::strcmp(gScript, "set fails") == 0 ? 0 : 1;
}
FX int32 qxsnExecute(int32, int32* line, int32* column, char* message) {
    if (std::strncmp(gScript, "error at ", 9) == 0) {
        *line = gScript[9] - '0';
        *column = 7;
        std::strcpy(message, "undefined symbol");
        return 0;
    }
    return 1;
}
FX void QxScriptFake_Counts(int32_t* out) {
    out[0] = gSessions;
    out[1] = gBegins;
    out[2] = gEnds;
    out[3] = gCleanups;
}
