// The fake IVI libraries (tests/support/fakes/ivi.cpp), loaded through the
// engine's loader as the IVI support will load them: a driver in its three
// variants (error query, error information with messages, no
// specific-driver entry), setting and reading each attribute type and
// describing a failure; and the engine library "ivi.dll" with its generic
// entries.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/target_root.h"

namespace {

using U32 = uInt32;
// Copies a fake driver or engine library into a temporary target root, loads it by its bare file
// name and calls its entries as typed function pointers. IviFake holds the one library handle:
// Load fills it, Entry resolves names against it and TearDown gives it back, so Load must come
// before any Entry call. One parameterised test runs the same steps on three builds of the driver
// and branches only where their error and specific-driver entries differ. A second test drives the
// engine library, where one set entry and one get entry carry several value types and the
// attribute ID decides which.
constexpr int32 kErrAttr = int32(0xBFFA0012);

class IviFake : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        // Load copies into this directory, and copy_file does not create missing parents.
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        ASSERT_EQ(MemInit(), kMgErrNone);
        ExtCodeInit();
    }
    void TearDown() override {
        // mLib is still null when a test stopped before its library was loaded. Unloading comes
        // before the count, which must be back at 0 after the single load.
        if (mLib) UnloadExternalLib(mLib);
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // Call it once per test: mLib keeps a single handle, and copy_file throws when the target file
    // already exists.
    void Load(const char* fake, const char* name) {
        std::filesystem::copy_file(fake, mRoot.Host(std::string("C/kq-rt/system/") + name));
        ASSERT_EQ(LoadExternalLib(name, &mLib, nullptr), kMgErrNone);
        // The pointer is called unchecked, so each fake library has to export this entry.
        Entry<void (*)()>("QxIviFake_Reset")();
    }
    // Gives null for a name the library does not export, which the tests also use to prove that an
    // entry is absent. The cast checks nothing, so Fn must spell out the exact parameters and
    // calling convention.
    template <typename Fn> Fn Entry(const char* name) {
        void* p = nullptr;
        return LoadExternalFunc(name, mLib, &p) == kMgErrNone ? reinterpret_cast<Fn>(p) : nullptr;
    }

    qxtest::TempTargetRoot mRoot;
    pl::HMODULE mLib = nullptr;
};

struct DriverCase {
    const char* name;
    const char* fake;
    bool errorQuery; // "_GetError"; otherwise "_GetErrorInfo" and "_error_message"
    bool specific;   // "_GetSpecificDriverCHandle"
};

class IviDriverVariants : public IviFake, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(IviDriverVariants, SetGetAndDescribeAFailure) {
    const DriverCase& c = GetParam();
    // Each variant is copied under the same file name, so the "qxscope_" entry names below hold
    // for all three.
    Load(c.fake, "qxscope.dll");
    const U32 vi = 7;
    auto setI = Entry<int32(QX_STDCALL*)(U32, const char*, int32, int32)>("qxscope_SetAttributeViInt32");
    auto getI = Entry<int32(QX_STDCALL*)(U32, const char*, int32, int32*)>("qxscope_GetAttributeViInt32");
    auto setD = Entry<int32(QX_STDCALL*)(U32, const char*, int32, double)>("qxscope_SetAttributeViReal64");
    auto getD = Entry<int32(QX_STDCALL*)(U32, const char*, int32, double*)>("qxscope_GetAttributeViReal64");
    auto setS = Entry<int32(QX_STDCALL*)(U32, const char*, int32, const char*)>("qxscope_SetAttributeViString");
    auto getS = Entry<int32(QX_STDCALL*)(U32, const char*, int32, int32, char*)>("qxscope_GetAttributeViString");
    auto setB = Entry<int32(QX_STDCALL*)(U32, const char*, int32, uInt16)>("qxscope_SetAttributeViBoolean");
    auto getB = Entry<int32(QX_STDCALL*)(U32, const char*, int32, uInt16*)>("qxscope_GetAttributeViBoolean");
    // Checked together before the first call, since a missing entry would otherwise be called
    // through null.
    ASSERT_TRUE(setI && getI && setD && getD && setS && getS && setB && getB);
    EXPECT_EQ(Entry<void*>("qxscope_GetError") != nullptr, c.errorQuery);
    EXPECT_EQ(Entry<void*>("qxscope_GetErrorInfo") != nullptr, !c.errorQuery);
    EXPECT_EQ(Entry<void*>("qxscope_error_message") != nullptr, !c.errorQuery);
    EXPECT_EQ(Entry<void*>("qxscope_GetSpecificDriverCHandle") != nullptr, c.specific);

