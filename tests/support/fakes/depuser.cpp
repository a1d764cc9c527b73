// A fake library that needs depbase.dll.

#include "qxexport.h"

extern "C" int DepValue();

QX_EXTERN_C int UseDep() {
    return DepValue() + 1;
}
