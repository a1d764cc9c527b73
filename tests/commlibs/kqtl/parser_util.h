// What the parser tests share: a protocol client that keeps a copy of every
// value delivered and every status reported, streams over memory, and the
// flattened bytes of a value.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tlparsers.h"
#include "tests/commlibs/kqcom/flexio_util.h"

namespace kqtest {

struct Report {
    int32 state;
    KQResult hr;
    std::string text;
    int32 raw;
};

// Records what a parser or protocol tells its client; owns a copy of each
// value.
class RecordingClient final : public ITesslineProtocolClient {
public:
    ~RecordingClient() {
        for (CZPFlex* v : mValues)
            v->Release();
    }
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult OnNewData(CZPFlex* value) override {
        CZPFlex* copy = new CZPFlex();
        copy->CopyFrom(value);
        mValues.push_back(copy);
        return kS_OK;
    }
    KQResult ProtocolSetStatus(int32 state, KQResult hr, IKQStr* text, int32 raw) override {
        mReports.push_back({state, hr, CKQStr(text).Str(), raw});
        return kS_OK;
    }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kE_FAIL; }
    KQResult SetContentType(IKQStr*) override { return kS_OK; }
    KQResult ParseStream(ISequentialStream*, int32, int32) override { return kE_NOTIMPL; }
    KQResult WriteStream(ISequentialStream*, CZPFlex*) override { return kE_NOTIMPL; }
    int32 GetState() override { return 0; }

    std::vector<CZPFlex*> mValues;
    std::vector<Report> mReports;
};

// The flattened bytes of a value (its Save).
inline Bytes Flat(CZPFlex* v) {
    MemoryStream out({});
    EXPECT_EQ(v->Save(&out), kS_OK);
    return out.Contents();
}

// A parser of class index, initialised with client.
inline ITesslineParser* MakeParser(uInt32 index, ITesslineProtocolClient* client) {
    void* p = nullptr;
    EXPECT_EQ(KQComCreateInstance(index, kIIDTesslineParser, &p), kS_OK);
    auto* parser = static_cast<ITesslineParser*>(p);
    if (parser) parser->Init(client, 0, kKQTLModeRead);
    return parser;
}

inline Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

} // namespace kqtest
