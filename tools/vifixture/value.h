// Values of fixture data in the flattened standard form (the form of default
// data, VI tags and variants in VI files): a small value tree, its flattening
// for a type descriptor at the current version, a validating reader, and the
// text form used by vimake and vidump:
//
//   numbers 5, -3, 0x10, 2.5      Bool true/false     strings "text" (\n \t \xHH)
//   complex [re, im]              arrays [1, 2] and [[1, 2], [3, 4]]
//   clusters {1, "a"}             paths @"dir/name" (relative), @"/C/dir" (absolute), @null
//   timestamps t(seconds, fraction)   variants <> (empty) and <I32 = 5>
//   enums by number or item name  blocks "bytes"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/vifixture/td.h"

namespace vifixture {

inline constexpr uint32_t kCurrentVersion = 0x7006061;

struct Value {
    enum class Kind { Empty, Int, Float, Text, List, Path, Variant, Time };
    Kind kind = Kind::Empty;
    int64_t i = 0;            // Int; Time: seconds
    uint64_t u = 0;           // Time: fraction
    double f = 0;             // Float
    std::string text;         // Text; Path: unused
    std::vector<Value> items; // List (array rows, cluster elements, complex parts)
    int16_t pathType = 0;     // Path: 0 absolute, 1 relative; -1 a null path
    std::vector<std::string> components;
    std::shared_ptr<Td> variantType;     // Variant: null for the empty variant
    std::shared_ptr<Value> variantValue; // Variant contents

    static Value Int(int64_t v) {
        Value x;
        x.kind = Kind::Int;
        x.i = v;
        return x;
    }
    static Value Float(double v) {
        Value x;
        x.kind = Kind::Float;
        x.f = v;
        return x;
    }
    static Value Str(std::string s) {
        Value x;
        x.kind = Kind::Text;
        x.text = std::move(s);
        return x;
    }
    static Value List(std::vector<Value> v) {
        Value x;
        x.kind = Kind::List;
        x.items = std::move(v);
        return x;
    }
    static Value PathOf(int16_t type, std::vector<std::string> comps) {
        Value x;
        x.kind = Kind::Path;
        x.pathType = type;
        x.components = std::move(comps);
        return x;
    }
    static Value Time(int64_t secs, uint64_t frac) {
        Value x;
        x.kind = Kind::Time;
        x.i = secs;
        x.u = frac;
        return x;
    }
    static Value VariantOf(const Td& td, const Value& v) {
        Value x;
        x.kind = Kind::Variant;
        x.variantType = std::make_shared<Td>(td);
        x.variantValue = std::make_shared<Value>(v);
        return x;
    }
    static Value EmptyVariant() {
        Value x;
        x.kind = Kind::Variant;
        return x;
    }
};

// Flattens one value. An Empty value stands for the type's default (zero,
// empty string, empty array, empty variant, null path). Throws
// std::invalid_argument when the value does not suit the type.
void FlattenValue(Out& out, const Td& td, const Value& v);
Bytes Flatten(const Td& td, const Value& v);

// A path in its flattened form ("PTH0", length, type, count, components).
void FlattenPath(Out& out, const Value& path);
Value ReadPath(In& in);

// Reads one flattened value, validating every count against what is left.
Value ReadValue(In& in, const Td& td, int depth = 0);

Value ParseValue(Scan& s, const Td& td);
Value ParseValue(const std::string& text, const Td& td);
std::string ValueText(const Td& td, const Value& v);

// The 16 bytes of an extended value in its stored form, from a double.
void PutExtended(Out& out, double v);
double GetExtended(In& in);

} // namespace vifixture
