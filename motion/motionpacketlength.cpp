// The length of every command's packet in words, header, command id and
// terminator included. Ids 2-513 are tabled; every other id, and every id
// the table leaves out, has one data word (length 4). A length of 0 in the
// table marks the commands whose length follows their data.

#include <array>

#include "motion/motionpacket.h"

namespace {

// One run of command ids sharing a length, both ends included: {326, 332, 3} covers seven ids.
struct Span {
    uInt16 mFirst;
    uInt16 mLast;
    // The total in words, not the data count. Zero is free to mean variable because a real packet
    // has at least its three fixed words.
    uInt8 mLength; // 0: variable
};

// Grouped by length, not by id, so look for an id in every group before adding it. The runs do not
// overlap; if two did, the later one would win in MakeTable. Ids that take one data word need no
// entry.
constexpr Span kSpans[] = {
    // No data word.
    {2, 2, 3},
    {7, 7, 3},
    {10, 10, 3},
    {13, 13, 3},
    {18, 18, 3},
    {40, 41, 3},
    {44, 44, 3},
    {46, 46, 3},
    {48, 48, 3},
    {56, 57, 3},
    {60, 60, 3},
    {64, 64, 3},
    {66, 66, 3},
    {110, 110, 3},
    {258, 258, 3},
    {261, 264, 3},
    {283, 283, 3},
    {291, 291, 3},
    {310, 310, 3},
    {319, 320, 3},
    {326, 332, 3},
    {339, 343, 3},
    {361, 364, 3},
    {367, 367, 3},
    {374, 374, 3},
    {377, 377, 3},
    {392, 392, 3},
    {394, 395, 3},
    {403, 403, 3},
    {405, 405, 3},
    {408, 408, 3},
    {411, 411, 3},
    {441, 441, 3},
    {448, 448, 3},
    {480, 480, 3},
    {484, 485, 3},
    {497, 497, 3},
    {504, 504, 3},
    {509, 510, 3},
    // Two data words.
    {39, 39, 5},
    {43, 43, 5},
    {45, 45, 5},
    {50, 50, 5},
    {58, 59, 5},
    {63, 63, 5},
    {68, 68, 5},
    {73, 73, 5},
    {86, 86, 5},
    {281, 281, 5},
    {284, 284, 5},
    {288, 289, 5},
    {304, 304, 5},
    {306, 306, 5},
    {334, 334, 5},
    {351, 351, 5},
    {359, 359, 5},
    {382, 382, 5},
    {384, 385, 5},
    {391, 391, 5},
    {393, 393, 5},
    {397, 397, 5},
    {402, 402, 5},
    {410, 410, 5},
    {414, 414, 5},
    {420, 421, 5},
    {426, 426, 5},
    {430, 431, 5},
    {433, 433, 5},
    {436, 437, 5},
    {440, 440, 5},
    {442, 443, 5},
    {473, 473, 5},
    {499, 499, 5},
    {506, 506, 5},
    {508, 508, 5},
    // Three.
    {31, 31, 6},
    {280, 280, 6},
    {285, 285, 6},
    {292, 292, 6},
    {303, 303, 6},
    {335, 336, 6},
    {345, 345, 6},
    {379, 379, 6},
    {406, 406, 6},
    {412, 412, 6},
    {416, 416, 6},
    {438, 438, 6},
    {471, 472, 6},
    {475, 475, 6},
    {495, 495, 6},
    {512, 513, 6},
    // Four.
    {29, 29, 7},
    {42, 42, 7},
    {62, 62, 7},
    {103, 103, 7},
    {371, 373, 7},
    {376, 376, 7},
    {390, 390, 7},
    {450, 451, 7},
    {457, 457, 7},
    {464, 464, 7},
    {467, 467, 7},
    // Five to twenty-four.
    {307, 307, 8},
    {380, 380, 8},
    {388, 388, 8},
    {428, 428, 8},
    {445, 445, 8},
    {496, 496, 8},
    {507, 507, 8},
    {305, 305, 9},
    {378, 378, 9},
    {432, 432, 9},
    {444, 444, 9},
    {32, 32, 11},
    {104, 104, 11},
    {375, 375, 11},
    {458, 458, 11},
    {489, 489, 12},
    {290, 290, 13},
    {407, 407, 14},
    {366, 366, 19},
    {465, 465, 19},
    {101, 101, 27},
    // Variable, up to 33 data words.
    {409, 409, 0},
    {419, 419, 0},
    {422, 422, 0},
    {446, 447, 0},
    {449, 449, 0},
    {453, 453, 0},
    {455, 456, 0},
    {459, 463, 0},
    {466, 466, 0},
    {468, 470, 0},
    {474, 474, 0},
    {476, 479, 0},
    {482, 483, 0},
    {486, 486, 0},
    {501, 502, 0},
    {505, 505, 0},
};

// Must be at least the highest mLast in kSpans, since it sets the size of the table and the bound
// of both lookups.
constexpr int kLastTabled = 513;
constexpr uInt8 kDefaultLength = 4;

// Fills every entry first and then lays the runs over it, which is why the default must come
// before the spans.
constexpr std::array<uInt8, kLastTabled + 1> MakeTable() {
    std::array<uInt8, kLastTabled + 1> t{};
    // The array starts as zeros, and zero means variable, so without this pass an id with no run,
    // such as 3, would count as variable instead of getting length 4.
    for (auto& l : t)
        l = kDefaultLength;
    for (const Span& s : kSpans)
        for (int id = s.mFirst; id <= s.mLast; id++)
            t[id] = s.mLength;
    return t;
}

// Worked out at compile time, so a run reaching past id 513 stops the build instead of writing
// outside the array.
constexpr std::array<uInt8, kLastTabled + 1> kLengths = MakeTable();

} // namespace

bool MotionPacketIsVariable(int32 commandId) {
    uInt16 id = uInt16(commandId);
    // The range test comes first and keeps the index inside the table; ids above 513 are never
    // variable.
    return id <= kLastTabled && kLengths[id] == 0;
}

int32 MotionPacketLength(int32 commandId, int32 variableCount) {
    // Only the low 16 bits count: -1 becomes 65535 and gets the default length 4, which is why
    // Begin handles -1 itself.
    uInt16 id = uInt16(commandId);
    if (id > kLastTabled) return kDefaultLength;
    // variableCount matters only for variable ids: id 409 with 2 data words gives 5, while id 2
    // gives 3 whatever the count.
    return kLengths[id] == 0 ? variableCount + 3 : kLengths[id];
}
