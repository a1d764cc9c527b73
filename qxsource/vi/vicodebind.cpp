// The compiled-code seam of the loader: holds the installed binder (or the
// default, which binds nothing). Main thread only; the table is replaced at
// start-up and shutdown, never while a load runs.
#include "qxsource/vi/vicodebind.h"

namespace {

int32 DefaultBind(VIRec*, const void*, size_t) {
    return kQXCodeUnbound;
}
void DefaultUnbind(VIRec*) {}
void DefaultPrepareClone(VIRec*, UHandle) {}

constexpr QXVICodeBinder kDefaultBinder = {DefaultBind, DefaultUnbind, DefaultPrepareClone};
QXVICodeBinder gBinder = kDefaultBinder;

} // namespace

void QXSetVICodeBinder(const QXVICodeBinder* binder) {
    gBinder = binder ? *binder : kDefaultBinder;
    if (!gBinder.bind) gBinder.bind = DefaultBind;
    if (!gBinder.unbind) gBinder.unbind = DefaultUnbind;
    if (!gBinder.prepareClone) gBinder.prepareClone = DefaultPrepareClone;
}

int32 QXBindVICode(VIRec* vi, const void* code, size_t len) {
    return gBinder.bind(vi, code, len);
}

void QXUnbindVICode(VIRec* vi) {
    gBinder.unbind(vi);
}

void QXPrepareVICloneCode(VIRec* vi, UHandle dsh) {
    gBinder.prepareClone(vi, dsh);
}
