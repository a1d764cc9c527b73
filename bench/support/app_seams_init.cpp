// Every benchmark program runs with the engine's seams installed, as the
// program does from its start (the lower floors' calls upward reach the
// real modules). Installing only stores table pointers, so it is done before
// main, ahead of any benchmark's set-up.
#include "qxsource/app/appseams.h"

namespace {

[[maybe_unused]] const bool gAppSeams = (AppInstallSeams(), true);

} // namespace