    int32 i = 0;
    double d = 0;
    uInt16 b = 0;
    EXPECT_EQ(setI(vi, "CH1", 1250001, 42), 0);
    EXPECT_EQ(setD(vi, "CH1", 1250002, 0.125), 0);
    EXPECT_EQ(setS(vi, "", 1050305, "QX scope"), 0);
    EXPECT_EQ(setB(vi, "CH2", 1250003, 1), 0);
    EXPECT_EQ(getI(vi, "CH1", 1250001, &i), 0);
    EXPECT_EQ(getD(vi, "CH1", 1250002, &d), 0);
    EXPECT_EQ(getB(vi, "CH2", 1250003, &b), 0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(d, 0.125);
    EXPECT_EQ(b, 1);
    // i still holds 42 from the read of CH1, so the 0 below must have been written by this call.
    EXPECT_EQ(getI(vi, "CH2", 1250001, &i), 0); // another channel: unset
    EXPECT_EQ(i, 0);
    // Strings: the size first (NUL included), then the text.
    EXPECT_EQ(getS(vi, "", 1050305, 0, nullptr), 9);
    char text[16] = {};
    // "QX scope" is 8 characters, so the size query gave 9 with the NUL. A positive result there
    // is a size; with a large enough buffer the result is 0.
    EXPECT_EQ(getS(vi, "", 1050305, 9, text), 0);
    EXPECT_STREQ(text, "QX scope");
    // No set came before this one: the driver itself answers this attribute with its prefix.
    EXPECT_EQ(getS(vi, "", 1050302, 16, text), 0);
    EXPECT_STREQ(text, "qxscope");

    // Attribute 0 is refused, and this failure is what both branches below read back. kErrAttr has
    // its top bit set, so as an int32 it is negative.
    EXPECT_EQ(setI(vi, "", 0, 1), kErrAttr);
    char message[1024] = {};
    if (c.errorQuery) {
        int32 code = 0;
        EXPECT_EQ(Entry<int32(QX_STDCALL*)(U32, int32*, int32, char*)>("qxscope_GetError")(vi, &code, 1024, message),
                  0);
        EXPECT_EQ(code, kErrAttr);
    } else {
        // secondary starts at -1 so that the 0 expected below can only come from the call.
        int32 primary = 0, secondary = -1;
        char elaboration[1024] = {};
        EXPECT_EQ(Entry<int32(QX_STDCALL*)(U32, int32*, int32*, char*)>("qxscope_GetErrorInfo")(
                      vi, &primary, &secondary, elaboration),
                  0);
        EXPECT_EQ(primary, kErrAttr);
        EXPECT_EQ(secondary, 0);
        EXPECT_NE(std::string(elaboration).find("not supported"), std::string::npos);
        // This variant needs two steps: the code from the error information is passed on to get
        // the message text.
        EXPECT_EQ(Entry<int32(QX_STDCALL*)(U32, int32, char*)>("qxscope_error_message")(vi, primary, message), 0);
    }
    EXPECT_NE(std::string(message).find("Attribute ID not supported"), std::string::npos) << message;
    if (c.specific) {
        U32 handle = 0;
        EXPECT_EQ(Entry<int32(QX_STDCALL*)(U32, U32*)>("qxscope_GetSpecificDriverCHandle")(vi, &handle), 0);
        // For session 7 the expected handle is 1007, so a handle that merely repeats vi fails.
        EXPECT_EQ(handle, vi + 1000);
    }
}

const DriverCase kDriverCases[] = {
    {"ErrorQuery", QX_FAKE_IVIDRV, true, true},
    {"ErrorInfo", QX_FAKE_IVIDRV_ERRINFO, false, true},
    {"NoSpecificDriver", QX_FAKE_IVIDRV_NOSPECIFIC, true, false},
};
// The case name becomes the end of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Driver, IviDriverVariants, ::testing::ValuesIn(kDriverCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IviFake, EngineLibrarySetGetThroughItsGenericEntries) {
    Load(QX_FAKE_IVIENGINE, "ivi.dll");
    // Variadic, hence without QX_STDCALL. The compiler cannot check the value argument, so its
    // type has to suit the attribute ID: an int32 for 500, a double for 1001, a string for 2001.
    auto set = Entry<int32 (*)(U32, const char*, int32, int32, ...)>("QxIviSetAttribute");
    auto get = Entry<int32(QX_STDCALL*)(U32, const char*, int32, int32, void*)>("QxIviGetAttribute");
    auto getS = Entry<int32(QX_STDCALL*)(U32, const char*, int32, int32, int32, char*)>("Ivi_GetAttributeViString");
    auto clear = Entry<int32(QX_STDCALL*)(U32)>("Ivi_ClearErrorInfo");
    ASSERT_TRUE(set && get && getS && clear);
    const U32 vi = 3;
    EXPECT_EQ(set(vi, "", 500, 1, int32(-9)), 0);
    EXPECT_EQ(set(vi, "", 1001, 1, 2.5), 0);
    EXPECT_EQ(set(vi, "", 2001, 1, "trace"), 0);
    EXPECT_EQ(set(vi, "", 3001, 1, int32(1)), 0);
    int32 i = 0;
    double d = 0;
    uInt16 b = 0;
    EXPECT_EQ(get(vi, "", 500, 1, &i), 0);
    EXPECT_EQ(get(vi, "", 1001, 1, &d), 0);
    // The get entry writes through a void pointer, so the variable must have the attribute's
    // width. The boolean went in as an int32 but comes back as a uInt16.
    EXPECT_EQ(get(vi, "", 3001, 1, &b), 0);
    EXPECT_EQ(i, -9);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(b, 1);
    char text[8] = {};
    EXPECT_EQ(getS(vi, "", 2001, 1, 0, nullptr), 6);
    EXPECT_EQ(getS(vi, "", 2001, 1, 6, text), 0);
    EXPECT_STREQ(text, "trace");
    // The refused read also leaves its code as the library's last error, which stays until the
    // clear call below sets it to 0.
    EXPECT_EQ(get(vi, "", -1, 1, &i), kErrAttr);
    EXPECT_EQ(Entry<int32 (*)(const char*)>("QxIviFake_Get")("lastError"), kErrAttr);
    EXPECT_EQ(clear(vi), 0);
    EXPECT_EQ(Entry<int32 (*)(const char*)>("QxIviFake_Get")("lastError"), 0);
}

} // namespace
