// The KQTLFileDialogSeams table the publishing file protocol (fileprotocol.cpp)
// calls through, apart from its module's header (tlfiledialog.h).
#pragma once

#include "commlibs/kqcom/kqtl/tlfiledialog.h"
#include "qxseams.h"

struct KQTLFileDialogSeams {
    // 1 when a file was chosen, 0 otherwise.
    int32 (*openFile)(KQTLFileSelection* record);
    int32 (*saveFile)(KQTLFileSelection* record);
};
extern QXSeam<KQTLFileDialogSeams> gKQTLFileDialogSeams; // least table: nothing is chosen (0) until app/ installs
