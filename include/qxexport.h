// Marks the engine's exported API. Everything else is hidden
// (-fvisibility=hidden); external code binds only to what carries this mark.
#pragma once

#define QX_EXPORT __attribute__((visibility("default")))
#define QX_EXTERN_C extern "C" QX_EXPORT

// Win32-named entries use the stdcall convention, as external code compiled
// for the controller expects.
#define QX_STDCALL __attribute__((stdcall))

// Routines that compiled VI code or external code calls may arrive with a
// 4-byte aligned stack.
#define QX_CALLBACK __attribute__((force_align_arg_pointer))
