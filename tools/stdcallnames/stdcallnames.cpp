// stdcallnames FILE: gives the dynamic symbols of a 32-bit ELF shared object
// their decorated stdcall names. Every linker reads an '@' in a symbol name
// as a version ("name@VERSION"), so a library cannot be linked with a symbol
// named "_f@8"; it is linked with "_f$8" instead, and this tool, run on the
// linked file, turns each symbol named "<name>$<digits>" into
// "<name>@<digits>" (the same length, in place, in the dynamic and the
// static string tables) and rebuilds the SysV hash table that lookups by
// the new names go through. The library must be linked with
// --hash-style=sysv: a GNU hash table orders the symbols by their hashes,
// which renaming would break.
//
// Refuses (exit status 1, nothing written) anything it does not understand:
// not a little-endian ELF32 file, sections outside the file, a GNU hash
// table, no SysV hash table, or a renaming that would change a name other
// than the one meant (strings shared by several symbols).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Run by the build on a library just linked, under the emulator where the
// machine cannot run 32-bit programs: the leak checker's pass at exit hangs
// there in a sanitized build, and a build step finds no leaks worth its
// time. The environment's ASAN_OPTIONS still override this.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

constexpr uint32_t kShtSymtab = 2, kShtHash = 5, kShtDynsym = 11, kShtGnuHash = 0x6ffffff6;

struct Section {
    uint32_t type = 0, offset = 0, size = 0, link = 0, entsize = 0;
};

class Elf {
public:
    explicit Elf(std::vector<uint8_t> bytes) : mB(std::move(bytes)) {}

    uint32_t U32(size_t at) const {
        if (at + 4 > mB.size()) throw std::string("read past the end of the file");
        return uint32_t(mB[at]) | uint32_t(mB[at + 1]) << 8 | uint32_t(mB[at + 2]) << 16 | uint32_t(mB[at + 3]) << 24;
    }
    uint16_t U16(size_t at) const {
        if (at + 2 > mB.size()) throw std::string("read past the end of the file");
        return uint16_t(mB[at] | mB[at + 1] << 8);
    }
    void Put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            mB[at + size_t(i)] = uint8_t(v >> (8 * i));
    }

    std::vector<Section> Sections() const {
        static const uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
        if (mB.size() < 52 || std::memcmp(mB.data(), kMagic, 4) != 0 || mB[4] != 1 || mB[5] != 1)
            throw std::string("not a little-endian ELF32 file");
        const uint32_t shoff = U32(0x20);
        const uint16_t shentsize = U16(0x2E), shnum = U16(0x30);
        if (shentsize < 40) throw std::string("section headers too small");
        std::vector<Section> out;
        for (uint32_t i = 0; i < shnum; ++i) {
            const size_t at = size_t(shoff) + size_t(i) * shentsize;
            Section s{U32(at + 4), U32(at + 16), U32(at + 20), U32(at + 24), U32(at + 36)};
            if (s.type != 8 /* no bits */ && uint64_t(s.offset) + s.size > mB.size())
                throw std::string("a section lies outside the file");
            out.push_back(s);
        }
        return out;
    }

    // The name at off in the string table s (NUL-terminated inside it).
    std::string Name(const Section& s, uint32_t off) const {
        if (off >= s.size) throw std::string("a symbol name lies outside its string table");
        const char* p = reinterpret_cast<const char*>(mB.data() + s.offset + off);
        const size_t n = strnlen(p, s.size - off);
        if (n == s.size - off) throw std::string("a symbol name is not terminated");
        return std::string(p, n);
    }

    // Renames the symbols of one symbol table; answers how many.
    int Rename(const Section& symtab, const Section& strtab) {
        const uint32_t n = symtab.entsize ? symtab.size / symtab.entsize : 0;
        std::vector<std::string> before;
        std::vector<size_t> marks; // file offsets of the '$' to change
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t nameOff = U32(symtab.offset + size_t(i) * symtab.entsize);
            const std::string name = Name(strtab, nameOff);
            before.push_back(name);
            const size_t dollar = name.rfind('$');
            if (dollar == std::string::npos || dollar == 0 || dollar + 1 == name.size()) continue;
            if (name.find_first_not_of("0123456789", dollar + 1) != std::string::npos) continue;
            marks.push_back(size_t(strtab.offset) + nameOff + dollar);
        }
        for (size_t at : marks)
            mB[at] = '@';
        // Only the names meant may have changed.
        for (uint32_t i = 0; i < n; ++i) {
            const std::string now = Name(strtab, U32(symtab.offset + size_t(i) * symtab.entsize));
            std::string want = before[i];
            const size_t dollar = want.rfind('$');
            if (dollar != std::string::npos && dollar > 0 && dollar + 1 < want.size() &&
                want.find_first_not_of("0123456789", dollar + 1) == std::string::npos)
                want[dollar] = '@';
            if (now != want) throw std::string("renaming would change another name: " + before[i]);
        }
        return int(marks.size());
    }

    static uint32_t SysvHash(const std::string& name) {
        uint32_t h = 0;
        for (unsigned char c : name) {
            h = (h << 4) + c;
            const uint32_t g = h & 0xF0000000u;
            if (g) h ^= g >> 24;
            h &= ~g;
        }
        return h;
    }

    void RebuildHash(const Section& hash, const Section& dynsym, const Section& dynstr) {
        const uint32_t nbucket = U32(hash.offset), nchain = U32(hash.offset + 4);
        const uint32_t nsyms = dynsym.entsize ? dynsym.size / dynsym.entsize : 0;
        if (nbucket == 0 || nchain != nsyms || 8 + 4 * (uint64_t(nbucket) + nchain) > hash.size)
            throw std::string("the hash table does not match the symbol table");
        const size_t buckets = hash.offset + 8, chains = buckets + 4 * size_t(nbucket);
        for (uint32_t i = 0; i < nbucket; ++i)
            Put32(buckets + 4 * size_t(i), 0);
        for (uint32_t i = 0; i < nchain; ++i)
            Put32(chains + 4 * size_t(i), 0);
        for (uint32_t i = 1; i < nsyms; ++i) {
            const std::string name = Name(dynstr, U32(dynsym.offset + size_t(i) * dynsym.entsize));
            const size_t bucket = buckets + 4 * size_t(SysvHash(name) % nbucket);
            Put32(chains + 4 * size_t(i), U32(bucket));
            Put32(bucket, i);
        }
    }

    const std::vector<uint8_t>& Bytes() const { return mB; }

