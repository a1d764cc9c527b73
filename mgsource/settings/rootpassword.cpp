// Root password module: owns the "Security"/"RootPassword" entry of the
// target's INI file and the two stored forms of it. New values are
// PBKDF2-HMAC-SHA256 hashes with a random salt from libcrypto; the old folded
// form is only read, checked once and rewritten in the new form.
//
// Calls the INI library (one IniFileRef per operation, so the file is always
// the one of the current target root) and libcrypto. Holds no lock of its
// own: the INI library serialises each file; the iteration count is atomic.
#include "mgsource/settings/rootpassword.h"

#include <atomic>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/inifile.h"

namespace {

std::atomic<int32> gIterations{kRootPasswordDefaultIterations};

// White space as the C library's isspace sees it in the "C" locale (the
// engine never changes its locale; a fixed set keeps it so).
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string ToHex(const uChar* p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 15]);
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool FromHex(const std::string& text, std::vector<uChar>* out) {
    if (text.empty() || text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(uChar(hi << 4 | lo));
    }
    return true;
}

// A parsed value of the PBKDF2 form.
struct Pbkdf2Value {
    int32 iterations = 0;
    std::vector<uChar> salt;
    std::vector<uChar> hash;
};

bool ParsePbkdf2(const std::string& stored, Pbkdf2Value* v) {
    if (!StartsWith(stored, kRootPasswordTag)) return false;
    const size_t start = std::strlen(kRootPasswordTag);
    const size_t d1 = stored.find('$', start);
    if (d1 == std::string::npos) return false;
    const size_t d2 = stored.find('$', d1 + 1);
    if (d2 == std::string::npos || stored.find('$', d2 + 1) != std::string::npos) return false;
    const std::string iter = stored.substr(start, d1 - start);
    if (iter.empty() || iter.size() > 8) return false;
    int32 n = 0;
    for (char c : iter) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > kRootPasswordMaxIterations) return false;
    v->iterations = n;
    if (!FromHex(stored.substr(d1 + 1, d2 - d1 - 1), &v->salt)) return false;
    if (v->salt.size() < 8 || v->salt.size() > 64) return false;
    if (!FromHex(stored.substr(d2 + 1), &v->hash)) return false;
    return v->hash.size() == size_t(kRootPasswordHashBytes);
}

bool Pbkdf2(const std::string& password, const uChar* salt, size_t saltLen, int32 iterations, uChar* out) {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(saltLen), iterations, EVP_sha256(),
                             kRootPasswordHashBytes, out) == 1;
}

bool EqualConstantTime(const void* a, const void* b, size_t n) {
    return CRYPTO_memcmp(a, b, n) == 0;
}

std::string ReadStored() {
    ph_fwk::IniFileRef ref;
    return ref.GetValue(kRootPasswordSection, kRootPasswordKey, "");
}

// The INI library keeps a change in memory when the file cannot be written.
// For the password that would make an unsaved value (or an unsaved removal)
// decide the next checks, so a failed write puts the previous value back.
void Restore(ph_fwk::IniFileRef& ref, const std::string& previous) {
    if (previous.empty())
        ref.RemoveEntry(kRootPasswordSection, kRootPasswordKey);
    else
        ref.SetValue(kRootPasswordSection, kRootPasswordKey, previous);
}

bool Store(const std::string& value, const std::string& previous) {
    ph_fwk::IniFileRef ref;
    if (ref.SetValue(kRootPasswordSection, kRootPasswordKey, value)) return true;
    Restore(ref, previous);
    return false;
}

void Remove(const std::string& previous) {
    ph_fwk::IniFileRef ref;
    bool saveFailed = false;
    if (!ref.RemoveEntry(kRootPasswordSection, kRootPasswordKey, &saveFailed) && saveFailed) Restore(ref, previous);
}

} // namespace

void RootPasswordSetIterations(int32 iterations) {
    if (iterations < 1 || iterations > kRootPasswordMaxIterations) iterations = kRootPasswordDefaultIterations;
    gIterations.store(iterations);
}

int32 RootPasswordIterations() {
    return gIterations.load();
}

std::string RootPasswordFormat(uInt32 w1, uInt32 w2) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = kRootPasswordLegacyTag;
    for (uInt32 w : {w1, w2})
        for (int shift = 28; shift >= 0; shift -= 4)
            out.push_back(kDigits[(w >> shift) & 15]);
    return out;
}

