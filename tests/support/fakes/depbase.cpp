// A fake library that another one depends on (its DT_NEEDED entry names
// "depbase.dll"): found by the loader on the target's disks, not by the
// dynamic loader's own search.

#include "qxexport.h"

QX_EXTERN_C int DepValue() {
    return 5;
}
