// Hand-written descriptors in memory (little-endian) and standard
// (big-endian) form, shared by the descriptor, standard-form and validator
// tests. Written from the record layout alone, not by the engine's builders.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tdgolden {

// Reads the text as base-16 tokens split at white space, so "0C 00" gives the two bytes 12 and 0.
// Empty text gives an empty vector. A token that does not start as a number makes std::stoul
// throw, and a value above FF is cut to its low byte.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok)
        out.push_back(uint8_t(std::stoul(tok, nullptr, 16)));
    return out;
}

// One descriptor in both byte orders. The two strings must describe the same record, so a change
// to one needs the matching change in the other.
struct Golden {
    const char* name;
    // The first word is the size of the whole record in bytes, itself and any padding included:
    // "06 00" opens the 6 bytes of the named DBL.
    const char* native;
    const char* standard;
    // Size of a value in memory, where handles take 4 bytes and cluster elements are packed: a U8
    // and an array give 1 + 4 = 5, and three I16 give 3 * 2 = 6.
    int32_t dataSize; // -1: not a data type
    // Set for the function rows, the same ones that have no data size.
    bool functions;   // validated as a connector pane
};

// Going from native to standard form swaps each number as a unit, 2 bytes or 4, and leaves length
// bytes and name characters where they are. The fixed bound "10 00 00 80" becomes "80 00 00 10",
// not two swapped halves. Names that end on an odd byte are followed by a zero: in "EB odd names"
// the item names take 2 + 3 bytes after the first 6, and the pad brings the size to 12. The bit
// 0x4000 in the type word announces a name at the end, as "0A 40" does in the named DBL.
inline const Golden kGolden[] = {
    {"I32", "04 00 03 00", "00 04 00 03", 4, false},
    {"named DBL", "06 00 0A 40 01 78", "00 06 40 0A 01 78", 8, false},
    {"EB odd names", "0C 00 15 00 02 00 01 61 02 62 63 00", "00 0C 00 15 00 02 01 61 02 62 63 00", 1, false},
    {"EL named", "0C 00 17 40 01 00 01 61 02 6E 6D 00", "00 0C 40 17 00 01 01 61 02 6E 6D 00", 4, false},
    {"string variable", "08 00 30 00 FF FF FF FF", "00 08 00 30 FF FF FF FF", 4, false},
    {"string bounded 16", "08 00 30 00 10 00 00 00", "00 08 00 30 00 00 00 10", 4, false},
    {"string fixed 16", "08 00 30 00 10 00 00 80", "00 08 00 30 80 00 00 10", 4, false},
    {"path", "08 00 32 00 FF FF FF FF", "00 08 00 32 FF FF FF FF", 4, false},
    {"channel tag", "0A 00 37 00 FF FF FF FF 01 00", "00 0A 00 37 FF FF FF FF 00 01", 4, false},
    {"DBL with unit", "0A 00 1A 00 01 00 02 00 FF FF", "00 0A 00 1A 00 01 00 02 FF FF", 8, false},
    {"cluster {U8, [I16]}", "18 00 50 00 02 00 04 00 05 00 0E 00 40 00 01 00 FF FF FF FF 04 00 02 00",
     "00 18 00 50 00 02 00 04 00 05 00 0E 00 40 00 01 FF FF FF FF 00 04 00 02", 5, false},
    {"2-D array fixed 3 x 4 of DBL", "12 00 40 00 02 00 03 00 00 80 04 00 00 80 04 00 0A 00",
     "00 12 00 40 00 02 80 00 00 03 80 00 00 04 00 04 00 0A", 4, false},
    {"2-D subarray", "12 00 4F 00 02 00 FF FF FF FF FF FF FF FF 04 00 0A 00",
     "00 12 00 4F 00 02 FF FF FF FF FF FF FF FF 00 04 00 0A", 20, false},
    {"named cluster of named Boolean and I32", "14 00 50 40 02 00 06 00 21 40 01 73 04 00 03 00 02 61 62 00",
     "00 14 40 50 00 02 00 06 40 21 01 73 00 04 00 03 02 61 62 00", 5, false},
    {"named wrapper around I32", "0E 00 F1 00 00 00 00 00 01 54 04 00 03 00",
     "00 0E 00 F1 00 00 00 00 01 54 00 04 00 03", 4, false},
    {"refnum TCP", "06 00 70 00 05 00", "00 06 00 70 00 05", 4, false},
    {"refnum data log of I32", "0A 00 70 00 01 00 04 00 03 00", "00 0A 00 70 00 01 00 04 00 03", 4, false},
    {"refnum generic two classes", "0C 00 70 00 14 00 02 61 62 00 01 63", "00 0C 00 70 00 14 02 61 62 00 01 63", 4,
     false},
    {"refnum generic one class named", "0A 00 70 41 14 00 01 63 01 6E", "00 0A 41 70 00 14 01 63 01 6E", 4, false},
    {"refnum VISA", "0A 00 70 00 0E 00 03 61 62 63", "00 0A 00 70 00 0E 03 61 62 63", 4, false},
    {"refnum ActiveX", "08 00 70 00 07 00 01 41", "00 08 00 70 00 07 01 41", 4, false},
    {"refnum object class 1", "0A 00 70 00 08 00 01 00 00 00", "00 0A 00 70 00 08 00 01 00 00", 4, false},
    {"refnum VI typed by a pane", "16 00 70 00 08 00 02 00 0E 00 F0 00 01 00 00 00 00 01 04 00 03 00",
     "00 16 00 70 00 08 00 02 00 0E 00 F0 00 01 00 00 01 00 00 04 00 03", 4, false},
    {"refnum event registration", "16 00 70 00 17 00 10 00 01 00 08 00 00 00 05 00 00 00 04 00 03 00",
     "00 16 00 70 00 17 00 10 00 01 00 08 00 00 00 00 00 05 00 04 00 03", 4, false},
    {"refnum .NET without class", "08 00 70 00 18 00 05 00", "00 08 00 70 00 18 00 05", 4, false},
    {"refnum queue of DBL", "0A 00 70 00 12 00 04 00 0A 00", "00 0A 00 70 00 12 00 04 00 0A", 4, false},
    {"timestamp", "1C 00 54 00 06 00 16 00 50 00 04 00 04 00 03 00 04 00 03 00 04 00 03 00 04 00 03 00",
     "00 1C 00 54 00 06 00 16 00 50 00 04 00 04 00 03 00 04 00 03 00 04 00 03 00 04 00 03", 16, false},
    {"variant", "04 00 53 00", "00 04 00 53", 4, false},
    {"repeat 3 of I16", "0A 00 64 00 03 00 04 00 02 00", "00 0A 00 64 00 03 00 04 00 02", 6, false},
    {"raw block 12", "08 00 60 00 0C 00 00 00", "00 08 00 60 00 00 00 0C", 12, false},
    {"aligned block", "0A 00 63 00 48 01 00 00 04 00", "00 0A 00 63 00 00 01 48 00 04", 328, false},
    {"external data ActiveX variant", "06 00 84 00 01 00", "00 06 00 84 00 01", 4, false},
    {"function one terminal", "0E 00 F0 00 01 00 00 00 00 01 04 00 03 00", "00 0E 00 F0 00 01 00 00 01 00 00 04 00 03",
     -1, true},
    {"function named", "12 00 F0 40 01 00 00 00 00 01 04 00 03 00 03 66 6E 63",
     "00 12 40 F0 00 01 00 00 01 00 00 04 00 03 03 66 6E 63", -1, true},
};

} // namespace tdgolden
