// GPIB address and command strings, packed addresses, time-out codes and
// status Booleans. The default time-out code is the module's only state.
#include "qxsource/dio/gpibsupp.h"

#include <atomic>
#include <cstring>

#include "qxapi/memory.h"

namespace {

// Indexed by time-out code. The values must not decrease, because GpibTimeoutCodeFor takes the
// first one that is large enough.
constexpr int32 kCodeMs[kGpibTimeoutCodes] = {0,   0,   0,    0,    0,     1,     3,      10,     30,
                                              100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000};

// Holds a code, not milliseconds, and must stay within 0 to 17 because GpibSetTimeout indexes
// kCodeMs with it unchecked.
std::atomic<int32> gDefaultCode{kGpibDefaultTimeoutCode};

// A cursor over a string's bytes.
struct Scan {
    const uChar* p;
    const uChar* end;

    bool AtEnd() const { return p >= end; }
    bool Is(uChar c) const { return p < end && *p == c; }
    bool Digit() const { return p < end && *p >= '0' && *p <= '9'; }
    void Blanks() {
        while (Is(' ') || Is('\t'))
            ++p;
    }
    // A decimal number (capped far above every valid value, so it cannot
    // overflow); call only at a digit.
    int32 Number() {
        int32 n = 0;
        while (Digit()) {
            // Digits past the cap are still consumed, so the cursor ends behind the whole number.
            // "12345678" gives 123456, and no input gives more than 999999.
            if (n < 100000) n = n * 10 + (*p - '0');
            ++p;
        }
        return n;
    }
    // Digits followed by a colon: a board number.
    bool BoardAhead() const {
        // Looks ahead on a copy and leaves the cursor where it is. "2:5" answers true; "5+3" and
        // ":5" answer false.
        const uChar* q = p;
        while (q < end && *q >= '0' && *q <= '9')
            ++q;
        return q > p && q < end && *q == ':';
    }
};

// The cursor points into the string's own block, so the handle must not be resized while it is in
// use. A null or empty string gives a cursor that is at its end from the start.
Scan ScanOf(LStrHandle text) {
    if (!text || !*text || (*text)->cnt <= 0) return {nullptr, nullptr};
    const uChar* s = (*text)->str;
    return {s, s + (*text)->cnt};
}

// The largest result, for 30 and 30, is 0x7E1E. It fits a positive int16, so a packed device
// address cannot be mistaken for -1.
int16 Packed(int32 primary, int32 secondary) {
    return int16(secondary < 0 ? primary : primary | (secondary + 0x60) << 8);
}

// An optional device address of a board command: a primary (0 to 30) and
// optionally a plus sign and a secondary (0 to 30). False on bad syntax.
bool CommandAddress(Scan& s, int16* address, bool* given) {
    s.Blanks();
    *given = false;
    // A missing address is not an error: given stays false and the caller's address is left alone.
    // Commands that need one must check given.
    if (!s.Digit()) return true;
    const int32 primary = s.Number();
    if (primary > 30) return false;
    int32 secondary = -1;
    if (s.Is('+')) {
        ++s.p;
        if (!s.Digit()) return false;
        secondary = s.Number();
        if (secondary > 30) return false;
    }
    *address = Packed(primary, secondary);
    *given = true;
    return true;
}

// The order must match the kGpibCmd values, since the position found here is the command index.
// Each name must be three characters long for the comparison in GpibParseCommand.
constexpr const char* kCommands[kGpibCmdNone] = {"cac", "cmd", "dma", "gts", "ist", "llo", "loc", "off",
                                                 "pct", "ppc", "ppu", "rpp", "rsc", "rsv", "sic", "sre"};

// The arguments of command index at s; false on bad syntax.
bool CommandArguments(int32 index, Scan& s, int16* address, int32* value, const uChar** bytes, int32* length) {
    bool given = false;
    switch (index) {
    case kGpibCmdCac:
    case kGpibCmdDma:
    case kGpibCmdGts:
    case kGpibCmdIst:
    case kGpibCmdRsc:
    case kGpibCmdSre:
        s.Blanks();
        // Takes exactly one digit. The blank before it is optional, so "cac1" passes, while "cac
        // 12" fails at the end check because of the 2.
        if (!s.Is('0') && !s.Is('1')) return false;
        *value = *s.p++ - '0';
        break;
    case kGpibCmdCmd:
        // One space separates the name from the data, and everything behind it is passed on raw,
        // further blanks included. It returns early because the end check does not apply; "cmd "
        // gives length 0.
        if (!s.Is(' ')) return false;
        ++s.p;
        if (bytes) *bytes = s.p;
        if (length) *length = int32(s.end - s.p);
        s.p = s.end;
        return true;
    case kGpibCmdLoc:
    case kGpibCmdOff:
    case kGpibCmdPct:
        if (!CommandAddress(s, address, &given)) return false;
        if (index == kGpibCmdPct && !given) return false;
        break;
    case kGpibCmdPpc:
    case kGpibCmdRsv:
        // The value is the character code of the byte after the space, not a parsed number: "rsv
        // 1" gives 49. The test makes sure that byte exists before it is read.
        if (!s.Is(' ') || s.p + 1 >= s.end) return false;
        *value = s.p[1];
        s.p += 2;
        if (index == kGpibCmdPpc && !CommandAddress(s, address, &given)) return false;
        break;
    default: // llo, ppu, rpp, sic: nothing further
        break;
    }
    s.Blanks();
    return s.AtEnd();
}

} // namespace

