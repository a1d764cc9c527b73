// The object-reference seam of the protocol connections (objrefseams.h).
#include "qxsource/conn/objrefseams.h"

namespace {

MgErr NoReply(ProtocolConnection*, int32, int32, int32, QXAttrEntry*, VIRec*, int32*, MgErr*) {
    return kMgErrArg;
}
void NoNote(const QXObjRef*) {}
void NoForget(int32) {}

constexpr ConnObjRefSeams kLeast = {&NoReply, &NoNote, &NoForget};

} // namespace

QXSeam<ConnObjRefSeams> gConnObjRefSeams{&kLeast};
