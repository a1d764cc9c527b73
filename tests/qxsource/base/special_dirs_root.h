// Start-up shared by the tests of the special folders and of what lives in
// them: a temporary target root with the default folders made and the
// special-folder cache started on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxsource/base/path.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"

namespace qxtest {

// Points the drives at root with a fresh environment, starts the
// configuration, makes the library (C:\kq-rt\lib), temporary (C:\temp) and
// system (C:\kq-rt\system) folders, and, when extra names one, the extra
// folder C:\<extra>; then sets them as the default folders (an empty extra
// path without one) and starts the special-folder cache. Fails the test
// through ASSERTs: call it inside ASSERT_NO_FATAL_FAILURE.
inline void StartSpecialDirs(const TempTargetRoot& root, const char* extra) {
    ASSERT_EQ(MemInit(), kMgErrNone);
    pl::SetTargetRoot(root.Dir().c_str());
    pl::ResetEnvironment();
    ASSERT_EQ(CfgInit(), kMgErrNone);
    for (const char* d : {"C/kq-rt/lib", "C/temp", "C/kq-rt/system"})
        std::filesystem::create_directories(root.Host(d));
    if (extra) std::filesystem::create_directories(root.Host(std::string("C/") + extra));
    AppDefaultFolders f;
    f.libDir = TextPath("C:\\kq-rt\\lib");
    f.tempDir = TextPath("C:\\temp");
    f.extra = extra ? TextPath(std::string("C:\\") + extra) : FEmptyPath(nullptr);
    ASSERT_EQ(SetAppDefaultFolders(f), kMgErrNone);
    FDestroyPath(&f.libDir);
    FDestroyPath(&f.tempDir);
    FDestroyPath(&f.extra);
    ASSERT_EQ(InitSpecialDirs(), kMgErrNone);
}

} // namespace qxtest
