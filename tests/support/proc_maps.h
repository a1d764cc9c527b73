// The mappings of another process as /proc/<pid>/smaps lists them, for
// tests that bound what a child program keeps resident.
//
// A 32-bit program on a kernel without 32-bit support runs inside
// qemu-i386: the process /proc shows is the emulator's, whose resident size
// counts the guest's memory and the emulator's own (its translation buffer,
// its heap, a host thread and CPU state per guest thread). qemu reserves the
// whole guest address space as one range at its guest base, keeps every
// unmapped guest page of it reserved and maps its own memory outside it: the
// guest's memory is what lies in the gap-free run of mappings that holds the
// program's image. Addresses are the host's (64-bit) even where the reading
// program is a 32-bit guest itself.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qxtest {

struct ProcMapping {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::string perms; // "rw-p"
    std::string path;  // file, "[heap]", or empty for anonymous memory
    long rssKiB = 0;
};

// The process's mappings in address order; empty when they cannot be read.
inline std::vector<ProcMapping> ReadSmaps(pid_t pid) {
    std::vector<ProcMapping> maps;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        const size_t dash = first.find('-');
        if (dash != std::string::npos && first.back() != ':') {
            ProcMapping m;
            m.begin = std::strtoull(first.substr(0, dash).c_str(), nullptr, 16);
            m.end = std::strtoull(first.substr(dash + 1).c_str(), nullptr, 16);
            std::string offset, device, inode;
            fields >> m.perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, m.path);
            maps.push_back(m);
        } else if (first == "Rss:" && !maps.empty()) {
            fields >> maps.back().rssKiB;
        }
    }
    return maps;
}

// Whether the process runs inside qemu (its image is the emulator's).
inline bool RunsEmulated(pid_t pid) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe.filename().string().rfind("qemu-", 0) == 0;
}

struct AddressRange {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool Holds(const ProcMapping& m) const { return m.begin >= begin && m.end <= end; }
};

// The guest's address range in an emulated process: the gap-free run of
// mappings that holds the mappings of `image` (the program's file). The run
// spans what qemu reserved: QEMU_RESERVED_VA of this process's environment
// (passed on to the child), else the whole 32-bit space. False, with the
// reason, when the run cannot be told apart (its size differs).
inline bool GuestRange(const std::vector<ProcMapping>& maps, const std::string& image, AddressRange* range,
                       std::string* why) {
    std::error_code ec;
    const std::string wanted = std::filesystem::weakly_canonical(image, ec).string();
    size_t at = maps.size();
    for (size_t i = 0; i < maps.size() && at == maps.size(); ++i)
        if (maps[i].path == wanted || maps[i].path == image) at = i;
    if (at == maps.size()) {
        *why = "no mapping of " + wanted;
        return false;
    }
    size_t first = at;
    size_t last = at;
    while (first > 0 && maps[first - 1].end == maps[first].begin)
        --first;
    while (last + 1 < maps.size() && maps[last + 1].begin == maps[last].end)
        ++last;
    const char* reserved = std::getenv("QEMU_RESERVED_VA");
    const uint64_t size = reserved && *reserved ? std::strtoull(reserved, nullptr, 0) : uint64_t(1) << 32;
    range->begin = maps[first].begin;
    range->end = maps[last].end;
    if (range->end - range->begin != size) {
        char text[160];
        std::snprintf(text, sizeof text, "the run %#llx-%#llx around the image is not the %#llx bytes reserved",
                      (unsigned long long)range->begin, (unsigned long long)range->end, (unsigned long long)size);
        *why = text;
        return false;
    }
    return true;
}

