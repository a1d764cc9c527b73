// ATA/IDE driver over the emulated controllers: addressing, bounds, round
// trips in interrupt and polling modes, multiple-sector transfers with their
// single-sector fallback, partitions, PC-card discovery, and GetDriveSpace
// on FAT volumes made by mkfs.fat and mtools, checked against fsck.fat.
#include "atadriver/atadrv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/drives.h"
#include "platform/ports.h"
#include "platform/threads.h"
#include "tests/support/target_root.h"

namespace {

using pl::FALSE;
using pl::TRUE;

// Zero-based letter numbers, A being 0, so D is 3 and E is 4. The Ata calls take these numbers,
// while GetDriveSpace takes a path string and DriveTableSetAtaLetters the character itself.
constexpr int kD = 'D' - 'A';
constexpr int kE = 'E' - 'A';

// Collects the command's standard output only, so a caller that wants error text too adds 2>&1.
// The exit status is dropped, and a command that cannot be started gives an empty string, the same
// as one that prints nothing.
std::string RunCapture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

// The shell's own lookup decides: command -v exits with 0 only when it finds the name.
bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives each test an empty scratch directory and a driver in interrupt mode with no disk attached.
// The controllers, the letter table and the driver's settings outlive a test object, so both SetUp
// and TearDown reset them. A test builds its image and attaches it before it calls AtaOpen.
class AtaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qxata.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        pl::AtaDetachAll();
        AtaReset();
        AtaSetPolling(false);
        AtaSetTimeoutCap(2000); // an absent device fails in 2 s, not 12
        pl::DriveTableSetAtaLetters('D', 4);
        AtaInstall();
    }
    void TearDown() override {
        AtaReset();
        AtaUninstall();
        pl::DriveTableSetAtaLetters(0, 0);
        pl::AtaDetachAll();
        std::system(("rm -rf " + mDir).c_str());
    }

    // ftruncate extends the new file with a hole that reads as zeros, so even an image of several
    // gigabytes takes almost no room. A sector the test does not fill is therefore zero, and an
    // untouched image has no partition table signature.
    std::string MakeImage(const std::string& name, uint64_t bytes) {
        std::string path = mDir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, off_t(bytes)), 0);
        close(fd);
        return path;
    }
    // Puts the image on the standard controller at 0x1F0. The ASSERT leaves only this helper: when
    // attaching fails the test is marked failed, but its body goes on. The same holds for PWrite.
    void Attach(const std::string& path, int unit = 0, const pl::AtaDiskOptions* opt = nullptr) {
        ASSERT_TRUE(pl::AtaAttachImage(0x1F0, 0, -1, unit, path.c_str(), opt));
    }
    // Changes the image file behind the driver's back. The offset is in bytes, so callers multiply
    // sector numbers by 512.
    static void PWrite(const std::string& path, uint64_t offset, const void* data, size_t n) {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data, n, off_t(offset)), ssize_t(n));
        close(fd);
    }
    // Reads the file directly, so a test can check where the driver's write landed without
    // trusting the driver's own read. It uses EXPECT because the ASSERT macros need a function
    // that returns void.
    static std::vector<uint8_t> PRead(const std::string& path, uint64_t offset, size_t n) {
        std::vector<uint8_t> v(n);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, v.data(), n, off_t(offset)), ssize_t(n));
        close(fd);
        return v;
    }
    // The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes in
    // every run. Each byte is the low 8 bits of one output.
    static std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto& b : v)
            b = uint8_t(rng());
        return v;
    }

    std::string mDir;
};

