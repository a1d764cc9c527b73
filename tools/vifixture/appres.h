// The application resource file "qxapp.rsc": version records "vers" 1 to 5
// {u32 version, u16 region code, short string text}, the configuration token
// names (string list "STR#" 11400, item n names token n), the resource-file
// extension tables "EXTL" 0 and 1 {int32 count, entries {type code, 4-byte
// NUL-terminated extension}}, and the other string lists the engine reads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/vifixture/bytes.h"

namespace vifixture {

struct VersRecord {
    uint32_t version = 0;
    uint16_t region = 0;
    std::string text;
};

struct ExtEntry {
    FourCC type;
    std::string ext; // up to 3 characters
};

struct AppResSpec {
    std::map<int32_t, VersRecord> vers;                      // ids 1..5
    std::map<int32_t, std::vector<std::string>> stringLists; // STR# id -> strings (11400 the token names)
    std::vector<ExtEntry> extl0, extl1;
    bool writeExtl0 = true, writeExtl1 = true;
    std::map<int32_t, std::string> strs;                   // "STR " id -> text
    std::map<int32_t, std::vector<std::string>> longLists; // "LST#" id -> long strings (26010 the server's pages)
};

inline constexpr int32_t kTokenList = 11400;
inline constexpr uint32_t kAppVersion = 0x7006061;

// The defaults: versions 0x7006061, token names for every token the engine
// reads (others "token%d" style names of our own), the extensions of VIs,
// controls, archives and subroutine libraries, the alert and reason lists.
AppResSpec DefaultAppRes();
// The token names of the default file (index n = token n; index 0 unused).
const std::vector<std::string>& DefaultTokenNames();

Bytes EncodeVers(const VersRecord& v);
Bytes EncodeExtl(const std::vector<ExtEntry>& table);
resfixture::Contents AppResContents(const AppResSpec& plan);
Bytes BuildAppRes(const AppResSpec& plan);

struct AppResRead {
    std::map<int32_t, VersRecord> vers;
    std::map<int32_t, std::vector<std::string>> stringLists;
    std::vector<ExtEntry> extl0, extl1;
    bool hasExtl0 = false, hasExtl1 = false;
    std::map<int32_t, std::vector<std::string>> longLists;
};
AppResRead ReadAppRes(std::span<const uint8_t> image);
std::string AppResText(const AppResRead& a);

} // namespace vifixture
