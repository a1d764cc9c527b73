// A temporary target root for one test: a fresh folder with drive C made,
// named in QXRT_ROOT (and read again by the platform) while the object
// lives, removed with everything in it afterwards.
#pragma once

#include <string>

namespace qxtest {

class TempTargetRoot {
public:
    TempTargetRoot();
    ~TempTargetRoot();
    TempTargetRoot(const TempTargetRoot&) = delete;
    TempTargetRoot& operator=(const TempTargetRoot&) = delete;

    // The Linux folder of the root, e.g. /tmp/qxroot.ab12cd.
    const std::string& Dir() const { return mDir; }
    // The Linux path of a drive path such as "C/temp/x.txt".
    std::string Host(const std::string& rel) const { return mDir + "/" + rel; }

private:
    std::string mDir;
    std::string mOldRoot;
    bool mHadOldRoot = false;
};

// Writes a file (creating its folders) and reads one back whole.
void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);

} // namespace qxtest
