// VI and control files: every resource of one VI shares its resource id, which
// the "RSID" resource named after the VI holds (big-endian int32). ViSpec
// describes a VI; BuildVI writes its resource-file image and reports where
// every field landed; ReadVI reads an image back with full validation.
//
// Resources: QXSR (instrument state, current or older layouts) or QXIN (old
// layout), CPTM (connector pane), DSTM (type map: a cluster whose first element
// is the 328-byte data-space header block), DFDS (flattened defaults of the
// elements flagged 0x20 without 0x08), LIvi/LIds/LIfp (link information),
// VITS (tags), vers 4 (oldest compatible version), VINS (instance images),
// STRG/TITL/HLPP/HLPT/CPCT (documentation) and VICD (compiled code).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/vifixture/codeblock.h"
#include "tools/vifixture/linkinfo.h"

namespace vifixture {

inline const FourCC kTypeVI = Fcc("QXIN");
inline const FourCC kTypeControl = Fcc("QXCC");
inline const FourCC kCreator = Fcc("QRVX");

// The layouts of the instrument state.
enum class StateLayout {
    Current, // QXSR, the size its version calls for (68, 76, 78, 82 or 80 bytes)
    Old,     // QXIN, 476 bytes
};

struct InstrState {
    uint32_t version = kCurrentVersion;
    uint32_t viFlags = 0, viFlags2 = 0, rtMenu = 4;
    std::optional<int16_t> contentBits; // computed from the plan when absent
    int16_t style = 0, kindFlags = 0, windowFlags = 0;
    uint32_t execFlags = 0, eState = 1;
    int16_t priority = 1, viType = 2;
    int32_t execSystem = 0;
    std::array<uint32_t, 3> link{};
    std::array<uint8_t, 16> id{};
    uint32_t word4 = 1, word5 = 1;
    int16_t wordAfter = -1, lastWord = 0;
};

// Size of QXSR for a version.
size_t StateSize(uint32_t version);

struct DataElem {
    Td type;
    std::optional<Value> def;    // a stored default (flag 0x20); none: the type's default
    bool builtinDefault = false; // flag 0x20 with 0x08: default equal to the built-in one
};

struct SubVICall {
    std::string name;
    uint32_t dsOffset = 0;     // data-space slot that receives the subVI's data space
    std::optional<Td> conPane; // expected connector pane
    FourCC cls = Fcc("QXIN");
};

struct Tag {
    std::string name;
    Td type;
    Value value;
};

// A front-panel publishing binding: a control (its front-panel object's
// index, -1 unbound) bound to a URL with flags (0x01 publish, 0x02 subscribe,
// 0x80 enabled). A plan with bindings writes them as 'TlEL' (the flattened
// array of clusters {string, int32, int32, int32, uint32}) and sets content
// bit 2 of the state.
struct Binding {
    std::string url;
    uint32_t flags = 0x81;
    int32_t key = 0;
    int32_t secondary = 0;
};
inline const FourCC kTypeBindings = Fcc("TlEL");

// A library function the code calls through a call-library node: the
// loader stores its address in the data-space word of data element
// dataIndex. The name is "library:function"; the library is looked for
// beside the VI first.
struct ExternalFunction {
    std::string name;
    size_t dataIndex = 0;
};

struct ViSpec {
    std::string name;
    FourCC fileType = kTypeVI;
    int32_t resId = 0;
    bool writeRsid = true;
    InstrState state;
    StateLayout layout = StateLayout::Current;
    Td conPane = FunctionTd({});
    bool writeConPane = true;
    std::vector<DataElem> data; // elements after the header; no type map when empty and !writeTypeMap
    bool writeTypeMap = true;
    std::vector<SubVICall> subVIs;
    std::vector<ExternalFunction> functions;
    // Explicit link information; when absent it is made from name and subVIs.
    std::optional<LinkInfo> livi, lids, lifp;
    bool writeLinks = true;
    std::vector<Tag> tags;
    std::vector<Binding> bindings;
    std::optional<Bytes> code;
    std::optional<uint32_t> oldestCompatible; // vers id 4
    std::optional<std::string> description, title, helpTag;
    std::optional<Value> helpPath;
    std::map<int32_t, Bytes> instances;      // VINS id -> file image
    std::vector<resfixture::Resource> extra; // further resources as they stand
    // For fault tables: resources left out, and resources whose bytes are
    // replaced as they stand (by type, the VI's id).
    std::vector<FourCC> omit;
    std::map<FourCC, Bytes> replace;
};

// The type map and defaults of a plan.
Td TypeMapOf(const ViSpec& plan);
std::optional<Bytes> DefaultsOf(const ViSpec& plan);
// The data-space offset (from the header's start) of top-level data element k.
uint32_t DataOffsetOf(const ViSpec& plan, size_t k);
LinkInfo DefaultLIvi(const ViSpec& plan);
LinkInfo DefaultLIds(const ViSpec& plan);
LinkInfo DefaultLIfp(const ViSpec& plan);
Bytes EncodeState(const InstrState& s, StateLayout layout, int16_t contentBits);

// One named field of a written file, for corruption tables.
struct Field {
    std::string name; // e.g. "QXSR.version", "LIvi.public0.refCount", "VICD.codeEnd"
    size_t offset = 0;
    size_t width = 0;
    bool littleEndian = false; // fields of the code resource
};

struct ViImage {
    Bytes bytes;
    resfixture::Layout layout;
    std::vector<Field> fields;
    const Field& field(const std::string& name) const;
    // Absolute offset of a resource's data and of its count word.
    size_t data(FourCC type, int32_t id) const;
    size_t size(FourCC type, int32_t id) const;
};

// Corruption helpers for the loader's fault tables: write a value into a field
// (in the field's own byte order and width), or shorten a resource by lowering
// its record's count word (its bytes stay where they are).
void PokeField(Bytes& image, const Field& field, uint32_t value);
void TruncateResource(Bytes& image, const ViImage& vi, FourCC type, int32_t id, uint32_t newSize);

resfixture::Contents VIContents(const ViSpec& plan);
ViImage BuildVI(const ViSpec& plan);

// What a reader finds in a VI file; every resource validated.
struct ViRead {
    FourCC fileType = 0;
    std::string name;
    int32_t resId = 0;
    InstrState state;
    StateLayout layout = StateLayout::Current;
    std::optional<Td> conPane, typeMap;
    std::optional<Value> defaults; // the elements with stored defaults, in order, as a list
    std::optional<LinkInfo> livi, lids, lifp;
    std::vector<Tag> tags;
    std::optional<CodeInfo> code;
    size_t codeSize = 0;
    std::optional<uint32_t> oldestCompatible;
    std::optional<std::string> description, title, helpTag;
    std::optional<Value> helpPath;
    std::vector<int32_t> instances;
};

// Throws FormatError (with the absolute offset) or std::runtime_error.
ViRead ReadVI(std::span<const uint8_t> image);
std::string ViText(const ViRead& vi);

// Reads the stored defaults of a type map: elements flagged 0x20 without 0x08
// at any depth, in order.
Value ReadDefaults(const Td& typeMap, std::span<const uint8_t> dfds, size_t base);

} // namespace vifixture
