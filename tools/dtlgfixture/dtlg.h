// Datalog files for fixtures, written from the file format alone: the header
// {"DTLG", version, record count, root index block} in big-endian, the
// record type in its stored form, the records flattened back to back, and,
// for record types with handles, an index of 512-byte blocks of 128
// big-endian offsets (leaves first, then each level above, the root last).
// Descriptors and values come from tools/vifixture. Also a reader of the
// same layout, so tests can check what the engine wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vifixture/td.h"
#include "tools/vifixture/value.h"

namespace dtlgfixture {

using Bytes = std::vector<uint8_t>;

// The version new files carry on this engine, and the two early encodings.
inline constexpr uint32_t kVersionCurrent = 0x7006061;
inline constexpr uint32_t kVersion2 = 2;
inline constexpr uint32_t kVersion3 = 3;

struct DatalogPlan {
    uint32_t version = kVersionCurrent;
    vifixture::Td type;
    std::vector<vifixture::Value> records;
    bool indexed = false; // a record type with handles: records found through the index
};

struct DatalogImage {
    Bytes bytes;
    size_t typeSize = 0;                // n, the stored descriptor's size
    std::vector<uint32_t> recordOffset; // where each record starts
    uint32_t root = 0;
};

DatalogImage BuildDatalog(const DatalogPlan& plan);

// What a datalog's header and index say, checked against the bytes; throws
// vifixture::FormatError on anything outside the file.
struct DatalogRead {
    uint32_t version = 0, count = 0, root = 0;
    Bytes type; // the stored descriptor
    std::vector<uint32_t> recordOffset;
};
DatalogRead ReadDatalog(const Bytes& file, bool indexed);

// Big-endian words at an offset of a byte image.
uint32_t Word(const Bytes& b, size_t at);
void PutWord(Bytes* b, size_t at, uint32_t v);

} // namespace dtlgfixture
