// Compiled-code resources (VICD): a 32-byte header {InitCodePtrs offset,
// platform tag "i386", patch-list offset, 0, 0, verifier "code", 0, CodeEnd
// offset}, the code, the 20-byte CodeEnd trailer {"CODE", 0, 0, 0, back offset},
// and the patch list (little-endian, 8-byte records: call sites {offset,
// routine index}, relocation blocks {base, -1, groups of 16-bit offsets per
// 64 KB page, padded to 8}, a record with first word 0 at the end).
//
// Fixture VIs get their code from .S files assembled into the whole resource;
// BuildCode makes one from parts for tests, ParseCode validates either.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/vifixture/bytes.h"

namespace vifixture {

inline constexpr size_t kCodeHeaderSize = 32;
inline constexpr size_t kCodeEndSize = 20;
inline constexpr int32_t kCallbackSlots = 772;
// Header fields.
inline constexpr size_t kCodeInitPtrs = 0, kCodeTag = 4, kCodePatchList = 8, kCodeSelf = 12, kCodeOldTag = 16,
                        kCodeVerifier = 20, kCodeOwner = 24, kCodeEndOffset = 28;
// Trailer fields (from the trailer's start).
inline constexpr size_t kEndVerifier = 0, kEndVI = 4, kEndTable = 8, kEndCompanion = 12, kEndBack = 16;

struct CallSite {
    uint32_t offset; // from the block start: the 4 bytes that receive the routine
    int32_t index;   // callback-table slot
    bool operator==(const CallSite&) const = default;
};

struct CodeSpec {
    Bytes body; // code placed right after the header; offsets below are from the block start
    uint32_t initCodePtrs = kCodeHeaderSize;
    std::vector<CallSite> callSites;
    std::vector<uint32_t> relocations; // words holding block-relative addresses (base "never relocated")
    FourCC tag = Fcc("i386");
};

struct CodeInfo {
    uint32_t initCodePtrs = 0, patchList = 0, codeEnd = 0;
    FourCC tag = 0;
    bool newHeader = false; // verifier "code" at 20
    std::vector<CallSite> callSites;
    std::vector<uint32_t> relocBases;
    std::vector<uint32_t> relocations; // absolute offsets of relocated words
    size_t patchListEnd = 0;           // after the terminating record
};

Bytes BuildCode(const CodeSpec& plan);
// Validates a code resource as the engine prepares it; throws FormatError.
CodeInfo ParseCode(std::span<const uint8_t> code);
std::string CodeText(const CodeInfo& info, size_t size);

} // namespace vifixture
