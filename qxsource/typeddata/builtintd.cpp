// The table of built-in type descriptors and their constant images.
//
// Owns the images (constant data composed at compile time) and the table of
// pointers to them. Entries that the modules using them define are added
// here as those modules arrive; until then they are null. Nothing is written
// at run time, so there is no start-up work and no lock.
#include "qxsource/typeddata/builtintd.h"

#include "qxsource/typeddata/tdimage.h"

namespace {

using namespace qxtd;

template <uChar C> constexpr auto kNumeric = TDImg(TDScalar(C));

constexpr auto kVoid = TDImg(TDScalar(kTDVoid));
constexpr auto kString = TDImg(TDStringOf());
constexpr auto kBoolean = TDImg(TDScalar(kTDBoolean));
constexpr auto kHandle = TDImg(TDDesc(handleCode, 0, U16(0)));
constexpr auto kEmptyCluster = TDImg(TDClusterOf());
constexpr auto kArrayOfVoid = TDImg(TDArrayOf(TDScalar(kTDVoid)));
constexpr auto kArrayOfBoolean = TDImg(TDArrayOf(TDScalar(kTDBoolean)));
constexpr auto kArrayOfString = TDImg(TDArrayOf(TDStringOf()));
constexpr auto kPath = TDImg(TDStringOf(kTDPath));
constexpr auto kStringKind = TDImg(TDStringOf(kTDStringKind));
constexpr auto kFunctionNoTerminals = TDImg(TDDesc(functionCode, 0, Cat(U16(0), U16(0))));
constexpr auto kArrayOfI32 = TDImg(TDArrayOf(TDScalar(kTDI32)));
constexpr auto kArrayOfU32 = TDImg(TDArrayOf(TDScalar(kTDU32)));
constexpr auto kArrayOfPath = TDImg(TDArrayOf(TDStringOf(kTDPath)));
constexpr auto kVariant = TDImg(TDScalar(kTDVariant));
constexpr auto kSubString = TDImg(TDStringOf(kTDSubString));
// An object reference of class 1 (the untyped reference).
constexpr auto kObjectRef = TDImg(TDDesc(kTDRefnum, 0, Cat(U16(kRefQXObject), U16(1), U16(0))));

// The error cluster: status, code and source.
constexpr auto kErrorFieldsBytes = TDClusterOf(TDNamed(TDScalar(kTDBoolean), "status"),
                                               TDNamed(TDScalar(kTDI32), "code"), TDNamed(TDStringOf(), "source"));
constexpr auto kErrorClusterBytes = TDNamed(kErrorFieldsBytes, "error IO");
constexpr auto kErrorCluster = TDImg(kErrorClusterBytes);

// Measurement data: the timestamp (four words of an AbsTime), the DBL
// waveform and the old waveform layout.
constexpr auto kTimestampBytes =
    TDMeasureOf(kMDTTimestamp, TDClusterOf(TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32)));
constexpr auto kTimestamp = TDImg(kTimestampBytes);
constexpr auto kDBLWaveform = TDImg(TDMeasureOf(
    kMDTDBLWaveform, TDClusterOf(TDNamed(kTimestampBytes, "t0"), TDNamed(TDScalar(kTDDBL), "dt"),
                                 TDNamed(TDArrayOf(TDScalar(kTDDBL)), "Y"), TDNamed(kErrorFieldsBytes, "error"),
                                 TDNamed(TDScalar(kTDVariant), "attributes"))));
constexpr auto kOldWaveform = TDImg(TDMeasureOf(
    kMDTOldWaveform, TDClusterOf(TDNamed(TDScalar(kTDDBL), "t0"), TDNamed(TDScalar(kTDDBL), "dt"),
                                 TDNamed(TDArrayOf(TDScalar(kTDDBL)), "Y"), TDNamed(kErrorFieldsBytes, "error"),
                                 TDNamed(TDClusterOf(TDScalar(kTDDBL), TDScalar(kTDDBL)), "hi res t0"),
                                 TDNamed(TDScalar(kTDVariant), "attributes"))));

// The event-type enum. Its first three items are fixed; the others are the
// event types of the event structure, named here by their numbers until the
// event module defines their texts.
constexpr auto kEventType = TDImg(TDWrapperOf(
    "Event Type",
    TDEnumOf(kTDEnumU32, "Null", "Timeout", "Application Exit", "Event 3", "Event 4", "Event 5", "Event 6", "Event 7",
             "Event 8", "Event 9", "Event 10", "Event 11", "Event 12", "Event 13", "Event 14", "Event 15", "Event 16",
             "Event 17", "Event 18", "Event 19", "Event 20", "Event 21", "Event 22", "Event 23", "Event 24", "Event 25",
             "Event 26", "Event 27", "Event 28", "Event 29", "Event 30", "Event 31", "Event 32")));

template <size_t... I>
constexpr void SetNumerics(std::array<const TD*, kBuiltinTDCount>& t, std::index_sequence<I...>) {
    ((t[I + 1] = &kNumeric<uChar(I + 1)>.head), ...);
}

constexpr std::array<const TD*, kBuiltinTDCount> MakeTable() {
    std::array<const TD*, kBuiltinTDCount> t{};
    t[kBTDVoid] = &kVoid.head;
    SetNumerics(t, std::make_index_sequence<14>());
    t[kBTDString] = &kString.head;
    t[kBTDBoolean] = &kBoolean.head;
    t[kBTDHandle] = &kHandle.head;
    t[kBTDEmptyCluster] = &kEmptyCluster.head;
    t[kBTDArrayOfVoid] = &kArrayOfVoid.head;
    t[kBTDArrayOfBoolean] = &kArrayOfBoolean.head;
    t[kBTDArrayOfString] = &kArrayOfString.head;
    t[kBTDPath] = &kPath.head;
    t[kBTDStringKind] = &kStringKind.head;
    t[kBTDFunctionNoTerminals] = &kFunctionNoTerminals.head;
    t[kBTDArrayOfI32] = &kArrayOfI32.head;
    t[kBTDErrorCluster] = &kErrorCluster.head;
    t[kBTDObjectRef] = &kObjectRef.head;
    t[kBTDArrayOfU32] = &kArrayOfU32.head;
    t[kBTDArrayOfPath] = &kArrayOfPath.head;
    t[kBTDVoid2] = &kVoid.head;
    t[kBTDVariant] = &kVariant.head;
    t[kBTDDBLWaveform] = &kDBLWaveform.head;
    t[kBTDEventType] = &kEventType.head;
    t[kBTDTimestamp] = &kTimestamp.head;
    t[kBTDSubString] = &kSubString.head;
    t[kBTDOldWaveform] = &kOldWaveform.head;
    return t;
}

constexpr std::array<const TD*, kBuiltinTDCount> kTable = MakeTable();

} // namespace

const TD* BuiltinTD(int32 index) {
    if (index < 0 || index >= kBuiltinTDCount) return nullptr;
    return kTable[size_t(index)];
}
