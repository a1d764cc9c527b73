// The publishing client's edge protocols against plain C++ in the same run:
//   - the TLTP browser building its result for a list of 10,000 items (names
//     in no order, a type and an access right each), against std::stable_sort
//     of the same names into a std::map of the same attributes;
//   - 10,000 demo-feed deliveries through a real connection and the engine's
//     socket ticking at every dispatch step, against the connection's
//     OnNewData called with a value built beforehand.
// "ratio" is our time over the baseline's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_util.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "qxapi/occur.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "tests/support/occur_settings.h"
#include "tests/support/tessline_user.h"

namespace {

// The first benchmark builds one server list, hands it to the browser's callback in each iteration
// and counts the results that reach the client. The second opens a connection and runs pending
// occurrences on this thread until enough values have reached the user object, then calls the same
// connection's protocol interface directly as the baseline. Both check their counts after the
// loop, so a run that skipped work ends as an error, not as a good ratio. Objects are released
// before the layers they came from are shut down.
constexpr int32 kItems = 10000;
constexpr int kDeliveries = 10000;

// Item names in a scrambled order.
std::vector<std::string> ItemNames() {
    std::vector<std::string> names;
    uInt32 x = 12345;
    for (int32 i = 0; i < kItems; ++i) {
        // The unsigned product wraps modulo 2^32, and the fixed seed gives the same names in every
        // run. The first x is 3554416254, which makes "Rack52/Item84438".
        x = x * 1103515245u + 12345u;
        names.push_back("Rack" + std::to_string(x % 97) + "/Item" + std::to_string((x >> 8) % 100000));
    }
    return names;
}

// Lives on the benchmark's stack, so AddRef and Release return a constant and never delete it. It
// must outlive the browser's use of it.
class BrowseCounter final : public IAsyncBrowserClient {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult OnBrowseFailed() override { return kS_OK; }
    KQResult OnBrowseStatus(CKQWStr*, int32, KQResult, CKQWStr*) override { return kS_OK; }
    KQResult OnBrowseResult(CKQWStr*, KQResult, IFlexData*) override {
        ++mResults;
        return kS_OK;
    }
    int64 mResults = 0;
};

// The list a server sends: the names with "Types" (an integer sample each)
// and "Permissions".
CZPFlex* ServerList(const std::vector<std::string>& names, std::vector<uChar>* typeBytes) {
    // Borrows the character data of names, which must stay unchanged while these pointers are in
    // use.
    std::vector<const char*> pointers;
    for (const std::string& n : names)
        pointers.push_back(n.c_str());
    CZPFlex* list = new CZPFlex();
    list->SetStringArray(0x0900, 1, &kItems, pointers.data(), 0);
    CZPFlex* sample = new CZPFlex(0);
    CZPFlex* blob = new CZPFlex();
    sample->CopyToBlob(blob);
    // Copies the bytes out before the blob is released; the baseline later stores the same bytes
    // in each item.
    typeBytes->assign(blob->GetBuffer(), blob->GetBuffer() + blob->GetSize());
    blob->Release();
    sample->Release();
    CZPFlex* bytes = new CZPFlex();
    const int32 n = int32(typeBytes->size());
    bytes->SetArray(kFlexU8, 1, &n, n, typeBytes->data(), 0, 0);
    // All 10,000 entries point to the one blob owned by bytes, so bytes may be released only after
    // the array has been set.
    std::vector<IKQBlob*> blobs(size_t(kItems), bytes->Blob());
    CZPFlex* types = new CZPFlex();
    types->SetFlexArray(1, &kItems, blobs.data(), 0);
    std::vector<int32> rights(size_t(kItems), 3);
    CZPFlex* permissions = new CZPFlex();
    permissions->SetArray(kFlexI32, 1, &kItems, kItems * 4, rights.data(), 0, 0);
    CKQStr t("Types"), p("Permissions");
    list->SetAttribute(&t, types);
    list->SetAttribute(&p, permissions);
    types->Release();
    permissions->Release();
    bytes->Release();
    // The caller owns the returned reference and must release it.
    return list;
}

// Owns its strings and type bytes, so the baseline pays for copying them for each item.
struct PlainItem {
    std::string name;
    int32 flags;
    std::string url;
    std::vector<uChar> dataType;
    int32 rights;
};

void BM_BrowseResult(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    KQComInit();
    KQTLInit();
    const std::vector<std::string> names = ItemNames();
    std::vector<uChar> typeBytes;
    CZPFlex* list = ServerList(names, &typeBytes);
    IKqComAsyncBrowser* browser = nullptr;
    KQTLGetTLTPBrowser(&browser);
    BrowseCounter client;
    browser->SetCallback(&client);
    // Taken from the browser so that the list can be fed in directly, with no connection in the
    // measurement.
    ITesslineCallback* callback = KQTLTLTPBrowserCallback(browser);
    double tOurs = 0, tStd = 0;
    size_t built = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { callback->OnDataUpdated(0, list); });
        tStd += qxbench::Seconds([&] {
            std::vector<std::pair<std::string, int32>> pairs;
            pairs.reserve(names.size());
            for (size_t i = 0; i < names.size(); ++i)
                pairs.emplace_back(names[i], int32(i));
            // A stable sort keeps equal names in the order the list gave them.
            std::stable_sort(pairs.begin(), pairs.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::map<std::string, PlainItem> result;
            // Incremented before use, so the keys run from "Elt-1" to "Elt-10000". They are
            // distinct even if names repeat, so each iteration adds exactly 10,000 to built.
            int32 k = 0;
            for (const auto& p : pairs)
                result["Elt-" + std::to_string(++k)] = PlainItem{p.first, 8, "tltp:///" + p.first, typeBytes, 3};
            built += result.size();
        });
    }
    // Five iterations, for example, need five results at the client and 50,000 items in the
    // baseline maps.
    if (client.mResults != int64(state.iterations()) || built != size_t(state.iterations()) * names.size())
        state.SkipWithError("a result is missing");
    state.counters["ratio"] = qxbench::Ratio(tOurs, tStd);
    state.counters["ms_ours"] = tOurs * 1e3 / double(state.iterations());
    state.counters["ms_std"] = tStd * 1e3 / double(state.iterations());
    browser->Release();
    list->Release();
    KQTLUninit();
    KQComUninit();
}
BENCHMARK(BM_BrowseResult)->UseRealTime()->Unit(benchmark::kMillisecond);