int32 GpibTimeoutCodeMs(int32 code) {
    return code >= 0 && code < kGpibTimeoutCodes ? kCodeMs[code] : -1;
}

int32 GpibTimeoutCodeFor(int32 ms) {
    if (ms <= 0) return 0;
    // Starts at 5 because the codes below it count as 0 ms. For 250 ms the search stops at code
    // 10, which is 300 ms.
    for (int32 code = 5; code < kGpibTimeoutCodes; ++code)
        if (kCodeMs[code] >= ms) return code;
    return kGpibTimeoutCodes - 1;
}

int32 GpibDefaultTimeoutCode() {
    return gDefaultCode.load();
}

extern "C" {

void GpibParseAddress(LStrHandle text, int32* board, int16* address, int32* error) noexcept {
    int32 b = 0, err = 0;
    int16 addr = -1;
    Scan s = ScanOf(text);
    // The lambda lets each syntax error leave early and still reach the output assignments below.
    // "2:x" thus answers board 2, address -1 and the error.
    [&] {
        if (s.AtEnd()) {
            err = kGpibErrAddress;
            return;
        }
        if (s.BoardAhead()) {
            b = s.Number();
            ++s.p; // the colon
            if (b >= kGpibMaxBoards) {
                b = 0;
                err = kGpibErrAddress;
                return;
            }
        }
        if (!s.Digit()) {
            err = kGpibErrAddress;
            return;
        }
        const int32 primary = s.Number();
        // 31 is let through as the board itself and leaves addr at -1, so "2:31" is valid and
        // means board 2. Blanks are not skipped anywhere in this string.
        if (primary > 31) {
            err = kGpibErrAddress;
            return;
        }
        int32 secondary = -1;
        if (s.Is('+')) {
            ++s.p;
            if (!s.Digit()) {
                err = kGpibErrAddress;
                return;
            }
            secondary = s.Number();
            if (secondary > 30) {
                err = kGpibErrAddress; // the primary goes too
                return;
            }
        }
        if (!s.AtEnd()) {
            err = kGpibErrAddress;
            return;
        }
        if (primary != 31) addr = Packed(primary, secondary);
    }();
    if (board) *board = b;
    if (address) *address = addr;
    if (error) *error = err;
}

void GpibParseCommand(LStrHandle text, int32* index, int16* address, int32* value, const uChar** bytes, int32* length,
                      int32* error, int32* board) noexcept {
    int32 idx = kGpibCmdNone, err = 0, b = 0, v = 0;
    int16 addr = -1;
    Scan s = ScanOf(text);
    [&] {
        s.Blanks();
        if (s.BoardAhead()) {
            b = s.Number();
            ++s.p;
            if (b >= kGpibMaxBoards) {
                err = kGpibErrBoard;
                return;
            }
        }
        s.Blanks();
        // The length test keeps memcmp inside the string. The match is case-sensitive, and idx
        // stays kGpibCmdNone when no name fits.
        if (s.end - s.p >= 3) {
            for (int32 i = 0; i < kGpibCmdNone; ++i)
                if (std::memcmp(s.p, kCommands[i], 3) == 0) idx = i;
        }
        if (idx == kGpibCmdNone) {
            err = kGpibErrCommand;
            return;
        }
        s.p += 3;
        // On bad arguments the index still names the command that matched, so callers must look at
        // error too. The bytes and length outputs are written only for "cmd".
        if (!CommandArguments(idx, s, &addr, &v, bytes, length)) err = kGpibErrCommand;
    }();
    if (index) *index = idx;
    if (address) *address = addr;
    if (value) *value = v;
    if (error) *error = err;
    if (board) *board = b;
}

MgErr GpibPackAddress(int32 primary, int32 secondary, int16* address) noexcept {
    int16 out = -1;
    MgErr err = kMgErrNone;
    // Here 31 as the secondary means none, and 31 for both means the board. A primary of 5 with a
    // secondary of 40 answers address 5 together with the error.
    if (primary >= 0 && primary <= 30 && secondary >= 0 && secondary <= 30)
        out = Packed(primary, secondary);
    else if (primary >= 0 && primary <= 30 && secondary == 31)
        out = int16(primary);
    else if (primary == 31 && secondary == 31)
        out = -1;
    else {
        err = kGpibErrCommand;
        if (primary >= 0 && primary <= 30) out = int16(primary); // only the secondary is bad
    }
    if (address) *address = out;
    return err;
}

int32 GpibSetTimeout(int32 ms) noexcept {
    if (ms < 0) return kCodeMs[gDefaultCode.load()];
    const int32 code = ms > 1000000 ? kGpibTimeoutCodes - 1 : GpibTimeoutCodeFor(ms);
    // The exchange reads the old code and sets the new one in one step, so concurrent callers
    // cannot both get the same previous setting. Times are rounded up to a code: after setting
    // 250, asking answers 300.
    return kCodeMs[gDefaultCode.exchange(code)];
}

} // extern "C"

// The array takes 20 bytes: the count word and one byte per bit. Status bits above 15 are dropped.
MgErr GpibStatusToBooleans(int32 status, UHandle* bools) {
    if (!bools) return kMgErrArg;
    if (DSSetHandleSizeOrNew(bools, 4 + 16) != kMgErrNone) return kMgErrMemFull;
    const int32 n = 16;
    std::memcpy(**bools, &n, 4);
    for (int32 i = 0; i < 16; ++i)
        (**bools)[4 + i] = uChar((status >> i) & 1);
    return kMgErrNone;
}

int32 GpibBooleansToMask(UHandle bools) {
    if (!bools || !*bools) return 0;
    int32 n = 0;
    std::memcpy(&n, *bools, 4);
    const int32 room = DSGetHandleSize(bools) - 4;
    if (n > 16) n = 16;
    // The count is limited by the block as well as by 16, and a negative count skips the loop and
    // gives 0. Elements {1, 0, 1} give mask 5.
    if (n > room) n = room;
    int32 mask = 0;
    for (int32 i = 0; i < n; ++i)
        if ((*bools)[4 + i]) mask |= 1 << i;
    return mask;
}
