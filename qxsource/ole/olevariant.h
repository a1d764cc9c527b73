// Data operations of the ActiveX variant type for the typed-data layer.
// No ActiveX variant can exist on this target: a value is always the
// default (a null pointer in a 4-byte slot), its flattened form is 16 zero
// bytes, and reading one back fails for want of memory to build it.
#pragma once

#include "qxtypes.h"

class InputBuf;
class OutputBuf;

constexpr int32 kOleVariantDataSize = 4;
constexpr int32 kOleVariantFlatSize = 16;
constexpr int32 kOleVariantDataKind = 1;

MgErr OleVariantInflateDef(void* td, void* data);                                  // 0
MgErr OleVariantIsDefault(void* td, const void* data);                             // 0
MgErr OleVariantDeflate(void* td, void* data);                                     // 0
MgErr OleVariantShrink(void* td, void* data);                                      // 0
MgErr OleVariantCopy(void* td, const void* src, void* dst);                        // 1
MgErr OleVariantCopyConvert(void* srcTd, const void* src, void* dstTd, void* dst); // 1
int32 OleVariantDataKind(void* td);                                                // 1
int32 OleVariantDataSize(void* td);                                                // 4 bytes
// Writes 16 zero bytes to the writer; the byte count written, or -1 when
// the writer failed (its error in *error).
int32 OleVariantWrite(OutputBuf* out, const void* data, MgErr* error);
// Always 2: no variant can be created here. The reader is not advanced.
MgErr OleVariantRead(InputBuf* in, void* data);
