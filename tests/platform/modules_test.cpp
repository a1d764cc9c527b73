/*
 * Checks how the program and registered modules are found by name, and how a handle is turned back
 * into a path. Registration ties a handle to one or more names. GetModuleHandleA goes from name to
 * handle and GetModuleFileNameA from handle to path, and both are asked again after the module is
 * unregistered.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/sysinfo.h"
#include "platform/threads.h"

namespace {

TEST(GetModuleFileNameA, NamesTheProgram) {
    char buf[300];
    pl::DWORD n = pl::GetModuleFileNameA(nullptr, buf, sizeof buf);
    EXPECT_EQ(n, std::strlen(pl::kProgramPath));
    EXPECT_STREQ(buf, "c:\\kq-rt\\system\\qxengine.exe");
    EXPECT_EQ(pl::GetModuleFileNameA(pl::ProgramModule(), buf, sizeof buf), n);
}

TEST(GetModuleFileNameA, TruncatesWithTerminator) {
    char buf[8];
    // Filled with non-zero bytes, so the NUL found below must have been written by the call.
    std::memset(buf, 'x', sizeof buf);
    // A cut name answers the buffer size, 8, not the 7 characters stored.
    EXPECT_EQ(pl::GetModuleFileNameA(nullptr, buf, sizeof buf), 8u);
    EXPECT_EQ(pl::GetLastError(), 122u); // ERROR_INSUFFICIENT_BUFFER
    EXPECT_STREQ(buf, "c:\\kq-r");       // size - 1 characters and the NUL
    EXPECT_EQ(pl::GetModuleFileNameA(nullptr, buf, 0), 0u);
}

TEST(GetModuleHandleA, ProgramByNullOrItsName) {
    ASSERT_NE(pl::ProgramModule(), nullptr);
    EXPECT_EQ(pl::GetModuleHandleA(nullptr), pl::ProgramModule());
    EXPECT_EQ(pl::GetModuleHandleA("QXENGINE.EXE"), pl::ProgramModule());
    EXPECT_EQ(pl::GetModuleHandleA("c:\\kq-rt\\system\\qxengine.exe"), pl::ProgramModule());
    EXPECT_EQ(pl::GetModuleHandleA("nosuch.dll"), nullptr);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_MOD_NOT_FOUND);
}

TEST(RegisterModule, NamesAndAliasesUntilUnregistered) {
    // A made-up value that the test uses only as a key; it points to no module.
    auto* mod = reinterpret_cast<pl::HMODULE>(0x5000);
    ASSERT_TRUE(pl::RegisterModule("c:\\kq-rt\\system\\kqmcdrv.dll", mod));
    ASSERT_TRUE(pl::RegisterModule("KQMC.DLL", mod));
    ASSERT_TRUE(pl::RegisterModule("KERNEL32.dll", pl::ProgramModule()));
    EXPECT_EQ(pl::GetModuleHandleA("kqmcdrv"), mod); // ".dll" assumed
    EXPECT_EQ(pl::GetModuleHandleA("Kqmc.dll"), mod);
    EXPECT_EQ(pl::GetModuleHandleA("kernel32"), pl::ProgramModule());
    char buf[300];
    EXPECT_GT(pl::GetModuleFileNameA(mod, buf, sizeof buf), 0u);
    // The first name registered for mod gives its path; the later alias KQMC.DLL does not replace
    // it.
    EXPECT_STREQ(buf, "c:\\kq-rt\\system\\kqmcdrv.dll");
    // The program's file name is never an alias.
    EXPECT_GT(pl::GetModuleFileNameA(pl::ProgramModule(), buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, pl::kProgramPath);

    // The name is taken whatever its case: KQMC.DLL already belongs to mod, so another handle
    // cannot have it.
    EXPECT_FALSE(pl::RegisterModule("kqmc.dll", reinterpret_cast<pl::HMODULE>(0x6000)));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_ALREADY_EXISTS);
    // The directory does not matter here, the file name alone clashes.
    EXPECT_FALSE(pl::RegisterModule("d:\\other\\QXENGINE.EXE", mod)); // the program's name stays its own
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(pl::GetModuleHandleA("qxengine.exe"), pl::ProgramModule());
    EXPECT_FALSE(pl::RegisterModule("", mod));
    EXPECT_FALSE(pl::RegisterModule(std::string(300, 'a').c_str(), mod));
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_INVALID_PARAMETER);

    // One call drops the path and the alias together.
    EXPECT_TRUE(pl::UnregisterModule(mod));
    EXPECT_EQ(pl::GetModuleHandleA("kqmc.dll"), nullptr);
    EXPECT_EQ(pl::GetModuleFileNameA(mod, buf, sizeof buf), 0u);
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(pl::UnregisterModule(mod));
    EXPECT_FALSE(pl::UnregisterModule(pl::ProgramModule()));
}

} // namespace
