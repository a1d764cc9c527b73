// A temporary target root for the motion benchmarks: the board emulator (and,
// when asked, the motion library) in its system folder, the engine's loader
// started on it and the library's frame attached. Removed when it ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "motion/motionframe.h"
#include "platform/drives.h"
#include "platform/environ.h"

namespace qxbench {

class MotionRoot {
public:
    // library: also the path of kqmcdrv.dll to copy beside the emulator.
    explicit MotionRoot(const char* emulator, const char* library = nullptr) {
        if (!mkdtemp(mDir)) return;
        const std::string system = std::string(mDir) + "/C/kq-rt/system";
        std::filesystem::create_directories(system);
        std::filesystem::copy_file(emulator, system + "/KQMtnCom.dll");
        if (library) std::filesystem::copy_file(library, system + "/kqmcdrv.dll");
        pl::SetTargetRoot(mDir);
        pl::ResetEnvironment();
        ExtCodeInit();
        QXMotionAttach();
        mMade = true;
    }
    ~MotionRoot() {
        if (!mMade) return;
        QXMotionDetach();
        pl::ResetEnvironment();
        std::filesystem::remove_all(mDir);
    }
    MotionRoot(const MotionRoot&) = delete;
    MotionRoot& operator=(const MotionRoot&) = delete;
    bool Made() const { return mMade; }

private:
    char mDir[32] = "/tmp/qxmotionbench.XXXXXX";
    bool mMade = false;
};

} // namespace qxbench
