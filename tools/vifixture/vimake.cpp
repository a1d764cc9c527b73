// vimake: writes VI files, VI library archives and application resource files
// from a text description (tools/vifixture/desc.h).
//
//   vimake [--code DIR] -o OUTDIR DESCRIPTION
//
// A host tool: reports to stderr directly, no engine code.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/vifixture/desc.h"

int main(int argc, char** argv) {
    std::string codeDir = ".", outDir, descPath;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--code") && i + 1 < argc)
            codeDir = argv[++i];
        else if (!std::strcmp(argv[i], "-o") && i + 1 < argc)
            outDir = argv[++i];
        else
            descPath = argv[i];
    }
    if (outDir.empty() || descPath.empty()) {
        std::fprintf(stderr, "usage: vimake [--code DIR] -o OUTDIR DESCRIPTION\n");
        return 2;
    }
    std::ifstream in(descPath);
    if (!in) {
        std::fprintf(stderr, "vimake: cannot read %s\n", descPath.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        for (const auto& f : vifixture::BuildDescription(text.str(), codeDir)) {
            const std::string path = outDir + "/" + f.name;
            if (!resfixture::SaveFile(path, f.bytes)) {
                std::fprintf(stderr, "vimake: cannot write %s\n", path.c_str());
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vimake: %s: %s\n", descPath.c_str(), e.what());
        return 1;
    }
    return 0;
}