// The LBA example: sector 0x01234567 is sector number 0x67, cylinder 0x2345,
// drive/head 0x61 for unit 0.
TEST_F(AtaTest, AtaReadWriteAddressesLbaSectorsThroughTheTaskFile) {
    std::string img = MakeImage("big.img", (0x01234567ull + 8) * 512); // sparse
    auto data = Pattern(512, 1);
    PWrite(img, 0x01234567ull * 512, data.data(), 512);
    Attach(img);
    ASSERT_TRUE(AtaOpen(kD));
    std::vector<uint8_t> buf(512);
    ASSERT_TRUE(AtaReadWrite(kD, 0x01234567, buf.data(), 1, FALSE));
    EXPECT_EQ(buf, data);
    uInt8 tf[8];
    ASSERT_TRUE(AtaGetTaskFile(0, tf));
    // The sector number is split from its low end: 0x67, 0x45 and 0x23 fill three registers, and
    // the remaining 0x1 is the low half of the drive/head value 0x61. Bit 0x40 there selects LBA
    // addressing, and bit 0x10, clear here, would select unit 1.
    EXPECT_EQ(tf[2], 0x67);
    EXPECT_EQ(tf[3], 0x45);
    EXPECT_EQ(tf[4], 0x23);
    EXPECT_EQ(tf[5], 0x61);
    EXPECT_EQ(tf[6], 0x20); // READ SECTORS: one sector asked for
    AtaClose(kD);
}

TEST_F(AtaTest, AtaReadWriteRefusesRequestsOutsideThePartitionOrTooLong) {
    std::string img = MakeImage("d.img", 2048 * 512);
    Attach(img);
    ASSERT_TRUE(AtaOpen(kD));
    AtaDriveInfo info{};
    ASSERT_TRUE(AtaGetDriveInfo(kD, &info));
    EXPECT_EQ(info.size, 2048u);
    // Large enough for the longest request below, so the buffer would hold even a transfer that
    // should have been refused.
    std::vector<uint8_t> buf(1025 * 512);
    uint32_t before = pl::AtaCommandCount(0x1F0);
    // 1025 sectors from sector 0 fit on this disk of 2048, so it is the length alone that must be
    // refused.
    EXPECT_FALSE(AtaReadWrite(kD, 0, buf.data(), 1025, FALSE));
    EXPECT_EQ(AtaLastStatus(0), kAtaBadRequest);
    EXPECT_FALSE(AtaReadWrite(kD, 2047, buf.data(), 2, FALSE));
    EXPECT_EQ(AtaLastStatus(0), kAtaBadRequest);
    // In 32 bits 0xFFFFFFFF + 2 is 1, which a plain check of start plus count against 2048 would
    // let through.
    EXPECT_FALSE(AtaReadWrite(kD, 0xFFFFFFFF, buf.data(), 2, FALSE)); // no wrap past the end
    EXPECT_EQ(pl::AtaCommandCount(0x1F0), before) << "the controller was not touched";
    // The boundary itself is allowed: 2047 + 1 is exactly 2048.
    EXPECT_TRUE(AtaReadWrite(kD, 2047, buf.data(), 1, FALSE));
    AtaClose(kD);
}

// One driver mode paired with what the emulated disk offers. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct RoundTripCase {
    const char* name;
    bool polling;
    bool lba;
    uint8_t maxMultiple;
};

class AtaRoundTrip : public AtaTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(AtaRoundTrip, AtaReadWriteWritesAndReadsBackAcrossCommandPieces) {
    const RoundTripCase& tc = GetParam();
    AtaSetPolling(tc.polling);
    std::string img = MakeImage("rt.img", 16 * 63 * 8 * 512); // 8 cylinders
    pl::AtaDiskOptions opt;
    opt.lba = tc.lba;
    opt.maxMultiple = tc.maxMultiple;
    Attach(img, 0, &opt);
    // Taken before AtaOpen, so in polling mode the commands of the open must not end an interrupt
    // either.
    uint32_t eoiBefore = pl::IrqEndOfInterruptCount(14);
    ASSERT_TRUE(AtaOpen(kD));
    int multiple = -1;
    bool lba = false;
    ASSERT_TRUE(AtaGetUnitInfo(0, 0, &multiple, &lba));
    EXPECT_EQ(lba, tc.lba);
    // Without LBA the driver is expected to report 0 even when the disk offers blocks, as in
    // IrqChs with its 16.
    EXPECT_EQ(multiple, tc.lba ? tc.maxMultiple : 0);

