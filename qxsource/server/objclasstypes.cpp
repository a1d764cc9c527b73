// Value types of the members of the application and VI classes: the type
// each member's handler reads and writes (appprops.cpp, viprops.cpp,
// appmethods.cpp, vimethods.cpp). A caller that hands a member a value buffer sizes it by
// this type, and a value typed otherwise is refused before the handler runs.
//
// Members of the other classes are served by the object manager, which
// describes its own values; they have no type here.
#include <array>
#include <iterator>
#include <utility>

#include "qxapi/strings.h"
#include "qxdata/td.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/server/viprops.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/tdimage.h"

namespace {

using namespace qxtd;

// Descriptors not among the built-in ones.
// A rectangle: a cluster of four int16.
constexpr auto kRectTD = TDImg(TDClusterOf(TDScalar(kTDI16), TDScalar(kTDI16), TDScalar(kTDI16), TDScalar(kTDI16)));
// A byte array: one dimension of uint8.
constexpr auto kBytesTD = TDImg(TDArrayOf(TDScalar(kTDU8)));
// The lock state of a VI.
constexpr auto kLockStateTD = TDImg(
    TDNamed(TDEnumOf(kTDEnumU16, "invalid lock state", "Not Locked", "Locked (No Password)", "Password-protected"),
            "VI Lock State"));
// A VI reference (the VI class's refnum, no connector-pane type).
constexpr auto kVIRefTD = TDImg(TDDesc(kTDRefnum, 0, Cat(U16(8), U16(uInt16(kQXClassVI)), TDScalar(kTDVoid))));
// Arrays of variants, of (name, flattened value, flattened type) and of
// (name, variant) records.
constexpr auto kVariantsTD = TDImg(TDArrayOf(TDScalar(kTDVariant)));
constexpr auto kControlValuesTD = TDImg(TDArrayOf(TDClusterOf(TDStringOf(), TDStringOf(), TDStringOf())));
constexpr auto kControlVariantsTD = TDImg(TDArrayOf(TDClusterOf(TDStringOf(), TDScalar(kTDVariant))));
// An image: depth (bits per pixel), width, height and the pixel bytes.
constexpr auto kImageTD =
    TDImg(TDClusterOf(TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32), TDArrayOf(TDScalar(kTDU8))));
// The status records of remote-panel clients: VI name, peer name, client
// name, peer port, observer status, and the times of creation, of the last
// status change and of the control deadline.
constexpr auto kTimeBytes =
    TDMeasureOf(kMDTTimestamp, TDClusterOf(TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32), TDScalar(kTDI32)));
constexpr auto kClientRecordsTD = TDImg(TDArrayOf(TDClusterOf(
    TDStringOf(), TDStringOf(), TDStringOf(), TDScalar(kTDI32), TDScalar(kTDI32), kTimeBytes, kTimeBytes, kTimeBytes)));

enum class Form {
    kNone,
    kBool,
    kI32,
    kU16,
    kU32,
    kDBL,
    kString,
    kPath,
    kNames,
    kBytes,
    kRect,
    kRecord,
    kVariant,
    kVariants,
    kTimestamp,
    kLockState,
    kVIRef,
    kControlValues,
    kControlVariants,
    kImage,
    kClientRecords,
};

bool In(int32 id, std::initializer_list<int32> ids) {
    for (int32 v : ids)
        if (v == id) return true;
    return false;
}

// Application properties 0-99, as AproGetAttribute and
// ThisApp_SetAppAttribute keep them.
Form AppPropForm(int32 id) {
    if (In(id, {32, 39, 46, 50, 63, 67, 69, 77, 82, 83, 89, 90, 94, 96, 98})) return Form::kBool;
    if (In(id, {3, 4, 5, 49, 55, 62, 80, 93, 95})) return Form::kI32;
    if (id == 48) return Form::kU16;
    if (In(id, {0, 1, 2, 6, 7, 58, 99})) return Form::kString;
    if (In(id, {25, 40, 47, 51, 56, 57, 78, 87, 88})) return Form::kPath;
    if (In(id, {8, 26, 27, 28, 30, 34, 52, 53, 79})) return Form::kNames;
    if (id == 33) return Form::kRect;
    return Form::kNone;
}

Form VIForm(int32 id) {
    switch (VIPropValueForm(id)) {
    case VIPropForm::kBool:
        return Form::kBool;
    case VIPropForm::kInt32:
        return Form::kI32;
    case VIPropForm::kString:
        return Form::kString;
    case VIPropForm::kPath:
        return Form::kPath;
    case VIPropForm::kNames:
        return Form::kNames;
    case VIPropForm::kBytes:
        return Form::kBytes;
    case VIPropForm::kHandle: // a record of its own, no descriptor
        return Form::kRecord;
    case VIPropForm::kNone:
        return Form::kNone;
    }
    return Form::kNone;
}