private:
    std::vector<uint8_t> mB;
};

int Run(const char* path) {
    // Read in one call: byte by byte through a stream buffer takes minutes
    // for a sanitized build under emulation.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::string("cannot read the file");
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::string("cannot read the file");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) throw std::string("cannot read the file");
    in.close();
    Elf elf(std::move(bytes));
    const std::vector<Section> secs = elf.Sections();
    const Section *dynsym = nullptr, *hash = nullptr;
    for (const Section& s : secs) {
        if (s.type == kShtGnuHash) throw std::string("a GNU hash table (link with --hash-style=sysv)");
        if (s.type == kShtDynsym) dynsym = &s;
        if (s.type == kShtHash) hash = &s;
    }
    if (!dynsym || !hash || dynsym->link >= secs.size()) throw std::string("no dynamic symbols with a SysV hash table");
    const Section& dynstr = secs[dynsym->link];
    const int renamed = elf.Rename(*dynsym, dynstr);
    for (const Section& s : secs)
        if (s.type == kShtSymtab && s.link < secs.size()) elf.Rename(s, secs[s.link]);
    elf.RebuildHash(*hash, *dynsym, dynstr);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(elf.Bytes().data()), std::streamsize(elf.Bytes().size()));
    if (!out) throw std::string("cannot write the file");
    return renamed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: stdcallnames FILE\n");
        return 2;
    }
    try {
        Run(argv[1]);
    } catch (const std::string& why) {
        std::fprintf(stderr, "stdcallnames: %s: %s\n", argv[1], why.c_str());
        return 1;
    }
    return 0;
}
