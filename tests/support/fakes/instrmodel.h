// The instrument model's interface for the fake drivers that need it
// ("qxinstr.dll", instrmodel.cpp, which says what each call answers).
#pragma once

#include "qxtypes.h"

extern "C" {
int32 QxInstr_Boards();
int32 QxInstr_Exists(int32 board, int32 pad);
int32 QxInstr_Write(int32 board, int32 pad, const char* buf, int32 count);
int32 QxInstr_Read(int32 board, int32 pad, int32 eos, char* buf, int32 count, int32* got);
int32 QxInstr_Clear(int32 board, int32 pad);
int32 QxInstr_Trigger(int32 board, int32 pad);
int32 QxInstr_Poll(int32 board, int32 pad);
int32 QxInstr_Requesting(int32 board, int32 pad);
}