    // 700 sectors: three commands of at most 256, blocks that do not divide them.
    const uint32_t n = 700, at = 77;
    // The request splits into 256 + 256 + 188 sectors. The last piece leaves a partial block: 188
    // is 11 blocks of 16 and 12 sectors over, or 23 blocks of 8 and 4 over.
    auto data = Pattern(n * 512, 7);
    ASSERT_TRUE(AtaReadWrite(kD, at, data.data(), n, TRUE)) << AtaLastStatus(0);
    EXPECT_EQ(PRead(img, uint64_t(at) * 512, data.size()), data);
    // One byte more than the data, to make room for the shifted start of the read.
    std::vector<uint8_t> back(n * 512 + 1);
    // An odd address: the driver moves words through any buffer.
    ASSERT_TRUE(AtaReadWrite(kD, at, back.data() + 1, n, FALSE)) << AtaLastStatus(0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 1));
    AtaClose(kD);
    if (tc.polling)
        EXPECT_EQ(pl::IrqEndOfInterruptCount(14), eoiBefore);
    else
        EXPECT_GT(pl::IrqEndOfInterruptCount(14), eoiBefore);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtaRoundTrip,
                         ::testing::Values(RoundTripCase{"IrqLbaMultiple", false, true, 16},
                                           RoundTripCase{"IrqLbaSingle", false, true, 0},
                                           RoundTripCase{"PollLbaMultiple", true, true, 8},
                                           RoundTripCase{"IrqChs", false, false, 16},
                                           RoundTripCase{"PollChs", true, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtaTest, AtaReadWriteFallsBackToSingleSectorsWhenMultipleIsRefused) {
    std::string img = MakeImage("fb.img", 4096 * 512);
    auto data = Pattern(40 * 512, 3);
    PWrite(img, 100 * 512, data.data(), data.size());
    pl::AtaDiskOptions opt;
    // The disk still agrees to a block size of 16, as the check after the open shows, and refuses
    // only the transfer command itself. The fallback therefore has to happen in the middle of a
    // request.
    opt.abortMultiple = true;
    Attach(img, 0, &opt);
    ASSERT_TRUE(AtaOpen(kD));
    int multiple = 0;
    ASSERT_TRUE(AtaGetUnitInfo(0, 0, &multiple, nullptr));
    EXPECT_EQ(multiple, 16);
    uint32_t before = pl::AtaCommandCount(0x1F0);
    std::vector<uint8_t> buf(data.size());
    ASSERT_TRUE(AtaReadWrite(kD, 100, buf.data(), 40, FALSE));
    EXPECT_EQ(buf, data);
    // The fallback repeats the whole request as one command for 40 sectors, not as 40 commands.
    EXPECT_EQ(pl::AtaCommandCount(0x1F0) - before, 2u) << "one refused READ MULTIPLE, one READ SECTORS";
    AtaClose(kD);
}

TEST_F(AtaTest, AtaOpenMapsPartitionsToConsecutiveLettersAndCloseReleasesThem) {
    std::string img = MakeImage("mbr.img", 8192 * 512);
    uint8_t mbr[512] = {};
    // Fills one 16-byte entry of the table at byte 446: the type at 4, the first sector at 8 and
    // the sector count at 12, both little-endian. A start of 2048 (0x800) is stored as 00 08 00
    // 00.
    auto entry = [&](int i, uint8_t type, uint32_t start, uint32_t size) {
        uint8_t* e = mbr + 446 + i * 16;
        e[4] = type;
        for (int k = 0; k < 4; k++) {
            e[8 + k] = uint8_t(start >> (8 * k));
            e[12 + k] = uint8_t(size >> (8 * k));
        }
    };
    entry(0, 0x06, 2048, 2048);
    entry(1, 0x0B, 4096, 4000);
    // 8000 + 1000 is 9000, beyond the disk's 8192 sectors, so F must get no volume. The entry
    // before it ends at 8096 and fits.
    entry(2, 0x06, 8000, 1000); // runs past the disk: not a volume
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    PWrite(img, 0, mbr, sizeof mbr);
    Attach(img);
    ASSERT_TRUE(AtaOpen(kE)); // the second partition's letter opens the disk
    AtaDriveInfo d{}, e{};
    ASSERT_TRUE(AtaGetDriveInfo(kD, &d));
    ASSERT_TRUE(AtaGetDriveInfo(kE, &e));
    EXPECT_EQ(d.start, 2048u);
    EXPECT_EQ(d.size, 2048u);
    EXPECT_EQ(e.start, 4096u);
    EXPECT_EQ(e.size, 4000u);
    EXPECT_FALSE(AtaGetDriveInfo('F' - 'A', nullptr));
    uint32_t q[2] = {};
    EXPECT_EQ(AtaQuery(kE, 1, q), 1);
    EXPECT_EQ(q[0], 4096u);
    auto data = Pattern(512, 9);
    // Sector numbers are relative to the partition: sector 0 of E is sector 4096 of the image.
    ASSERT_TRUE(AtaReadWrite(kE, 0, data.data(), 1, TRUE));
    EXPECT_EQ(PRead(img, 4096ull * 512, 512), data);
    // A second open of the same disk, through its other letter. Each open needs its own close, and
    // the information on both letters lasts until the last one.
    ASSERT_TRUE(AtaOpen(kD));
    AtaClose(kE);
    EXPECT_TRUE(AtaGetDriveInfo(kE, &e)) << "the disk is still open through D";
    AtaClose(kD);
    EXPECT_FALSE(AtaGetDriveInfo(kD, &d));
    EXPECT_FALSE(AtaGetDriveInfo(kE, &e));
}

TEST_F(AtaTest, AtaOpenPutsAPcCardSocketBeforeTheStandardController) {
    std::string img = MakeImage("card.img", 1024 * 512);
    // The socket and the attached image must name the same ports and interrupt, or the driver
    // would look for the disk where none answers.
    pl::PcCardSetATA(0, 0x300, 0x30E, 9);
    ASSERT_TRUE(pl::AtaAttachImage(0x300, 0x30E, 9, 0, img.c_str()));
    ASSERT_TRUE(AtaOpen(kD));
    EXPECT_EQ(AtaControllerBase(0), 0x300);
    // The standard controller moves to index 1 although no disk is attached to it.
    EXPECT_EQ(AtaControllerBase(1), 0x1F0);
    AtaDriveInfo d{};
    ASSERT_TRUE(AtaGetDriveInfo(kD, &d));
    EXPECT_EQ(d.controller, 0);
    auto data = Pattern(1024, 4);
    ASSERT_TRUE(AtaReadWrite(kD, 10, data.data(), 2, TRUE));
    EXPECT_EQ(PRead(img, 10 * 512, 1024), data);
    // Shows that the card's own interrupt, 9, was served and not the standard controller's 14.
    EXPECT_GT(pl::IrqEndOfInterruptCount(9), 0u);
    AtaClose(kD);
}

TEST_F(AtaTest, AtaOpenWithoutADiskShowsTheInitialisationError) {
    // Nothing will answer here, so a cap of 50 ms keeps the test short.
    AtaSetTimeoutCap(50);
    EXPECT_FALSE(AtaOpen(kD));
    EXPECT_EQ(pl::KernelLastError(), "W346520: Error initializing IDE drive D:");
    EXPECT_EQ(AtaLastStatus(0), kAtaResetFailed);
    EXPECT_FALSE(AtaOpen('Z' - 'A')) << "not an ATA letter";
}

// The parameter is the polling switch: false runs the test with interrupts, true with polling.
class AtaAbsentUnit : public AtaTest, public ::testing::WithParamInterface<bool> {};

// Unit 1 is missing: its identification times out (interrupts) or finds no
// data (polling), the empty second controller fails its reset, and the
// disk on unit 0 keeps working.
TEST_P(AtaAbsentUnit, AtaOpenFailsOnUnitsThatDoNotAnswer) {
    AtaSetPolling(GetParam());
    std::string img = MakeImage("master.img", 1024 * 512);
    Attach(img, 0);
    // The fixture's cap of seconds for the unit that answers, however slow
    // the machine; a short one only for what must time out.
    ASSERT_TRUE(AtaOpen(kD));
    AtaSetTimeoutCap(50);
    EXPECT_FALSE(AtaOpen(kE)) << "a disk without partitions gets one letter";
    AtaSetTimeoutCap(2000);
    // The status belongs to the controller and not to the letter, so the failure of unit 1 shows
    // at index 0 even though unit 0 is open and working.
    EXPECT_EQ(AtaLastStatus(0), kAtaIdentFailed);
    EXPECT_EQ(AtaLastStatus(1), kAtaResetFailed);
    EXPECT_EQ(pl::KernelLastError(), "W346520: Error initializing IDE drive E:");
    auto data = Pattern(512, 5);
    // Looking for unit 1 had to select it, so this write reaches the right disk only if the driver
    // selects unit 0 again.
    ASSERT_TRUE(AtaReadWrite(kD, 3, data.data(), 1, TRUE));
    EXPECT_EQ(PRead(img, 3 * 512, 512), data);
    uInt8 tf[8];
    ASSERT_TRUE(AtaGetTaskFile(0, tf));
    EXPECT_EQ(tf[5] & 0x10, 0) << "unit 0 selected";
    AtaClose(kD);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtaAbsentUnit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Interrupts"; });

TEST_F(AtaTest, AtaReprobeFollowsAPcCardThatMoved) {
    std::string img = MakeImage("card.img", 1024 * 512);
    pl::PcCardSetATA(0, 0x300, 0x30E, 9);
    ASSERT_TRUE(pl::AtaAttachImage(0x300, 0x30E, 9, 0, img.c_str()));
    // The same image answers at both places, so the data cannot tell them apart. The command count
    // at 0x320 does.
    ASSERT_TRUE(pl::AtaAttachImage(0x320, 0x32E, 11, 0, img.c_str()));
    ASSERT_TRUE(AtaOpen(kD));
    pl::PcCardSetATA(0, 0x320, 0x32E, 11);
    // The drive stays open across the move, and the read below works without another AtaOpen.
    AtaReprobe(kD);
    EXPECT_EQ(AtaControllerBase(0), 0x320);
    uint32_t before = pl::AtaCommandCount(0x320);
    std::vector<uint8_t> buf(512);
    ASSERT_TRUE(AtaReadWrite(kD, 1, buf.data(), 1, FALSE));
    EXPECT_EQ(pl::AtaCommandCount(0x320), before + 1);
    AtaClose(kD);
}

// ---- GetDriveSpace ------------------------------------------------------------------

struct FsckCount {
    uint64_t used = 0, total = 0;
};

// Option -n keeps fsck.fat from changing the image. When the summary line is not found both counts
// stay 0, which the caller catches by requiring a total above 0.
FsckCount Fsck(const std::string& img) {
    // "img: N files, USED/TOTAL clusters"
    std::string out = RunCapture("fsck.fat -n -v " + img + " 2>&1");
    FsckCount c;
    // The text searched for is 8 characters long, so the scan starts right at the counts: "3
    // files, 142/500 clusters" gives used 142 and total 500.
    size_t p = out.find(" files, ");
    if (p != std::string::npos)
        std::sscanf(out.c_str() + p + 8, "%llu/%llu", (unsigned long long*)&c.used, (unsigned long long*)&c.total);
    return c;
}

// clusterBytes has to agree with the -s option in mkfs, which counts sectors of 512 bytes: -s 4
// makes 2048.
struct FatCase {
    const char* name;
    const char* mkfs;
    uint64_t bytes;
    uint32_t clusterBytes;
};

class DriveSpace : public AtaTest, public ::testing::WithParamInterface<FatCase> {};

TEST_P(DriveSpace, GetDriveSpaceAgreesWithFsck) {
    if (!HaveTool("mkfs.fat") || !HaveTool("mcopy") || !HaveTool("fsck.fat")) GTEST_SKIP() << "dosfstools/mtools";
    const FatCase& tc = GetParam();
    std::string img = MakeImage("fat.img", tc.bytes);
    ASSERT_EQ(std::system(("mkfs.fat " + std::string(tc.mkfs) + " " + img + " >/dev/null").c_str()), 0);
    // Files of several sizes so that used clusters differ from the empty volume.
    for (int i = 0; i < 3; i++) {
        std::string f = mDir + "/f" + std::to_string(i) + ".bin";
        // The sizes are 1000, 71000 and 141000 bytes. With clusters of 2048 bytes they take 1, 35
        // and 69 clusters, so the last cluster of each file is only partly filled.
        auto data = Pattern(size_t(1000 + i * 70000), unsigned(i));
        FILE* fp = std::fopen(f.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fwrite(data.data(), 1, data.size(), fp);
        std::fclose(fp);
        ASSERT_EQ(std::system(("mcopy -i " + img + " " + f + " ::f" + std::to_string(i) + ".bin").c_str()), 0);
    }
    FsckCount want = Fsck(img);
    ASSERT_GT(want.total, 0u);
    Attach(img);
    double total = -1, free = -1;
    ASSERT_TRUE(GetDriveSpace("d:\\", &total, &free)) << pl::GetLastError();
    // Whole byte counts of this size are exact in a double, so comparing for equality is sound.
    EXPECT_EQ(total, double(want.total) * tc.clusterBytes);
    EXPECT_EQ(free, double(want.total - want.used) * tc.clusterBytes);
    AtaDriveInfo d{};
    EXPECT_FALSE(AtaGetDriveInfo(kD, &d)) << "GetDriveSpace closes the drive";
}

INSTANTIATE_TEST_SUITE_P(Volumes, DriveSpace,
                         ::testing::Values(FatCase{"Fat32", "-F 32 -s 1", 40ull << 20, 512},
                                           FatCase{"Fat16", "-F 16 -s 4", 24ull << 20, 2048},
                                           FatCase{"Fat12", "-F 12 -s 2", 2ull << 20, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hand-made FAT32 volume: entries 0 and 1 and the padding after the last
// cluster are zero, yet only the 10 free data clusters count.
TEST_F(AtaTest, GetDriveSpaceCountsOnlyDataClustersOfFat32) {
    // FAT32 needs at least 65525 clusters, and 65530 is just above that. The table's 512 sectors
    // hold 65536 entries of 4 bytes, while the clusters use entries 2 to 65531, which leaves four
    // entries of padding at the end.
    const uint32_t reserved = 32, fatSize = 512, clusters = 65530;
    const uint32_t totalSectors = reserved + fatSize + clusters;
    std::string img = MakeImage("h32.img", uint64_t(totalSectors) * 512);
    uint8_t boot[512] = {0xEB, 0x58, 0x90};
    auto put16 = [&](int off, uint16_t v) { boot[off] = uint8_t(v), boot[off + 1] = uint8_t(v >> 8); };
    auto put32 = [&](int off, uint32_t v) { put16(off, uint16_t(v)), put16(off + 2, uint16_t(v >> 16)); };
    // The 16-bit fields for the total sectors (19) and the table size (22) stay zero, which in a
    // FAT boot sector means that the 32-bit fields at 32 and 36 hold the values.
    put16(11, 512);
    boot[13] = 1;
    put16(14, uint16_t(reserved));
    boot[16] = 1;
    put32(32, totalSectors);
    put32(36, fatSize);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    PWrite(img, 0, boot, sizeof boot);
    std::vector<uint8_t> fat(size_t(fatSize) * 512, 0);
    // Cluster numbers start at 2, so the last of 65530 clusters is 65531. Entries 0 and 1 keep the
    // zero they were created with and would add two free clusters if the driver counted them.
    for (uint32_t n = 2; n < clusters + 2; n++) {
        uint32_t v = (n % 6000 == 0) ? 0 : 0x0FFFFFFF; // 10 free: 6000, 12000, ..., 60000
        if (n % 6000 == 0 && n > 60000) v = 0x0FFFFFFF;
        if (n == 65000) v = 0xF0000000; // only the low 28 bits count
        std::memcpy(&fat[n * 4], &v, 4);
    }
    PWrite(img, uint64_t(reserved) * 512, fat.data(), fat.size());
    Attach(img);
    double total = 0, free = 0;
    ASSERT_TRUE(GetDriveSpace("D", &total, &free));
    EXPECT_EQ(total, double(clusters) * 512);
    // Eleven clusters: the ten multiples of 6000, and cluster 65000, whose entry is zero once its
    // top four bits are masked off.
    EXPECT_EQ(free, 11.0 * 512);
}

TEST_F(AtaTest, GetDriveSpaceRefusesABootSectorWithZeroDivisors) {
    for (int field : {11, 13}) { // bytes per sector, sectors per cluster
        std::string img = MakeImage("z" + std::to_string(field) + ".img", 4096 * 512);
        uint8_t boot[512] = {0xEB, 0x3C, 0x90};
        boot[11] = 0x00;
        boot[12] = 0x02;
        boot[13] = 4;
        boot[14] = 1;
        boot[16] = 2;
        boot[17] = 0x00;
        boot[18] = 0x02;
        boot[19] = 0x00;
        boot[20] = 0x10;
        boot[22] = 16;
        boot[field] = 0;
        // Bytes per sector is a 16-bit value, 0x0200 here, and its low byte is zero already. Only
        // clearing the high byte at 12 makes the field zero.
        if (field == 11) boot[12] = 0;
        boot[510] = 0x55;
        boot[511] = 0xAA;
        PWrite(img, 0, boot, sizeof boot);
        // The second round has to drop the first round's image and the driver's state before it
        // attaches its own.
        pl::AtaDetachAll();
        AtaReset();
        Attach(img);
        double total = 1, free = 1;
        // Clearing the error first proves that the 3 read below was set by this call. Starting
        // both sizes at 1 likewise shows that a failed call writes zeros.
        pl::SetLastError(0);
        EXPECT_FALSE(GetDriveSpace("D:", &total, &free)) << field;
        EXPECT_EQ(pl::GetLastError(), 3u);
        EXPECT_EQ(total, 0.0);
        EXPECT_EQ(free, 0.0);
    }
}

TEST_F(AtaTest, GetDriveSpaceAnswersForAFolderDriveThroughTheVolumeQuery) {
    qxtest::TempTargetRoot root;
    // Drive C is served from this temporary folder, so no ATA image is attached in this test.
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ULARGE_INTEGER caller{}, all{}, avail{};
    ASSERT_TRUE(pl::GetDiskFreeSpaceExA("C:\\", &caller, &all, &avail));
    double total = 0, free = 0;
    ASSERT_TRUE(GetDriveSpace(nullptr, &total, &free)) << "null means C";
    EXPECT_EQ(total, double(all.QuadPart));
    // Free space on a live file system can change between the two queries, so only the total is
    // compared exactly.
    EXPECT_GT(free, 0.0);
    pl::SetLastError(0);
    EXPECT_FALSE(GetDriveSpace("Q", &total, &free)) << "no such drive";
    EXPECT_EQ(pl::GetLastError(), 3u);
    // The target root is cleared while the temporary folder still exists, since root is destroyed
    // at the end of the test.
    pl::SetTargetRoot(nullptr);
}

} // namespace
