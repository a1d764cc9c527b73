// The dynamic symbols the engine program defines, where external code binds
// to them, read with the system's nm from the program the build made
// (QX_ENGINE_PROGRAM, set by the test program's build).
#pragma once

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace qxtest {

// Fills exported with the program's defined dynamic symbols; false when nm
// could not be started or did not end with success.
inline bool ReadEngineExports(std::set<std::string>* exported) {
    const std::string command = std::string("nm -D --defined-only '") + QX_ENGINE_PROGRAM + "' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        // "<address> <type> <name>"
        const char* name = std::strrchr(line, ' ');
        if (!name) continue;
        std::string n(name + 1);
        while (!n.empty() && (n.back() == '\n' || n.back() == '\r'))
            n.pop_back();
        exported->insert(n);
    }
    return pclose(pipe) == 0;
}

} // namespace qxtest
