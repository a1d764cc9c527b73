// resdump: lists what a resource file holds, through the fixture reader, for
// debugging files written by the engine or by tests.
//
//   resdump [--lax] [--no-append] [--hex] FILE...
//
// Prints the header, the block's position, and per type its resources with id,
// name, size and attributes; --hex adds the first bytes of every resource. A file
// that does not parse prints the reader's error and makes the exit status 1.
// A host tool: writes to stdout/stderr directly, no engine code.

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/resfixture/resfixture.h"

namespace {

using namespace resfixture;

void Dump(const std::string& path, const ReadResult& r, bool hex) {
    const Contents& c = r.contents;
    const Layout& l = r.layout;
    std::printf("%s: RSRC version %d, file type '%s', creator '%s'\n", path.c_str(), c.version,
                FccText(c.fileType).c_str(), FccText(c.creator).c_str());
    std::printf("  block at %zu%s, data %zu+%zu", l.base, l.trailer ? " (appended)" : "", l.data - l.base, l.dataSize);
    if (!l.map) {
        std::printf(", no map (empty file)\n");
        return;
    }
    std::printf(", map %zu+%zu, map attributes 0x%08x, reserved 0x%08x 0x%08x\n", l.map->start - l.base, l.map->size,
                c.mapAttributes, c.reserved1, c.reserved2);
    for (const TypeFields& t : l.map->types) {
        std::printf("  '%s' x%zu\n", FccText(c.resources[t.firstRef].type).c_str(), t.refCount);
        for (size_t i = t.firstRef; i < t.firstRef + t.refCount; ++i) {
            const Resource& res = c.resources[i];
            std::printf("    id %11d  size %8zu  attrs 0x%08x  at %8zu", res.id, res.data.size(), res.attributes,
                        l.map->refs[i].record - l.data);
            if (res.name) std::printf("  \"%s\"", res.name->c_str());
            std::printf("\n");
            if (hex && !res.data.empty()) {
                std::printf("      ");
                const size_t shown = res.data.size() < 32 ? res.data.size() : 32;
                for (size_t k = 0; k < shown; ++k)
                    std::printf("%02x%s", res.data[k], k % 4 == 3 ? " " : "");
                std::printf("%s\n", shown < res.data.size() ? "..." : "");
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    ReadOptions options;
    bool hex = false;
    int status = 0;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lax") == 0) {
            options.strict = false;
        } else if (std::strcmp(argv[i], "--no-append") == 0) {
            options.searchAppended = false;
        } else if (std::strcmp(argv[i], "--hex") == 0) {
            hex = true;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: resdump [--lax] [--no-append] [--hex] FILE...\n");
            return 2;
        } else {
            ++files;
            const auto bytes = LoadFile(argv[i]);
            if (!bytes) {
                std::fprintf(stderr, "%s: cannot read\n", argv[i]);
                status = 1;
                continue;
            }
            const ReadResult r = Read(*bytes, options);
            if (!r.ok()) {
                std::fprintf(stderr, "%s: %s\n", argv[i], r.message.c_str());
                status = 1;
                continue;
            }
            Dump(argv[i], r, hex);
        }
    }
    if (files == 0) {
        std::fprintf(stderr, "usage: resdump [--lax] [--no-append] [--hex] FILE...\n");
        return 2;
    }
    return status;
}
