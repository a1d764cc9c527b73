// The crash test's workload, shared by the child that runs it
// (crash_child.cpp) and the test that checks what a killed child left
// (crash_test.cpp): the record types as compiled code passes them, the
// values every record and generation holds, and the files of a trial.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxtypes.h"

namespace crashwl {

using Bytes = std::vector<uChar>;

// Descriptors in memory: native size word, code, flags, then the body.
inline Bytes Sized(uChar code, Bytes body) {
    Bytes b = {0, 0, code, 0};
    b.insert(b.end(), body.begin(), body.end());
    b[0] = uChar(b.size());
    b[1] = uChar(b.size() >> 8);
    return b;
}
inline Bytes I32Td() {
    return Sized(0x03, {});
}
inline Bytes StrTd() {
    return Sized(0x30, {0xFF, 0xFF, 0xFF, 0xFF});
}
inline Bytes PairTd() {
    Bytes body = {2, 0};
    for (const Bytes& e : {I32Td(), StrTd()})
        body.insert(body.end(), e.begin(), e.end());
    return Sized(0x50, body);
}
inline Bytes ArrayTd(const Bytes& elt) {
    Bytes body = {1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    body.insert(body.end(), elt.begin(), elt.end());
    return Sized(0x40, body);
}
inline Bytes DatalogRefTd(const Bytes& rec) {
    Bytes body = {1, 0};
    body.insert(body.end(), rec.begin(), rec.end());
    return Sized(0x70, body);
}

// The descriptor table (an AZ handle) and each descriptor's offset.
struct Types {
    UHandle table = nullptr;
    int32 i32 = 0, i32Ref = 0, i32Arr = 0, pair = 0, pairRef = 0, pairArr = 0;
    Types() {
        i32 = Add(I32Td());
        i32Ref = Add(DatalogRefTd(I32Td()));
        i32Arr = Add(ArrayTd(I32Td()));
        pair = Add(PairTd());
        pairRef = Add(DatalogRefTd(PairTd()));
        pairArr = Add(ArrayTd(PairTd()));
    }
    ~Types() {
        if (table) AZDisposeHandle(table);
    }
    Types(const Types&) = delete;
    Types& operator=(const Types&) = delete;
    int32 Add(const Bytes& td) {
        const int32 at = table ? AZGetHandleSize(table) : 0;
        if (!table) table = AZNewHandle(0);
        AZSetHandleSize(table, at + int32(td.size()));
        std::memcpy(*table + at, td.data(), td.size());
        return at;
    }
};

// A {I32, String} record in memory.
struct PairRec {
    int32 n;
    LStrHandle s;
};

inline LStrHandle NewLStr(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + int32(s.size())));
    (*h)->cnt = int32(s.size());
    if (!s.empty()) std::memcpy((*h)->str, s.data(), s.size());
    return h;
}
inline std::string LStrText(LStrHandle h) {
    return h && *h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : std::string();
}

// Record i of each log.
inline int32 FixValue(int32 i) {
    return i * 7 + 3;
}
inline std::string VarText(int32 i) {
    return "rec" + std::to_string(i) + std::string(size_t(i % 9), 'x');
}

// Records written before the child is armed: the next ones cross into the
// second group of 128 (a new leaf and a new root for the variable log).
constexpr int32 kSetupRecords = 126;

// Resource generation g: "QXIN" ids 1..g+1 and one "STR " resource; each
// datum names its generation.
struct ResPlan {
    uInt32 type;
    int32 id;
    std::string name;
    std::string data;
};
inline std::vector<ResPlan> ResGeneration(int32 g) {
    std::vector<ResPlan> v;
    for (int32 i = 1; i <= g + 1; ++i)
        v.push_back({FourCC("QXIN"), i, i % 2 ? "item" + std::to_string(i) : std::string(),
                     "gen" + std::to_string(g) + " item" + std::to_string(i) + std::string(size_t(40 * i), '.')});
    v.push_back({FourCC("STR "), 7, std::string(), "generation " + std::to_string(g)});
    return v;
}

// The INI file: section "crash", keys "k1".."k3" written at setup and never
// changed, "gen" the generation.
constexpr const char* kIniSection = "crash";
constexpr int32 kIniFixedKeys = 3;
inline std::string IniFixedValue(int32 j) {
    return "fixed value " + std::to_string(j);
}

// The files of a trial in its folder (drive text, e.g. "C:\\t12").
inline std::string FixPath(const std::string& dir) {
    return dir + "\\fix.dtl";
}
inline std::string VarPath(const std::string& dir) {
    return dir + "\\var.dtl";
}
inline std::string ResPath(const std::string& dir) {
    return dir + "\\saved.rsc";
}
inline std::string IniPath(const std::string& dir) {
    return dir + "\\settings.ini";
}
// An old-format flat datalog of kOldRecords records (record i holds
// OldValue(i)), written into the trial's folder by the test and converted
// by the child.
inline std::string OldPath(const std::string& dir) {
    return dir + "\\old.dtl";
}
constexpr int32 kOldRecords = 130;
inline int32 OldValue(int32 i) {
    return i * 5 + 1;
}

} // namespace crashwl
