// Tables shared by the writer and the reader of the XML form: the value
// element names the reader knows, the refnum kind names and the RefType text
// of object refnums.
#pragma once

#include <string_view>

#include "qxdata/td.h"

namespace qxxml {

// The 40 value element names, in a fixed order (their indices are the
// reader's name numbers).
inline constexpr std::string_view kValueNames[40] = {
    "I8",          "I16",         "I32",         "U8",          "U16",        "U32",         "SGL",
    "DBL",         "EXT",         "Boolean",     "String",      "Path",       "Cluster",     "Array",
    "EB",          "EW",          "EL",          "QxVariant",   "Refnum",     "CSG",         "CDB",
    "CXT",         "DAQChannel",  "WDT",         "DynamicData", "Timestamp",  "DigitalData", "DigitalWaveform",
    "DBLWaveform", "I16Waveform", "SGLWaveform", "EXTWaveform", "I8Waveform", "I32Waveform", "U8Waveform",
    "U16Waveform", "U32Waveform", "CSGWaveform", "CDBWaveform", "CXTWaveform"};

// Index of a value element name, -1 for any other text.
int32 ValueNameIndex(const char* name, size_t len);

// Display names of the 32 refnum kinds; kinds outside 0..31 are "Unknown".
std::string_view RefKindName(int32 kind);
// Whether a kind names its class in a RefType line: the generic kinds and
// kind 8.
bool RefKindHasType(int32 kind);
// The RefType text of a kind-8 refnum descriptor ("Application", "Control",
// "VI" or "QX Object").
std::string_view QXObjectRefType(const TD* refnum);

} // namespace qxxml
