// The standard (big-endian) form of type descriptors, and the mutation of
// descriptors between the layouts of saved versions and the current one.
//
// Versions are FlatVersion values: unsigned 32-bit packed versions (major in
// the top byte, 4-bit minor, 4-bit fix, stage byte, build byte) compared as
// integers. The current version is the application's; the mutation version is
// the saved version of the VI being loaded, set around its loading.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"

using FlatVersion = uInt32;

constexpr FlatVersion kFlatVersionApp = 0x7006061;

// Layout thresholds: "saved below" each of these lacks what the name says.
constexpr FlatVersion kVerBoolean8 = 0x4502004;
constexpr FlatVersion kVerStringLimits = 0x4502005;
constexpr FlatVersion kVerFixedDims = 0x4502008;
constexpr FlatVersion kVerNewRefnumKinds = 0x6002000;
constexpr FlatVersion kVerVariant = 0x6002055;
constexpr FlatVersion kVerZeroPad = 0x6002069;
constexpr FlatVersion kVerTermFlags = 0x6004023;
constexpr FlatVersion kVerTagKind = 0x6006012;
constexpr FlatVersion kVerNamedWrapper = 0x6102001;
constexpr FlatVersion kVerIVICOMLayout = 0x6102025;
constexpr FlatVersion kVerDAQClassName = 0x6502042;
constexpr FlatVersion kVerObjClasses = 0x7004044;
constexpr FlatVersion kVerTagKindOrder = 0x7006054;

// The current version (the application's, set at start-up) and the mutation
// version (0 at start).
FlatVersion TDCurrentVersion();
void TDSetCurrentVersion(FlatVersion v);
FlatVersion GetMutationVersion();
FlatVersion SetMutationVersion(FlatVersion v);
bool IsVersionOldStd(FlatVersion v);

// In-place conversion to (toStandard non-zero) or from the standard form for
// a saved version. 116 for an odd stored size; 0 otherwise.
MgErr TDStandardizeCore(TD* td, int32 toStandard, FlatVersion version);
MgErr TDStandardizeMutate(TD* td, int32 toStandard, int32 expectBelow4502005, int32 expectOldStd);

// Mutation of one descriptor lying in a block that ends at *end.
MgErr TypeMutationCore(TD* td, uChar** end, int32 toPrevious, int32 apply, int32 capSize, FlatVersion version,
                       int32* changed, int32* growth, int32* room);
int32 TDMutationGrowth(const TD* td, int32 toPrevious, FlatVersion version, int32* changed);
// A whole type map in its AZ handle (size word 0xFFFF when 65535 bytes or more).
MgErr MutateTypeMap(UHandle map, int32 toPrevious, int32 capSize, FlatVersion version, int32* changed);
MgErr MutateTypeMapAll(UHandle map, int32 toPrevious, int32 capSize);
// One descriptor that fills its AZ handle exactly (a connector pane), its
// name included: the handle is resized to the mutated descriptor.
MgErr MutateTDHandle(UHandle td, int32 toPrevious, FlatVersion version, int32* changed);
// The true size of a type map: its size word, or, when that holds 0xFFFF,
// the walk over its elements and its name; -1 when it is not a cluster.
int32 TDTypeMapSize(const TD* map);

constexpr MgErr kMgErrFlatDims = 116; // odd stored size, bad flattened dimensions

extern "C" {
QX_EXPORT MgErr TDStandardize(TD* td, int32 toStandard);
}
