// The flattened exchange list of the application's settings, as the host
// reads and sends it (big-endian):
//
//   int32 count of exchanged items
//   per item: int32 item id; the value as a sized field; the default as a
//             sized field (or an int32 0 when defaults are not included)
//   sized field: int32 byte count n, then n bytes: the value flattened by
//             its type (int32, "PTH0" path), or for a CPStr handle int32 b,
//             int32 string count and b bytes (n = b + 8). n = 0: no value.
//
// Reading checks every count and size against the bytes given; unknown
// items are skipped by their sized fields; a malformed list answers 74 and
// changes nothing. The root-password items are never sent back.
#pragma once

#include "qxsource/base/pref.h"
#include "qxsource/base/prefflat.h"
#include "qxtypes.h"

// The descriptor of a preference type: '1' a CPStr handle, '2' a path, 1 to
// 30 the numeric types; null ("Invalid type in TypeToTDP()") otherwise.
const TypeDesc* TypeToTDP(int32 type);
// The type of an exchanged item; 0 and "IndexToType: Unsupported tokenIndex."
// for an unknown id.
int32 IndexToType(int32 itemId);
// The entry of an id in a list; null and "IndexToDesc: Unsupported
// tokenIndex." when it has none.
PrefExchangeItem* IndexToDesc(int32 itemId, PrefExchangeItem* list);

// Size and image of the standard list with defaults (the host's reply).
int32 FlatPrefValuesSize();
uChar* FlattenPrefValues(uChar* buf);
// The same for any list, with or without defaults.
int32 FlatPrefListSize(const PrefExchangeItem* list, bool withDefaults);
uChar* FlattenPrefList(const PrefExchangeItem* list, bool withDefaults, uChar* buf);

// Reads a list of length bytes into the items of list (values into the
// block, defaults into the defaults). *bytesRead gets the bytes read. 1 for
// a null pointer ("InterpPrefValues: invalid pointer"), 74 for a malformed
// list, 2 out of memory; on any error nothing changes.
MgErr InterpPrefValues(const uChar* data, int32 length, PrefExchangeItem* list, int32* bytesRead);

// A list read but not yet stored: what InterpPrefValues does in two steps,
// for the update that must check the list before it touches the block.
struct PrefStagedList;
MgErr PrefStageValues(const uChar* data, int32 length, PrefExchangeItem* list, int32* bytesRead, PrefStagedList** out);
// Stores the staged values and frees the staging.
void PrefCommitValues(PrefStagedList* staged);
void PrefDiscardValues(PrefStagedList* staged);

// Writes one value of a preference type as a sized field (value: the
// address of the int32, handle or path in a block; an absent handle or path
// gives n = 0). The end of what it wrote; null ("WritePrefValue: invalid
// pointer") for a null buffer or value, or a value that cannot be flattened.
uChar* WritePrefValue(uChar* buf, const uChar* value, int32 type, bool text = false);
int32 PrefValueFieldSize(const uChar* value, int32 type, bool text = false);

// A CPStr handle's flattened form: b + 8 bytes; -1 and "FlatCPStrHandleSize:
// invalid CPStrHandle" for a handle whose strings overrun it.
int32 FlatCPStrHandleSize(CPStrHandle h, bool text = false);
// Null and "FlattenCPStrHandle: invalid data pointer or CPStrHandle" on failure.
uChar* FlattenCPStrHandle(uChar* buf, CPStrHandle h, bool text = false);
// Reads a flattened CPStr of at most avail bytes into *h (resized to b + 5
// bytes or created zero-filled). The bytes read; 0 with *err on failure
// ("UnFlattenCPStrHandle: invalid data pointer" for a null target,
// "UnFlattenCPStrHandle: could not allocate enough memory"); *h then keeps
// its old content.
int32 UnFlattenCPStrHandle(const uChar* buf, int32 avail, CPStrHandle* h, bool text, MgErr* err);
