// The loader's entry the linker asks for a missing target (LinkObjLoadProc,
// linker.h). The least table is the real one: LinkObjLoad while the loading
// module is started (LinkLoadInit to LinkLoadUninit), "no loader" (7)
// otherwise. Tests scope their own table to give the linker chosen answers.
#pragma once

#include "qxseams.h"
#include "qxsource/vi/linker.h"

struct LinkObjLoadSeams {
    LinkObjLoadProc load;
};
extern QXSeam<LinkObjLoadSeams> gLinkObjLoadSeams;