class ValueCounter final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex*) override {
        ++mData;
        return kS_OK;
    }
    // Status changes are accepted but not counted, so they cannot pass for deliveries.
    KQResult OnStatusChanged(int32, int32, KQResult, IKQStr*) override { return kS_OK; }
    int64 mData = 0;
};

void BM_DemoDeliveries(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    MemInit();
    ThInit();
    qxtest::InitOccurrencesWithoutSettings();
    QXAsyncSocketInit();
    KQComInit();
    KQTLInit();
    QXHostClassesInstall();
    // The previous tick is kept and put back during teardown, since the setting outlives this
    // benchmark.
    const int32 oldTick = QXAsyncSocketSetDemoTick(0);
    ValueCounter user;
    ITessline* t = nullptr;
    KQTLCreateInstance(&user, 1, &t, 0);
    CKQStr url("demofeed://bench/item");
    void* made = nullptr;
    // A second interface of the same connection, with a reference of its own that is released
    // separately from t.
    t->QueryInterface(kIIDTesslineProtocolClient, &made);
    auto* protocolClient = static_cast<ITesslineProtocolClient*>(made);
    CZPFlex* prebuilt = new CZPFlex(0);
    prebuilt->SetDouble(0.5);
    double tOurs = 0, tBase = 0;
    bool lost = false;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            // mData is never reset, so each iteration counts from where it stands now.
            const int64 start = user.mData;
            t->Open(&url, kKQTLModeRead, 0);
            // Each dispatch step runs the tick that came due; bounded by time.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
            while (user.mData - start < kDeliveries && std::chrono::steady_clock::now() < end)
                OccurRunPendingHere();
            // The publishing lock is held across the disconnect and the final count, until the
            // timed block ends.
            CKQMutexLock hold(KQTLPublishingLock());
            t->Disconnect();
            // Stays set once an iteration has hit the time limit short of its deliveries; later
            // good iterations do not clear it.
            lost = lost || user.mData - start < kDeliveries;
        });
        tBase += qxbench::Seconds([&] {
            for (int i = 0; i < kDeliveries; ++i)
                protocolClient->OnNewData(prebuilt);
        });
    }
    if (lost) state.SkipWithError("deliveries were missing");
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    // Opening and disconnecting are inside the timed block, so their cost is spread over the
    // 10,000 deliveries.
    state.counters["ns_ours"] = tOurs * 1e9 / (double(state.iterations()) * kDeliveries);
    state.counters["ns_base"] = tBase * 1e9 / (double(state.iterations()) * kDeliveries);
    prebuilt->Release();
    protocolClient->Release();
    t->Release();
    QXAsyncSocketSetDemoTick(oldTick);
    KQTLUninit();
    KQComUninit();
    QXHostClassesUninstall();
    QXAsyncSocketUninit();
    EndOccurrences();
}
BENCHMARK(BM_DemoDeliveries)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
