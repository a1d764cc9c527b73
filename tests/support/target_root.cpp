#include "tests/support/target_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/drives.h"

namespace qxtest {

TempTargetRoot::TempTargetRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxroot.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    mDir = tmpl;
    std::filesystem::create_directories(mDir + "/C");
    if (const char* old = std::getenv("QXRT_ROOT")) {
        mOldRoot = old;
        mHadOldRoot = true;
    }
    setenv("QXRT_ROOT", mDir.c_str(), 1);
    pl::ReloadTargetRootFromEnvironment(); // the platform reads QXRT_ROOT once, not at each use
}

TempTargetRoot::~TempTargetRoot() {
    if (mHadOldRoot)
        setenv("QXRT_ROOT", mOldRoot.c_str(), 1);
    else
        unsetenv("QXRT_ROOT");
    pl::ReloadTargetRootFromEnvironment();
    // A root set explicitly to this folder (pl::SetTargetRoot) goes with it:
    // left behind, it would hide the roots of the tests after this one.
    if (pl::GetTargetRoot() == mDir) pl::SetTargetRoot(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
}

void WriteFile(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace qxtest
