// The fixed part of a publishing connection's user in the tests and
// benchmarks: it answers no interface, its counts do nothing (its owner
// keeps it alive past the connection) and it has no user session. A user
// derives from it and writes only what it does with data and status, and
// whichever of these four it answers otherwise.
//
//     class Counter final : public qxtest::TesslineUser {
//     public:
//         KQResult OnDataUpdated(int32, CZPFlex*) override { ++mValues; return kS_OK; }
//         KQResult OnStatusChanged(int32, int32, KQResult, IKQStr*) override { return kS_OK; }
//         int mValues = 0;
//     };
#pragma once

#include "commlibs/kqcom/kqtl/kqtl.h"

namespace qxtest {

class TesslineUser : public ITesslineCallback {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kE_FAIL; }

protected:
    ~TesslineUser() = default;
};

} // namespace qxtest