const TD* FormTD(Form f) {
    switch (f) {
    case Form::kBool:
        return BuiltinTD(kBTDBoolean);
    case Form::kI32:
        return BuiltinTD(kTDI32);
    case Form::kU16:
        return BuiltinTD(kTDU16);
    case Form::kU32:
        return BuiltinTD(kTDU32);
    case Form::kDBL:
        return BuiltinTD(kTDDBL);
    case Form::kVariant:
        return BuiltinTD(kBTDVariant);
    case Form::kVariants:
        return &kVariantsTD.head;
    case Form::kTimestamp:
        return BuiltinTD(kBTDTimestamp);
    case Form::kLockState:
        return &kLockStateTD.head;
    case Form::kVIRef:
        return &kVIRefTD.head;
    case Form::kControlValues:
        return &kControlValuesTD.head;
    case Form::kControlVariants:
        return &kControlVariantsTD.head;
    case Form::kImage:
        return &kImageTD.head;
    case Form::kClientRecords:
        return &kClientRecordsTD.head;
    case Form::kString:
        return BuiltinTD(kBTDString);
    case Form::kPath:
        return BuiltinTD(kBTDPath);
    case Form::kNames:
        return BuiltinTD(kBTDArrayOfString);
    case Form::kBytes:
        return &kBytesTD.head;
    case Form::kRect:
        return &kRectTD.head;
    case Form::kNone:
    case Form::kRecord:
        return nullptr;
    }
    return nullptr;
}

// Method parameters, index 0 first (the return value or error out), as
// each method's handler (appmethods.cpp, vimethods.cpp) reads and writes
// them; the class table holds their count and directions. An error out is
// not written and has no fixed type.
struct MethodForms {
    int32 classIndex;
    int32 id;
    Form params[6];
};
constexpr Form kN = Form::kNone;
constexpr Form kS = Form::kString;
constexpr Form kPa = Form::kPath;
constexpr MethodForms kMethodForms[] = {
    {kQXClassApplication, 2018, {kN, kS, kS, kS, kS, kS}},
    {kQXClassApplication, 2022, {Form::kVariant, kS, Form::kVariant}},
    {kQXClassApplication, 2024, {Form::kBool, kS, kS, Form::kVIRef}},
    {kQXClassApplication, 2025, {Form::kBool, kS, kS, kPa, Form::kVIRef}},
    {kQXClassApplication, 2026, {Form::kBool, kS, kS}},
    {kQXClassApplication, 2027, {Form::kI32, kS, kS}},
    {kQXClassApplication, 2028, {Form::kI32, kS, kS, Form::kU16}},
    {kQXClassApplication, 2030, {kN, Form::kTimestamp, Form::kDBL, Form::kTimestamp}},
    {kQXClassApplication, 2034, {kN, Form::kTimestamp, Form::kDBL, Form::kTimestamp}},
    {kQXClassApplication, 2038, {kN, Form::kVIRef, kS, kPa}},
    {kQXClassApplication, 2040, {kN, Form::kI32, Form::kI32, Form::kI32, Form::kI32}},
    {kQXClassApplication, 2041, {kS, kPa, Form::kU32}},
    {kQXClassApplication, 2044, {kN, kPa, kPa}},
    // Object references of any class: each takes the type its caller gives.
    {kQXClassApplication, 2046, {kN, kN, kN, Form::kBool}},
    {kQXClassApplication, 2050, {kN, kS, kS, Form::kI32}},
    {kQXClassApplication, 2053, {kN, kPa, kS}},
    {kQXClassApplication, 2054, {kN, kPa, kS}},
    {kQXClassApplication, 2056, {kN, kPa, Form::kBool}},
    {kQXClassVI, 1003, {kN, Form::kBool, Form::kBool}},
    {kQXClassVI, 1009, {kN, kS, kS, kS}},
    {kQXClassVI, 1010, {kS, kS, kS}},
    {kQXClassVI, 1016, {kN, Form::kI32, Form::kImage}},
    {kQXClassVI, 1020, {Form::kControlValues, Form::kBool}},
    {kQXClassVI, 1021, {Form::kLockState, Form::kBool}},
    {kQXClassVI, 1033, {kN, Form::kNames, Form::kI32}},
    {kQXClassVI, 1034, {kN, Form::kNames, Form::kVariants, Form::kBool, Form::kI32}},
    {kQXClassVI, 1035, {kN, Form::kNames, Form::kBool, Form::kI32}},
    {kQXClassVI, 1036, {kN, Form::kI32}},
    {kQXClassVI, 1037, {kN, kS, Form::kVariant, Form::kBool}},
    {kQXClassVI, 1038, {kN, kS, Form::kVariant, Form::kBool, Form::kBool}},
    {kQXClassVI, 1039, {kN, kS, Form::kBool}},
    {kQXClassVI, 1041, {kN, Form::kI32}},
    {kQXClassVI, 1050, {kN, kS, Form::kI32, Form::kI32}},
    {kQXClassVI, 1051, {kN, kS, Form::kVariant}},
    {kQXClassVI, 1052, {Form::kVariant, kS}},
    {kQXClassVI, 1053, {Form::kControlVariants, Form::kBool}},
    {kQXClassVI, 1057, {kN, Form::kImage, Form::kImage, Form::kImage}},
    {kQXClassVI, 1059, {kN, Form::kI32, Form::kImage}},
    {kQXClassVI, 1062, {kN, Form::kI32, Form::kImage}},
    {kQXClassVI, 1063, {kN, Form::kBool, Form::kBool, kS}},
    {kQXClassVI, 1072, {kN, Form::kClientRecords, Form::kI32}},
    {kQXClassVI, 1073, {kN, kS, Form::kI32}},
};

