// The one gate for type descriptors that come from outside (files, the wire,
// the host): every stored descriptor passes TDValidate once before anything
// walks it. A descriptor that fails is error 74; validation itself never
// reads outside the bytes given, never recurses deeper than the depth limit
// and visits every byte a bounded number of times.
//
// What a sound descriptor is, for the layout of the given saved version:
//  - every size even, at least 4, and inside its parent (the top one inside
//    the bytes given); a type map's top cluster may carry 0xFFFF, its true
//    size then being its elements' sum;
//  - a known type code for that version, with a body that fits: counts, item
//    names, dimensions, unit entries, refnum kind data and object identifiers
//    all inside the descriptor (an identifier's size words, event counts and
//    nested descriptors, generic class and type names, an unnamed IVI
//    refnum's entry count and nested identifiers); refnum kinds up to 31,
//    external-data kinds 1 to 3, measurement flavours 1 to 18 but 4, each
//    with its inner layout: a timestamp four I32, a waveform {timestamp t0,
//    DBL dt, 3 more} or the old {DBL t0, DBL dt, 4 more}, digital data two
//    arrays, dynamic data {array of waveforms, ...};
//  - an appended name inside the descriptor, and no name on the codes that
//    cannot carry one;
//  - nesting no deeper than the limit.
// Descriptors of data (the default) are held to what the data walkers need:
// no connector pane or polymorphic-VI code inside them, external data of kind
// 1 only, and a data size below 2 GB. Connector panes and type lists are
// validated with kTDValAllowFunctions.
#pragma once

#include "qxdata/td.h"

// Nesting limit of descriptors, and of variants inside variants (for the
// readers of flattened variant data).
constexpr int32 kTDMaxDepth = 64;
constexpr int32 kVariantMaxNesting = 32;

enum : int32 {
    kTDValStandardOrder = 0x1, // the bytes are in the standard (big-endian) form
    kTDValAllowFunctions = 0x2,
    kTDValTypeMap = 0x4, // the top cluster may carry the size 0xFFFF
    // Nothing after a descriptor's contents (its body and name with one fill
    // byte), refnums apart; for descriptors in the current layout. Without
    // it such bytes are accepted, as old layouts carry some (extra function
    // bytes) that the mutation to the current layout removes.
    kTDValExact = 0x8,
};

struct TDValidateOpts {
    uInt32 version = 0; // saved version of the layout; 0: the current version
    int32 flags = 0;
    int32 maxDepth = kTDMaxDepth;
};

// 0 when the descriptor at bytes (n bytes available) is sound, 74 otherwise.
// *size (optional) receives its true size.
MgErr TDValidate(const void* bytes, int32 n, const TDValidateOpts& opts = {}, int32* size = nullptr);
