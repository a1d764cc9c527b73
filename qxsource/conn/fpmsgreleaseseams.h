// What the remote-panel write-queue elements (connelems.h) ask of the floor
// above them: to free what a remote-panel message owns. The composition root
// installs the remote-panel server's table (qxseams.h).
#pragma once

#include "qxseams.h"

struct FPProtoMsg;

struct FPMsgReleaseSeams {
    // Frees what msg owns and clears it.
    void (*release)(FPProtoMsg* msg);
};
// Least table: a message owns nothing.
extern QXSeam<FPMsgReleaseSeams> gFPMsgReleaseSeams;
