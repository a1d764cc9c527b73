// The target's root password: the password a host must give to log in and
// to change the target's settings, kept only as a salted slow hash in the
// target's INI file "C:/KQ-RT.INI", section "Security", key "RootPassword".
//
//     if (!RootPasswordVerify(given)) refuse();
//     RootPasswordSet(present, next);   // 1 when the new hash was stored
//     RootPasswordClear(present);       // always 1; removes only when present verifies
//
// Stored forms:
//   "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"  what this module writes:
//       PBKDF2-HMAC-SHA256, 16 random salt bytes, 32 hash bytes, lower-case hex.
//   "passwd%%" + "%08X%08X"  the old folded form; accepted once and rewritten in
//       the form above on the first check that succeeds. It is weak (the two
//       words can be inverted), so it is never written.
// A missing or empty entry means no password is set (every password verifies).
// An entry of any other form denies access: a damaged or hand-edited entry
// never opens the target.
#pragma once

#include <string>

#include "qxtypes.h"

// A password in clear (mHashed false) or a stored value as read from the
// file (mHashed true).
struct RootPasswordValue {
    bool mHashed = false;
    std::string mText;
};

// The INI section and key of the stored value.
constexpr const char kRootPasswordSection[] = "Security";
constexpr const char kRootPasswordKey[] = "RootPassword";
// Prefixes of the two stored forms.
constexpr const char kRootPasswordLegacyTag[] = "passwd%%";
constexpr const char kRootPasswordTag[] = "pbkdf2-sha256$";
// The old folded form's own constants: five bytes mixed in before the
// password and the starting value of both words. Files written by earlier
// builds were folded with exactly these; changing them locks those out.
constexpr const char kRootPasswordLegacyPrefix[6] = "qxRT!";
constexpr uInt32 kRootPasswordLegacyStart = 0x51585254;

// PBKDF2 iteration count used for new hashes. Stored values carry their own
// count, which verification reads back within [1, kRootPasswordMaxIterations];
// a larger count is a value of unknown form (access denied). The bound keeps
// one check well under a second (500,000 iterations take about 0.2 s on a
// current x86 core), so a hand-edited count cannot stall every login, while
// leaving room to raise the default five-fold.
constexpr int32 kRootPasswordDefaultIterations = 100000;
constexpr int32 kRootPasswordMaxIterations = 500000;
constexpr int32 kRootPasswordSaltBytes = 16;
constexpr int32 kRootPasswordHashBytes = 32;

// 1 when access is granted, 0 otherwise. A null password reads as empty.
int32 RootPasswordVerify(ConstCStr password);
// 1 when present verifies, next is acceptable (not empty, no white space at
// either end) and its hash was stored; 0 otherwise (the old entry stays).
int32 RootPasswordSet(ConstCStr present, ConstCStr next);
// Always 1; the entry is removed only when present verifies.
int32 RootPasswordClear(ConstCStr present);

// The stored form of a value: a hashed one as it is; a clear one hashed with
// a fresh salt and the current iteration count ("" when no salt or hash
// could be made).
std::string RootPasswordHash(const RootPasswordValue& value);
// The old folded form of a password in clear (only for checking old entries).
std::string RootPasswordLegacyHash(const std::string& password);
// "passwd%%" followed by both words as "%08X".
std::string RootPasswordFormat(uInt32 w1, uInt32 w2);

enum RootPasswordMatch : int32 {
    kRootPasswordNoMatch = 0,
    kRootPasswordMatches = 1,
    kRootPasswordUnknownForm = 2,
};
// Checks a password against a stored value of either form, in constant time
// for the comparison itself.
RootPasswordMatch RootPasswordCheck(const std::string& stored, const std::string& password);

// The iteration count for new hashes (default kRootPasswordDefaultIterations);
// values outside [1, kRootPasswordMaxIterations] restore the default. Tests
// lower it to keep hashing quick. A stored value with fewer iterations than
// this count is rehashed on its next successful check.
void RootPasswordSetIterations(int32 iterations);
int32 RootPasswordIterations();