Form PropertyForm(int32 classId, int32 propId, const int32* path) {
    if (path) {
        // Only a one-step path stays in the class; longer ones end in
        // classes the object manager describes.
        if (path[0] != 1) return Form::kNone;
        propId = path[1];
    }
    if (!GetClassPropertyRecord(classId, propId, nullptr)) return Form::kNone;
    if (ClassIsA(classId, kQXClassApplication) && propId >= 0 && propId <= 99) return AppPropForm(propId);
    if (ClassIsA(classId, kQXClassVI) && propId >= 500 && propId <= 614) return VIForm(propId);
    return Form::kNone;
}

} // namespace

namespace {

// The refnum type of every class: an object refnum (kind 8) carrying the
// class id, with no type of its own. The class ids are the classes' indices.
constexpr auto ClassRefImage(int32 classId) {
    return TDImg(TDDesc(kTDRefnum, 0, Cat(U16(8), U16(uInt16(classId)), TDScalar(kTDVoid))));
}
template <size_t... I> constexpr auto ClassRefImages(std::index_sequence<I...>) {
    return std::array{ClassRefImage(int32(I))...};
}
constexpr auto kClassRefTDs = ClassRefImages(std::make_index_sequence<kQXObjClassCount>());

} // namespace

const TD* ClassTD(int32 classId) {
    const QXObjClassEntry* e = ObjClassAt(FindClassIndex(classId));
    if (!e || e->typeIndex < 0 || e->typeIndex >= kQXObjClassCount) return nullptr;
    return &kClassRefTDs[size_t(e->typeIndex)].head;
}

int32 FindClusterElementByName(const TD* cluster, ConstPStr name, int32* offset) {
    if (!cluster || !name) return -1;
    const TD* c = TDEffective(cluster);
    if (TDCode(c) != kTDCluster) return -1;
    const TD* elt = TDClusterFirstElt(c);
    for (int32 i = 0, n = TDEltCount(c); i < n; ++i, elt = TDNextElt(elt)) {
        const ConstPStr eltName = TDName(elt);
        if (eltName && PStrCmp(eltName, name) == 0) {
            if (offset) *offset = int32(TDBytes(elt) - TDBytes(cluster));
            return i;
        }
    }
    return -1;
}

const TD* GetPropertyTD(int32 classId, int32 propId, const int32* path) {
    return FormTD(PropertyForm(classId, propId, path));
}

bool PropertyValueIsRecord(int32 classId, int32 propId, const int32* path) {
    return PropertyForm(classId, propId, path) == Form::kRecord;
}

const TD* GetMethodParamTD(int32 classId, int32 methodId, int32 index) {
    const QXMethodRecord* m = GetClassMethodRecord(classId, methodId);
    if (!m || index < 0 || index >= m->paramCount) return nullptr;
    if (index >= int32(std::size(kMethodForms[0].params))) return nullptr;
    for (const MethodForms& f : kMethodForms)
        if (f.id == methodId && ClassIsA(classId, f.classIndex)) return FormTD(f.params[index]);
    return nullptr;
}
