// A fake library that needs swapbase.dll.

#include "qxexport.h"

extern "C" int SwapBaseValue();

QX_EXTERN_C int UseSwapBase() {
    return SwapBaseValue() + 1;
}
