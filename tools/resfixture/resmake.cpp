// resmake: writes a resource file from resources named on the command line,
// through the fixture writer, for hand-made test inputs.
//
//   resmake OUT [--type TTTT] [--creator CCCC] [--version N] [--append HOSTFILE]
//           TYPE:ID[:NAME]=TEXT | TYPE:ID[:NAME]=@FILE ...
//
// TYPE is exactly four characters; TEXT is taken as bytes; @FILE takes a file's
// bytes. With --append the block is put behind HOSTFILE's bytes with the offset
// trailer. A host tool: writes to stderr directly, no engine code.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/resfixture/resfixture.h"

namespace {

using namespace resfixture;

bool ParseCode(const std::string& text, FourCC& out) {
    if (text.size() != 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i)
        out |= static_cast<FourCC>(static_cast<uint8_t>(text[i])) << (8 * i);
    return true;
}

bool ParseResource(const std::string& text, Resource& r) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq < 6 || text[4] != ':') return false;
    if (!ParseCode(text.substr(0, 4), r.type)) return false;
    const std::string head = text.substr(5, eq - 5);
    const size_t colon = head.find(':');
    const std::string idText = head.substr(0, colon);
    char* end = nullptr;
    const long long id = std::strtoll(idText.c_str(), &end, 0);
    if (idText.empty() || *end != '\0' || id < INT32_MIN || id > INT32_MAX) return false;
    r.id = static_cast<int32_t>(id);
    if (colon != std::string::npos) r.name = head.substr(colon + 1);
    const std::string value = text.substr(eq + 1);
    if (!value.empty() && value[0] == '@') {
        const auto bytes = LoadFile(value.substr(1));
        if (!bytes) return false;
        r.data = *bytes;
    } else {
        r.data.assign(value.begin(), value.end());
    }
    return true;
}

int Usage() {
    std::fprintf(stderr, "usage: resmake OUT [--type TTTT] [--creator CCCC] [--version N] [--append HOSTFILE] "
                         "TYPE:ID[:NAME]=TEXT|@FILE ...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string out = argv[1];
    Contents contents;
    WriteOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--type" && hasValue) {
            if (!ParseCode(argv[++i], contents.fileType)) return Usage();
        } else if (arg == "--creator" && hasValue) {
            if (!ParseCode(argv[++i], contents.creator)) return Usage();
        } else if (arg == "--version" && hasValue) {
            contents.version = static_cast<int16_t>(std::atoi(argv[++i]));
        } else if (arg == "--append" && hasValue) {
            options.appendTo = LoadFile(argv[++i]);
            if (!options.appendTo) {
                std::fprintf(stderr, "%s: cannot read\n", argv[i]);
                return 1;
            }
        } else {
            Resource r;
            if (!ParseResource(arg, r)) {
                std::fprintf(stderr, "bad resource \"%s\"\n", arg.c_str());
                return Usage();
            }
            contents.resources.push_back(std::move(r));
        }
    }
    try {
        const Image image = Write(contents, options);
        if (!SaveFile(out, image.bytes)) {
            std::fprintf(stderr, "%s: cannot write\n", out.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