std::string RootPasswordLegacyHash(const std::string& password) {
    std::vector<uChar> bytes(kRootPasswordLegacyPrefix, kRootPasswordLegacyPrefix + 5);
    bytes.insert(bytes.end(), password.begin(), password.end());
    const size_t n = bytes.size();
    uInt32 w1 = kRootPasswordLegacyStart, w2 = kRootPasswordLegacyStart;
    // Each byte is taken as signed and widened with its sign, as the old
    // form was made; bytes of 0x80 and above so set the upper bits too.
    for (size_t i = 0; i < n; ++i)
        w1 ^= uInt32(int32(int8(bytes[i]))) << ((i % 4) * 8);
    for (size_t k = 0; k < n; ++k)
        w2 ^= uInt32(int32(int8(bytes[n - 1 - k]))) << ((k % 4) * 8);
    return RootPasswordFormat(w1, w2);
}

std::string RootPasswordHash(const RootPasswordValue& value) {
    if (value.mHashed) return value.mText;
    const int32 iterations = RootPasswordIterations();
    uChar salt[kRootPasswordSaltBytes];
    uChar hash[kRootPasswordHashBytes];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        DWarn("RootPasswordHash: no random salt");
        return "";
    }
    if (!Pbkdf2(value.mText, salt, sizeof salt, iterations, hash)) {
        DWarn("RootPasswordHash: hashing failed");
        return "";
    }
    std::string out = kRootPasswordTag;
    out += std::to_string(iterations);
    out += '$';
    out += ToHex(salt, sizeof salt);
    out += '$';
    out += ToHex(hash, sizeof hash);
    OPENSSL_cleanse(hash, sizeof hash);
    return out;
}

RootPasswordMatch RootPasswordCheck(const std::string& stored, const std::string& password) {
    if (StartsWith(stored, kRootPasswordLegacyTag)) {
        // Compared exactly, case included: lower-case digits never match.
        const std::string folded = RootPasswordLegacyHash(password);
        if (folded.size() != stored.size()) return kRootPasswordNoMatch;
        return EqualConstantTime(folded.data(), stored.data(), folded.size()) ? kRootPasswordMatches
                                                                              : kRootPasswordNoMatch;
    }
    Pbkdf2Value v;
    if (!ParsePbkdf2(stored, &v)) return kRootPasswordUnknownForm;
    uChar hash[kRootPasswordHashBytes];
    if (!Pbkdf2(password, v.salt.data(), v.salt.size(), v.iterations, hash)) return kRootPasswordNoMatch;
    const bool same = EqualConstantTime(hash, v.hash.data(), sizeof hash);
    OPENSSL_cleanse(hash, sizeof hash);
    return same ? kRootPasswordMatches : kRootPasswordNoMatch;
}

int32 RootPasswordVerify(ConstCStr password) {
    const std::string given = password ? password : "";
    const std::string stored = ReadStored();
    if (stored.empty()) return 1;
    switch (RootPasswordCheck(stored, given)) {
    case kRootPasswordMatches:
        break;
    case kRootPasswordUnknownForm:
        // A value this module did not write (typed in by hand, damaged) is
        // no proof of anything: refuse rather than drop it and open up.
        DWarn("RootPasswordVerify: stored value of unknown form, access denied");
        return 0;
    default:
        return 0;
    }
    // The right password is at hand: rewrite an old or weaker value in the
    // current form. Failing to write does not undo the grant.
    Pbkdf2Value v;
    const bool weak = !ParsePbkdf2(stored, &v) || v.iterations < RootPasswordIterations();
    if (weak) {
        const std::string upgraded = RootPasswordHash(RootPasswordValue{false, given});
        if (upgraded.empty() || !Store(upgraded, stored)) DPrintf("RootPasswordVerify: stored value not upgraded");
    }
    return 1;
}

int32 RootPasswordSet(ConstCStr present, ConstCStr next) {
    if (!RootPasswordVerify(present)) return 0;
    const std::string text = next ? next : "";
    if (text.empty() || IsBlank(text.front()) || IsBlank(text.back())) return 0;
    const std::string value = RootPasswordHash(RootPasswordValue{false, text});
    if (value.empty()) return 0;
    return Store(value, ReadStored()) ? 1 : 0;
}

int32 RootPasswordClear(ConstCStr present) {
    if (RootPasswordVerify(present) == 1) Remove(ReadStored());
    return 1;
}
