// The automation (ActiveX) bridge of a target without COM: every entry point
// exists so that external code and compiled VIs link and run, and answers
// that the operation is not supported (53) or a neutral value. Arguments are
// never read.
#pragma once

#include "qxapi/automation.h"
#include "qxexport.h"
#include "qxtypes.h"

// The automation routines of the compiled-code callback table, for the
// execution system to place in its slots. Slots are called with the
// argument lists of the full environment's routines; these never read them.
constexpr int32 kOleAutoCallbackCount = 18;
// The 18 routines that answer "not supported" (ConvertToQXData among them)
// and OleVariantCreateForAutoCall, which stands in that group but keeps its
// own answer, 1.
extern void* const kOleAutoCallbacks[kOleAutoCallbackCount];
// The further routines: one answers 0, one 1, and one puts error 52 into the
// caller's error cluster (its first argument) and answers 0.
extern "C" {
QX_CALLBACK int32 OleAutoAnswerZero() noexcept;
QX_CALLBACK int32 OleAutoAnswerOne() noexcept;
QX_CALLBACK MgErr OleAutoReportError(void* errorCluster) noexcept;
}
constexpr MgErr kOleAutoError = 52;
