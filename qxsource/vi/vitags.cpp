// The tag seam of the VI floor (vitags.h) and its least table.
#include "qxsource/vi/vitags.h"
#include "qxsource/vi/vitagseams.h"

namespace {

// Consumes nothing from the reader and leaves the list untouched.
MgErr NoUnflatten(TaggedDataList*, QXDataReader*) {
    return kMgErrNone;
}
void NoDispose(VITagWords*) {}
int32 NoRemove(VITagWords*, LStrHandle) {
    return 0;
}
int32 NoSet(VITagWords*, LStrHandle, int32, const QxVariant*, MgErr* err) {
    if (err) *err = kMgErrNotSupported;
    return 0;
}
int32 NoSetPersist(VITagWords*, LStrHandle, int32) {
    return 0;
}
// Leaves persist and value unwritten, so a caller must check err or the zero count before using
// either.
int32 NoGet(const VITagWords*, LStrHandle, int32*, QxVariant**, MgErr* err) {
    if (err) *err = kMgErrNotSupported;
    return 0;
}
int32 NoRemoveAll(VITagWords*) {
    return 0;
}
constexpr VITagSeams kVITagLeast{&NoUnflatten, &NoDispose, &NoRemove, &NoSet, &NoSetPersist, &NoGet, &NoRemoveAll};

} // namespace

QXSeam<VITagSeams> gVITagSeams{&kVITagLeast};
