// Shared libraries through the platform: a real 32-bit library (the fake
// "depbase.dll") opened from its file and from its image in memory.

#include "platform/dynlib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads the file through iostreams, apart from pl::DynReadFile, so the two results can be checked
// against each other. The stream-buffer iterators copy raw bytes without skipping whitespace, and
// a path that cannot be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using DepValueFn = int (*)();

TEST(DynLib, OpensAFileAndAnImageAndFindsTheirOwnSymbols) {
    const int fd = open(QX_FAKE_DEPBASE, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> bytes = pl::DynReadFile(fd, 64 << 20);
    EXPECT_EQ(bytes, FileBytes(QX_FAKE_DEPBASE));
    // A limit one byte short yields an empty vector, not a truncated one.
    EXPECT_TRUE(pl::DynReadFile(fd, bytes.size() - 1).empty()); // larger than allowed
    void* fromFile = pl::DynOpenFd(fd);
    ASSERT_NE(fromFile, nullptr) << pl::DynError();
    const char* object = pl::DynObjectName(fromFile);
    ASSERT_NE(object, nullptr);
    // Passing the library's own object name limits the lookup to that object, which the malloc
    // check below depends on.
    auto fn = reinterpret_cast<DepValueFn>(pl::DynSymbolIn(fromFile, "DepValue", object, nullptr));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 5);
    // malloc is found through the library's dependencies, not in its object.
    EXPECT_EQ(pl::DynSymbolIn(fromFile, "malloc", object, nullptr), nullptr);
    EXPECT_EQ(pl::DynClose(fromFile), 0);
    pl::DynCloseFd(fd);

    // Starts at -1 so that the check below shows DynOpenImage stored a descriptor.
    int imageFd = -1;
    void* fromImage = pl::DynOpenImage("depbase.dll", bytes.data(), bytes.size(), &imageFd);
    ASSERT_NE(fromImage, nullptr) << pl::DynError();
    EXPECT_GE(imageFd, 0);
    const char* imageObject = pl::DynObjectName(fromImage);
    ASSERT_NE(imageObject, nullptr);
    // Looked up again because the earlier pointer came from a handle that is now closed.
    fn = reinterpret_cast<DepValueFn>(pl::DynSymbolIn(fromImage, "DepValue", imageObject, nullptr));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 5);
    EXPECT_EQ(pl::DynClose(fromImage), 0);
    pl::DynCloseFd(imageFd);
}

TEST(DynLib, RefusesImagesThatAreNotLibraries) {
    const std::string junk(4096, 'x');
    // -7 is neither a valid descriptor nor the usual -1, so a write to fd on failure would show.
    int fd = -7;
    EXPECT_EQ(pl::DynOpenImage("junk.dll", junk.data(), junk.size(), &fd), nullptr);
    EXPECT_EQ(fd, -7); // nothing kept open
    EXPECT_NE(pl::DynError(), nullptr);
    EXPECT_NE(pl::DynProgramBase(), nullptr);
}

} // namespace
