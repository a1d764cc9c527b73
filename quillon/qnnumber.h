// The compact number encoding of the library's messages: an unsigned number
// in 1 to 4 little-endian bytes, told apart by the low bits of the first
// byte.
//
//   first byte  size  value
//   xxxxxxx1    4     32-bit word >> 1 (31 bits: bit 31 of a value is lost)
//   xxxxxx00    1     byte >> 2 (0..63)
//   xxxxx010    2     16-bit word >> 3 (0..8191)
//   xxxx0110    3     24-bit value >> 4 (0..0xFFFFF)
//   xxxx1110    -     invalid: no number
#pragma once

#include <cstdint>

class Buffer;

// Appends v in its shortest form.
void QnWriteNumber(uint32_t v, Buffer& out);

// The encoded size of the number whose first byte is b, 0 for the invalid
// form.
uint32_t QnNumberSize(uint8_t b);

// Reads one number at *cursor and advances the cursor by its size; the
// invalid form gives 0 and leaves the cursor. Trusts that the bytes are
// there: only for bytes the library wrote itself.
uint32_t QnReadNumber(const uint8_t** cursor);

// Reads one number at *cursor, never past end: true, the value and the cursor
// moved by its size; false, *value 0 and the cursor unmoved when the form is
// invalid or the number would pass end. Every reader of received bytes uses
// this form.
bool QnReadNumber(const uint8_t** cursor, const uint8_t* end, uint32_t* value);
