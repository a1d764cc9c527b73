// MD5: the RFC 1321 test suite, block boundaries, every length up to 200
// and an 8 MiB block checked against the md5sum tool, any chunking of the
// input, and the long-string entry.

#include "mgsource/text/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "tests/support/target_root.h"

namespace {

// Builds 32 lowercase digits, high half of each byte first, so 0xd4 becomes "d4". The digests are
// compared as text with md5sum's output and the RFC strings, so case and order matter.
std::string Hex(const uChar d[16]) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}

// The one-call path. The chunked test uses its result as the reference, and the length and block
// tests compare it with md5sum.
std::string Md5Hex(const std::string& data) {
    uChar d[16];
    MD5Digest(data.data(), data.size(), d);
    return Hex(d);
}

TEST(MD5, Rfc1321TestSuite) {
    const std::pair<const char*, const char*> kSuite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : kSuite)
        EXPECT_EQ(Md5Hex(text), digest) << '"' << text << '"';
}

// Runs md5sum over the files and returns its digest per file name.
std::map<std::string, std::string> Md5sum(const std::string& args) {
    // The arguments go through a shell, so a wildcard such as "/len*" is expanded there. If the
    // command cannot be run the map stays empty, which is why callers check its size first.
    std::map<std::string, std::string> out;
    FILE* p = popen(("md5sum " + args).c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        // A line is 32 digits, two separator characters, then the name from index 34. With a
        // 10-character name the newline is at 44 and the last other character at 43, so 43 - 33 =
        // 10 characters are taken.
        if (s.size() > 34) out[s.substr(34, s.find_last_not_of("\n") - 33)] = s.substr(0, 32);
    }
    pclose(p);
    return out;
}

TEST(MD5, EveryLengthUpTo200AgreesWithMd5sum) {
    qxtest::TempTargetRoot root;
    std::mt19937 rng(1321);
    std::vector<std::string> inputs;
    // Going to 200 passes several times the lengths where padding needs one more 64-byte block,
    // such as 55 to 56 and 119 to 120.
    for (int len = 0; len <= 200; ++len) {
        std::string data;
        for (int i = 0; i < len; ++i)
            data += char(rng());
        // One entry per length, so the index is the length when the digests are compared below.
        inputs.push_back(data);
        char name[32];
        std::snprintf(name, sizeof name, "/len%03d", len);
        qxtest::WriteFile(root.Dir() + name, data);
    }
    auto sums = Md5sum(root.Dir() + "/len*");
    // Lengths 0 to 200 make 201 files. Without this stop a missing entry would be read from the
    // map as an empty string and fail at every length.
    ASSERT_EQ(sums.size(), 201u) << "md5sum did not run";
    for (int len = 0; len <= 200; ++len) {
        char name[32];
        std::snprintf(name, sizeof name, "/len%03d", len);
        EXPECT_EQ(Md5Hex(inputs[size_t(len)]), sums[root.Dir() + name]) << "length " << len;
    }
}

TEST(MD5, EightMebibytesAgreeWithMd5sumInAnyChunking) {
    qxtest::TempTargetRoot root;
    // The size is a multiple of 4, so the four-byte copies below end exactly at the end of the
    // data.
    std::string data(8u << 20, '\0');
    std::mt19937 rng(8);
    for (size_t i = 0; i < data.size(); i += 4) {
        uInt32 v = rng();
        std::memcpy(&data[i], &v, 4);
    }
    std::string path = root.Dir() + "/block.bin";
    qxtest::WriteFile(path, data);
    auto sums = Md5sum(path);
    ASSERT_EQ(sums.size(), 1u) << "md5sum did not run";
    EXPECT_EQ(Md5Hex(data), sums[path]);

    // Chunks of odd sizes cross the 64-byte blocks at every offset.
    for (size_t chunk : {1u, 63u, 64u, 65u, 1000u, 4096u, 1u << 20}) {
        MD5Context ctx;
        MD5Init(&ctx);
        size_t n = chunk == 1 ? 100000 : data.size(); // bytewise over a prefix only
        // The last piece may be shorter: with chunks of 1000 bytes, 8388608 bytes leave 608 for
        // the final update.
        for (size_t off = 0; off < n; off += chunk)
            MD5Update(&ctx, data.data() + off, std::min(chunk, n - off));
        uChar d[16];
        MD5Final(&ctx, d);
        EXPECT_EQ(Hex(d), Md5Hex(data.substr(0, n))) << "chunk " << chunk;
    }
}

TEST(LStrMD5Digest, StoresSixteenBytesAsALongString) {
    // A long string is a four-byte count followed by its characters. 65 characters are one more
    // than a 64-byte block.
    auto in = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 65));
    (*in)->cnt = 65;
    std::memset((*in)->str, 'x', 65);
    // The output starts as an empty string with room for the count only, so the call has to grow
    // it to 4 + 16 = 20 bytes.
    auto out = reinterpret_cast<LStrHandle>(AZNewHandle(4));
    (*out)->cnt = 0;
    ASSERT_EQ(LStrMD5Digest(in, out), kMgErrNone);
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(out)), 20);
    EXPECT_EQ((*out)->cnt, 16);
    // The string holds the 16 raw digest bytes, not hex text, so it is converted before the
    // comparison.
    EXPECT_EQ(Hex((*out)->str), Md5Hex(std::string(65, 'x')));
    ASSERT_EQ(LStrMD5Digest(nullptr, out), kMgErrNone); // null is the empty string
    EXPECT_EQ(Hex((*out)->str), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(LStrMD5Digest(in, nullptr), kMgErrArg);
    DSDisposeHandle(reinterpret_cast<UHandle>(in));
    AZDisposeHandle(reinterpret_cast<UHandle>(out));
}

} // namespace
