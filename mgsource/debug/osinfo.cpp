// The system's name and version as short strings (qxapi/window.h): for the
// header of a failure log and for the application's properties.

#include <cstdint>

#include "mgsource/text/sprintf.h"
#include "platform/sysinfo.h"
#include "qxapi/window.h"

PStr GetOSName(PStr buf) {
    if (buf) PPrintf(buf, "%s", "PharLap");
    return buf;
}

PStr GetOSVersionString(PStr buf) {
    if (buf) {
        const pl::DWORD v = pl::GetVersion();
        PPrintf(buf, "%d.%d", int(v & 0xFF), int((v >> 8) & 0xFF));
    }
    return buf;
}
