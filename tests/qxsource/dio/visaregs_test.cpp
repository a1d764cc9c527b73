// The VISA register primitives against the fake's register window on
// "PXI0::3::INSTR": single and block transfers, mapped windows with direct
// and library peeks and pokes and their bounds, lock keys, and the thin
// routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxapi/paths.h"
#include "tests/qxsource/dio/visa_fixture.h"

namespace {

using namespace omtest;
using namespace visatest;

class VisaRegs : public VisaPrims {
protected:
    void SetUp() override {
        VisaPrims::SetUp();
        mPxi = Obj("PXI0::3::INSTR");
    }
    void TearDown() override {
        if (mArr) DSDisposeHandle(mArr);
        VisaDisposeString(&mKey);
        VisaDisposeString(&mKey2);
        VisaPrims::TearDown();
    }
    static void VisaDisposeString(LStrHandle* h) {
        if (*h) DSDisposeHandle(reinterpret_cast<UHandle>(*h));
        *h = nullptr;
    }
    const uInt8* Window() { return Call<const uInt8* (*)()>(mVisa, "QxVisaFake_Window")(); }
    UHandle Bytes8(const std::vector<uInt8>& b) {
        UHandle h = DSNewHandle(int32(4 + b.size()));
        *reinterpret_cast<int32*>(*h) = int32(b.size());
        std::memcpy(*h + 4, b.data(), b.size());
        return h;
    }
    RefObj* mPxi = nullptr;
    UHandle mArr = nullptr;
    LStrHandle mKey = nullptr, mKey2 = nullptr;
};

// Single transfers at the type's width; another type code does nothing;
// a failed read leaves the output alone.
TEST_F(VisaRegs, SingleTransfersGoByTypeCode) {
    const uInt32 v32 = 0xA1B2C3D4;
    ASSERT_EQ(VisaOut(&mPxi, 1, 16, &v32, kTDU32, AsTD(mTD)), 0);
    EXPECT_EQ(std::memcmp(Window() + 16, &v32, 4), 0);
    struct Case {
        int32 type;
        uInt32 expect;
        int32 width;
    } cases[] = {{kTDU8, 0xD4, 1}, {kTDU16, 0xC3D4, 2}, {kTDU32, 0xA1B2C3D4, 4}};
    for (const Case& c : cases) {
        uInt8 out[8];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(VisaIn(&mPxi, 1, 16, out, c.type, AsTD(mTD)), 0);
        uInt32 v = 0;
        std::memcpy(&v, out, size_t(c.width));
        EXPECT_EQ(v, c.expect);
        EXPECT_EQ(out[c.width], 0xEE) << "written past the width";
    }
    double d = 1.5;
    EXPECT_EQ(VisaIn(&mPxi, 1, 16, &d, kTDDBL, AsTD(mTD)), 0);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(VisaOut(&mPxi, 1, 0, &d, kTDDBL, AsTD(mTD)), 0);
    EXPECT_EQ(Window()[0], 0);
    uInt16 w = 0x5555;
    EXPECT_EQ(VisaIn(&mPxi, 2, 0, &w, kTDU16, AsTD(mTD)), int32(0xBFFF004E)); // the library's space error
    EXPECT_EQ(w, 0x5555);
    EXPECT_EQ(VisaOut(&mPxi, 1, 20, nullptr, kTDU8, AsTD(mTD)), 0); // absent value: 0
}

// Block transfers: arrays sized to the count, emptied on failure; a count
// the array does not hold is refused rather than read past the array.
TEST_F(VisaRegs, BlockTransfersMoveArrays) {
    mArr = Bytes8({1, 2, 3, 4});
    ASSERT_EQ(VisaMoveOut(&mPxi, 1, 32, &mArr, kTDU8, AsTD(mTD)), 0);
    EXPECT_EQ(std::memcmp(Window() + 32, "\x01\x02\x03\x04", 4), 0);
    UHandle in = nullptr;
    ASSERT_EQ(VisaMoveIn(&mPxi, 1, 32, 2, &in, kTDU16, AsTD(mTD)), 0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(*reinterpret_cast<int32*>(*in), 2);
    const uInt16* w = reinterpret_cast<const uInt16*>(*in + 4);
    EXPECT_EQ(w[0], 0x0201);
    EXPECT_EQ(w[1], 0x0403);
    EXPECT_EQ(VisaMoveIn(&mPxi, 1, 250, 10, &in, kTDU8, AsTD(mTD)), kVisaErrWindowOffset);
    EXPECT_EQ(*reinterpret_cast<int32*>(*in), 0);
    EXPECT_EQ(VisaMoveIn(&mPxi, 1, 0, 4, &in, kTDDBL, AsTD(mTD)), 1);
    EXPECT_EQ(VisaMoveIn(&mPxi, 1, 0, 4, nullptr, kTDU32, AsTD(mTD)), 0); // into a temporary
    DSDisposeHandle(in);
    EXPECT_EQ(VisaMoveOut(&mPxi, 1, 0, &mArr, kTDDBL, AsTD(mTD)), 1);
    EXPECT_EQ(VisaMoveOut(&mPxi, 1, 0, nullptr, kTDU8, AsTD(mTD)), 2);
    *reinterpret_cast<int32*>(*mArr) = 1000; // more than the handle holds
    EXPECT_EQ(VisaMoveOut(&mPxi, 1, 0, &mArr, kTDU8, AsTD(mTD)), 1);
    EXPECT_EQ(Window()[0], 0);
    // A move within the device and its memory.
    ASSERT_EQ(VisaMove(&mPxi, 1, 32, 1, 1, 64, 1, 4, AsTD(mTD)), 0);
    EXPECT_EQ(std::memcmp(Window() + 64, "\x01\x02\x03\x04", 4), 0);
    uInt32 off = 99;
    EXPECT_EQ(VisaMemAlloc(&mPxi, 16, &off, AsTD(mTD)), 0);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(VisaMemFree(&mPxi, off, AsTD(mTD)), 0);
}

// A window that may be dereferenced is published on the refnum object and
// accessed directly within its bounds; offsets near the top of the address
// range do not wrap into the window.
TEST_F(VisaRegs, DirectWindowsAreBoundedWithoutWrapAround) {
    uInt32 v = 0;
    EXPECT_EQ(VisaPeek(&mPxi, 0, &v, kTDU32), kVisaErrInvObject); // no record yet
    ASSERT_EQ(VisaMapAddress(&mPxi, 1, 0, 256, 0, nullptr, AsTD(mTD)), 0);
    EXPECT_EQ(VisaMapAddress(&mPxi, 1, 0, 256, 0, nullptr, AsTD(mTD)), kVisaErrWindowMapped);
    EXPECT_EQ(mPxi->window, Window());
    EXPECT_EQ(mPxi->windowSize, 256);
    EXPECT_EQ(Rec(mPxi)->flags & (kVisaFlagDirect | kVisaFlagMapped), kVisaFlagDirect | kVisaFlagMapped);
    const uInt32 x = 0x11223344;
    ASSERT_EQ(VisaPoke(&mPxi, 252, &x, kTDU32), 0);
    EXPECT_EQ(std::memcmp(Window() + 252, &x, 4), 0);
    ASSERT_EQ(VisaPeek(&mPxi, 252, &v, kTDU32), 0);
    EXPECT_EQ(v, x);
    struct Case {
        uInt32 offset;
        int32 type;
    } outside[] = {{253, kTDU32}, {255, kTDU16}, {256, kTDU8}, {0xFFFFFFFEu, kTDU32}, {0xFFFFFFFFu, kTDU16}};
    const std::vector<uInt8> before(Window(), Window() + 256);
    for (const Case& c : outside) {
        const uInt32 y = 0xFFFFFFFF;
        EXPECT_EQ(VisaPoke(&mPxi, c.offset, &y, c.type), kVisaErrWindowOffset) << c.offset;
        uInt32 got = 7;
        EXPECT_EQ(VisaPeek(&mPxi, c.offset, &got, c.type), kVisaErrWindowOffset) << c.offset;
        EXPECT_EQ(got, 7u);
    }
    EXPECT_EQ(std::vector<uInt8>(Window(), Window() + 256), before);
    EXPECT_EQ(VisaPeek(&mPxi, 0, &v, kTDDBL), 1);
    ASSERT_EQ(VisaUnmapAddress(&mPxi), 0);
    EXPECT_EQ(mPxi->window, nullptr);
    EXPECT_EQ(mPxi->windowSize, 0);
    EXPECT_EQ(VisaUnmapAddress(&mPxi), kVisaErrWindowNotMapped);
    EXPECT_EQ(VisaPeek(&mPxi, 0, &v, kTDU32), kVisaErrWindowNotMapped);
    EXPECT_EQ(VisaPoke(&mPxi, 0, &x, kTDU32), kVisaErrWindowNotMapped);
}

// A window that may not be dereferenced goes through the library's peeks
// and pokes; the window-access attribute of 2 reads as a false Boolean.
TEST_F(VisaRegs, LibraryWindowsAndABooleanOfTwo) {
    Switch("noDirect", 1);
    ASSERT_EQ(VisaMapAddress(&mPxi, 1, 0, 128, 0, nullptr, AsTD(mTD)), 0);
    EXPECT_EQ(mPxi->window, nullptr);
    EXPECT_EQ(Rec(mPxi)->flags & (kVisaFlagDirect | kVisaFlagMapped), kVisaFlagMapped);
    uInt8 b = 0xEE;
    ASSERT_EQ(VisaGetAttribute(&mPxi, 0x3FFF00C3, &b, kTDBoolean, AsTD(mTD)), 0);
    EXPECT_EQ(b, 0); // the attribute is 2
    uInt16 u = 0;
    ASSERT_EQ(VisaGetAttribute(&mPxi, 0x3FFF00C3, &u, kTDU16, AsTD(mTD)), 0);
    EXPECT_EQ(u, 2);
    const uInt16 x = 0xBEEF;
    ASSERT_EQ(VisaPoke(&mPxi, 6, &x, kTDU16), 0);
    EXPECT_EQ(std::memcmp(Window() + 6, &x, 2), 0);
    uInt32 v = 0;
    ASSERT_EQ(VisaPeek(&mPxi, 6, &v, kTDU16), 0);
    EXPECT_EQ(v, 0xBEEFu);
    // Outside the window: no access.
    EXPECT_EQ(VisaPoke(&mPxi, 127, &x, kTDU16), 0);
    EXPECT_EQ(VisaPoke(&mPxi, 0xFFFFFFFFu, &x, kTDU16), 0);
    EXPECT_EQ(Window()[127], 0);
    ASSERT_EQ(VisaUnmapAddress(&mPxi), 0);
}

// Shared locks hand out the access key; a refused lock, or a key longer
// than the library may give, leaves no key.
TEST_F(VisaRegs, LockKeys) {
    RefObj* dup = nullptr;
    ASSERT_EQ(VisaClear(&mObj, AsTD(mTD)), 0);
    ASSERT_EQ(VisaOpenSession(mObj, 4, 0, AsTD(mTD), &dup, 1), 0);
    ASSERT_NE(dup, mObj);
    LStrHandle asked = Str("bench7");
    ASSERT_EQ(VisaLock(&mObj, 0, 2, asked, &mKey, AsTD(mTD)), 0);
    EXPECT_EQ(Text(mKey), "bench7");
    ASSERT_EQ(VisaLock(&dup, 0, 2, asked, &mKey2, AsTD(mTD)), 0);
    EXPECT_EQ(Text(mKey2), "bench7");
    LStrHandle other = Str("other");
    EXPECT_EQ(VisaLock(&dup, 0, 2, other, &mKey2, AsTD(mTD)), int32(0xBFFF000F));
    EXPECT_EQ(mKey2, nullptr);
    EXPECT_EQ(VisaUnlock(&dup, AsTD(mTD)), 0);
    EXPECT_EQ(VisaUnlock(&mObj, AsTD(mTD)), 0);
    // No key asked: the library makes one up.
    ASSERT_EQ(VisaLock(&mObj, 0, 2, nullptr, &mKey, AsTD(mTD)), 0);
    EXPECT_EQ(Text(mKey).rfind("QxKey", 0), 0u) << Text(mKey);
    EXPECT_EQ(VisaUnlock(&mObj, AsTD(mTD)), 0);
    // Exclusive: no keys either way; the other session is refused.
    ASSERT_EQ(VisaLock(&mObj, 0, 1, asked, &mKey, AsTD(mTD)), 0);
    EXPECT_EQ(Text(mKey).rfind("QxKey", 0), 0u) << "left alone";
    EXPECT_EQ(VisaLock(&dup, 0, 1, nullptr, &mKey2, AsTD(mTD)), int32(0xBFFF000F));
    EXPECT_EQ(VisaUnlock(&mObj, AsTD(mTD)), 0);
    Switch("longStrings", 1000);
    EXPECT_EQ(VisaLock(&mObj, 0, 2, asked, &mKey, AsTD(mTD)), kVisaErrIO);
    EXPECT_EQ(mKey, nullptr);
    DSDisposeHandle(reinterpret_cast<UHandle>(asked));
    DSDisposeHandle(reinterpret_cast<UHandle>(other));
}

// The thin routines pass their arguments on and the library's status back.
TEST_F(VisaRegs, ThinRoutinesCallTheLibrary) {
    RefObj* usb = Obj("USB0::0x1234::0x5678::QX01::RAW");
    RefObj* none = nullptr;
    uInt16 stb = 0xFFFF;
    uInt32 resp = 9, n = 9;
    EXPECT_EQ(VisaSetAttribute(&none, 0x3FFF001A, 5000, AsTD(mTD)), 1);
    ASSERT_EQ(VisaSetAttribute(&mObj, 0x3FFF001A, 5000, AsTD(mTD)), 0);
    uInt32 timeout = 0;
    ASSERT_EQ(VisaGetAttribute(&mObj, 0x3FFF001A, &timeout, kTDU32, AsTD(mTD)), 0);
    EXPECT_EQ(timeout, 5000u);
    EXPECT_EQ(VisaAssertTrigger(&mObj, 0, AsTD(mTD)), 0);
    EXPECT_EQ(VisaAssertTrigger(&mPxi, 0, AsTD(mTD)), int32(0xBFFF0067));
    EXPECT_EQ(VisaReadSTB(&mObj, &stb, AsTD(mTD)), 0);
    EXPECT_NE(stb, 0xFFFF);
    stb = 0xFFFF;
    EXPECT_EQ(VisaReadSTB(&mPxi, &stb, AsTD(mTD)), int32(0xBFFF0067));
    EXPECT_EQ(stb, 0xFFFF); // written on success only
    EXPECT_EQ(VisaClear(&mObj, AsTD(mTD)), 0);
    EXPECT_EQ(VisaGpibControlREN(&mObj, 1, AsTD(mTD)), 0);
    EXPECT_EQ(VisaGpibControlATN(&mObj, 1, AsTD(mTD)), 0);
    EXPECT_EQ(VisaGpibSendIFC(&mObj, AsTD(mTD)), 0);
    EXPECT_EQ(VisaGpibPassControl(&mObj, 1, 0, AsTD(mTD)), 0);
    EXPECT_EQ(VisaVxiCommandQuery(&mObj, 1, 2, &resp, AsTD(mTD)), 0);
    EXPECT_EQ(resp, 0u);
    EXPECT_EQ(VisaAssertIntrSignal(&mObj, 1, 3, AsTD(mTD)), 0);
    EXPECT_EQ(VisaAssertUtilSignal(&mObj, 1, AsTD(mTD)), 0);
    EXPECT_EQ(VisaMapTrigger(&mObj, 1, 2, 0, AsTD(mTD)), 0);
    EXPECT_EQ(VisaUnmapTrigger(&mObj, 1, 2, AsTD(mTD)), 0);
    LStrHandle cmd = Str("?_@%");
    EXPECT_EQ(VisaGpibCommand(&mObj, cmd, &n, AsTD(mTD)), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(VisaGpibCommand(&mObj, nullptr, &n, AsTD(mTD)), 2);
    Switch("countExtra", 10);
    EXPECT_EQ(VisaGpibCommand(&mObj, cmd, &n, AsTD(mTD)), kVisaErrIO);
    EXPECT_EQ(n, 4u);
    Switch("countExtra", 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(cmd));
    EXPECT_EQ(VisaReadToFile(&mObj, nullptr, 10, &n, AsTD(mTD)), 2);
    // USB control in: the array is cut to what came back; a count above the
    // length asked is cut, with an error.
    LStrHandle data = Str("abcd");
    ASSERT_EQ(VisaUsbControlOut(&usb, 0x40, 1, 0, 0, data, AsTD(mTD)), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(data));
    ASSERT_EQ(VisaUsbControlIn(&usb, int16(0xC0), 1, 0, 0, 10, &mArr, AsTD(mTD)), 0);
    ASSERT_EQ(*reinterpret_cast<int32*>(*mArr), 4);
    EXPECT_EQ(std::memcmp(*mArr + 4, "abcd", 4), 0);
    EXPECT_EQ(VisaUsbControlIn(&usb, int16(0xC0), 1, 0, 0, 0, nullptr, AsTD(mTD)), 0);
    Switch("countExtra", 100);
    EXPECT_EQ(VisaUsbControlIn(&usb, int16(0xC0), 1, 0, 0, 3, &mArr, AsTD(mTD)), kVisaErrIO);
    EXPECT_EQ(*reinterpret_cast<int32*>(*mArr), 3);
}

} // namespace
