// The HTTP server's seam for the remote-panel server (webseams.h).
#include "qxsource/conn/webseams.h"

namespace {

// Harmless default functions fill one constant table, which the seam is given at its definition,
// so no entry in it is a null pointer.
bool NoLog() {
    return false;
}
void NoLine(const char*) {}
// Ends the text at once, so a caller that prints its buffer finds an empty string, not unset
// bytes.
void NoDate(uInt32, char* text) {
    if (text) text[0] = 0;
}
std::string AsIs(const std::string& text) {
    return text;
}
bool NoHost(uInt32) {
    return false;
}
int32 NoControl(uInt32) {
    return 0;
}
int32 NoVI(ConstPStr) {
    return 0;
}
std::string NoText(int32, int32) {
    return std::string();
}

// Entries go by position, in the field order of ConnWebSeams; NoVI stands twice, for viAllowed and
// then controlLimit.
constexpr ConnWebSeams kLeast = {&NoLog, &NoLine, &NoDate, &AsIs, &NoHost, &NoControl, &NoVI, &NoVI, &NoText};

} // namespace

QXSeam<ConnWebSeams> gConnWebSeams{&kLeast};