// The resident KiB of the address sanitizer's shadow, in a process whose
// guest (range) runs sanitized, that stands for no guest memory: shadow
// pages (each for 32 KiB of guest addresses) resident while all the
// addresses they stand for are unmapped. The sanitizer clears the shadow of
// memory it gives back but keeps the pages at its ends; where each new
// mapping lands on addresses never used before (qemu places them so until
// its search wraps), such pages pile up, one or two for every mapping ever
// made, though the guest keeps nothing there. 0 when unread, or where the
// guest is not laid out so (no 3 GiB range, or no shadow at its place).
inline long StaleShadowKiB(pid_t pid, const std::vector<ProcMapping>& maps, const AddressRange& range) {
    // The i386 layout of the shadow over a 3 GiB space: guest address a is
    // shadowed at (a >> 3) + 0x20000000, the shadow of the shadow itself
    // (0x24000000-0x28000000) being a gap never touched.
    constexpr uint64_t kShadowBegin = 0x20000000, kShadowEnd = 0x38000000;
    constexpr uint64_t kGapBegin = 0x24000000, kGapEnd = 0x28000000;
    constexpr uint64_t kPage = 4096;
    if (range.end - range.begin != 0xc0000000) return 0;
    const bool shadowed = std::any_of(maps.begin(), maps.end(), [&](const ProcMapping& m) {
        return m.begin <= range.begin + kShadowBegin && m.end >= range.begin + kGapBegin &&
               m.perms.compare(0, 2, "rw") == 0 && m.path.empty();
    });
    if (!shadowed) return 0;
    // Read by pread: the file takes only reads of whole 8-byte entries.
    const int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) return 0;
    // Whether any guest address in [begin, end) is mapped accessibly.
    size_t next = 0;
    auto anyMapped = [&](uint64_t begin, uint64_t end) {
        while (next < maps.size() && maps[next].end <= begin)
            ++next;
        for (size_t i = next; i < maps.size() && maps[i].begin < end; ++i)
            if (maps[i].perms.compare(0, 3, "---") != 0) return true;
        return false;
    };
    long kib = 0;
    std::vector<uint64_t> entries(256);
    for (uint64_t page = kShadowBegin; page < kShadowEnd; page += kPage * entries.size()) {
        if (page >= kGapBegin && page < kGapEnd) continue;
        const size_t bytes = entries.size() * sizeof(uint64_t);
        if (pread64(pagemap, entries.data(), bytes, off64_t((range.begin + page) / kPage * sizeof(uint64_t))) !=
            ssize_t(bytes)) {
            close(pagemap);
            return 0;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!(entries[i] >> 63)) continue; // not resident
            const uint64_t guest = (page + i * kPage - kShadowBegin) << 3;
            if (!anyMapped(range.begin + guest, range.begin + guest + (kPage << 3))) kib += long(kPage / 1024);
        }
    }
    close(pagemap);
    return kib;
}

// The resident KiB of the mappings inside range.
inline long ResidentKiB(const std::vector<ProcMapping>& maps, const AddressRange& range) {
    long sum = 0;
    for (const ProcMapping& m : maps)
        if (range.Holds(m)) sum += m.rssKiB;
    return sum;
}

// What changed between two readings, per mapping (by start address), the
// largest changes first, at most `lines` of them; each marked "counted"
// when it lies in range.
inline std::string MappingChanges(const std::vector<ProcMapping>& before, const std::vector<ProcMapping>& after,
                                  const AddressRange& range, size_t lines) {
    struct Change {
        long deltaKiB;
        const ProcMapping* m;
        const char* what;
    };
    std::map<uint64_t, const ProcMapping*> old;
    for (const ProcMapping& m : before)
        old[m.begin] = &m;
    std::map<uint64_t, const ProcMapping*> now;
    for (const ProcMapping& m : after)
        now[m.begin] = &m;
    std::vector<Change> changes;
    for (const auto& [begin, m] : now) {
        const auto it = old.find(begin);
        const long was = it == old.end() ? 0 : it->second->rssKiB;
        if (m->rssKiB != was) changes.push_back({m->rssKiB - was, m, it == old.end() ? " (new)" : ""});
    }
    for (const auto& [begin, m] : old)
        if (!now.count(begin) && m->rssKiB != 0) changes.push_back({-m->rssKiB, m, " (gone)"});
    std::sort(changes.begin(), changes.end(),
              [](const Change& a, const Change& b) { return std::labs(a.deltaKiB) > std::labs(b.deltaKiB); });
    std::ostringstream out;
    for (size_t i = 0; i < changes.size() && i < lines; ++i) {
        const ProcMapping& m = *changes[i].m;
        char text[112];
        std::snprintf(text, sizeof text, "%+8ld KiB %llx-%llx %s %s ", changes[i].deltaKiB, (unsigned long long)m.begin,
                      (unsigned long long)m.end, m.perms.c_str(), range.Holds(m) ? "counted" : "other  ");
        out << text << m.path << changes[i].what << "\n";
    }
    return out.str();
}

} // namespace qxtest
