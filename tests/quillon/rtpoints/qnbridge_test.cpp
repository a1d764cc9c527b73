// The publishing bridge's own parts: the session table shared by the
// subscriptions of one user session, the point name and options of a URL,
// the text kind of a point's writes, and the work queue whose notification
// thread runs every callback mode and stops within a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/rtclient.h"
#include "quillon/rtpoints/qnbridge.h"
#include "quillon/rtpoints/qnsessions.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

class Client final : public CQuillonRTClient {
public:
    static Client* Make() { return new Client; }

private:
    Client() = default;
};

// Counts after one more reference and its release: the count the object
// has now.
int32_t Refs(IQuillonRealTime* session) {
    session->AddRef();
    return session->Release();
}

TEST(Sessions, SubscriptionsOfOneUserSessionShareItsSessionUntilTheBridgeStops) {
    QnSessionTable table;
    Client* client = Client::Make();
    char userA = 0, userB = 0;
    void* slotA = &userA;
    void* slotB = &userB;

    IQuillonRealTime* first = nullptr;
    IQuillonRealTime* second = nullptr;
    IQuillonRealTime* other = nullptr;
    ASSERT_EQ(table.FindSession(&slotA, &first, client), 0);
    ASSERT_EQ(table.FindSession(&slotA, &second, client), 0);
    ASSERT_EQ(table.FindSession(&slotB, &other, client), 0);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    EXPECT_EQ(table.Count(), 2u);
    EXPECT_EQ(table.Uses(&userA), 3); // the table's and two subscriptions'
    EXPECT_EQ(Refs(first), 3);        // two slots and the table
    EXPECT_EQ(client->Count(), 3);    // held by both sessions

    // Both subscriptions end (their slots let go): the session stays.
    table.ReleaseSession(&userA);
    table.ReleaseSession(&userA);
    first->Release();
    second->Release();
    EXPECT_EQ(table.Uses(&userA), 1);
    IQuillonRealTime* third = nullptr;
    ASSERT_EQ(table.FindSession(&slotA, &third, client), 0);
    EXPECT_EQ(third, first); // reused

    // The bridge stops: B's entry goes, A's stays while its subscription is
    // open and goes with it.
    table.ReleaseSession(&userB);
    other->Release();
    table.ClearSessions();
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(Refs(third), 1); // only the subscription's slot
    table.ReleaseSession(&userA);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(third->Release(), 0);
    EXPECT_EQ(client->Count(), 1);
    table.ReleaseSession(&userA); // gone: nothing happens

    IQuillonRealTime* none = nullptr;
    EXPECT_EQ(table.FindSession(nullptr, &none, client), kQnEPointer);
    EXPECT_EQ(table.FindSession(&slotA, nullptr, client), kQnEPointer);
    EXPECT_EQ(table.Count(), 0u);
    client->Release();
}

TEST(Sessions, TwoSubscriptionsOfANewUserSessionAtOnceGetOneSession) {
    QnSessionTable table;
    Client* client = Client::Make();
    char user = 0;
    void* slot = &user;
    for (int round = 0; round < 20; ++round) {
        IQuillonRealTime* got[2] = {nullptr, nullptr};
        std::thread a([&] { table.FindSession(&slot, &got[0], client); });
        std::thread b([&] { table.FindSession(&slot, &got[1], client); });
        a.join();
        b.join();
        ASSERT_NE(got[0], nullptr);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_EQ(table.Uses(&user), 3);
        for (IQuillonRealTime* s : got) {
            table.ReleaseSession(&user);
            s->Release();
        }
        table.ClearSessions();
        EXPECT_EQ(table.Count(), 0u);
    }
    EXPECT_EQ(client->Count(), 1);
    client->Release();
}

TEST(BridgeUrl, APointNameAndItsOptionsComeFromTheUrl) {
    struct Row {
        const char* host;
        const char* path;
        std::u16string name;
        float rate, deadband;
        int32_t mode;
        uint32_t report;
        bool flush;
    } rows[] = {
        {"plc7", "/tank/level?updaterate=2", u"\\\\plc7\\tank\\level", 2, 0, 3, 7, false},
        {"plc7", "/tank/level", u"\\\\plc7\\tank\\level", 0, 0, 3, 7, false},
        {"h", "/p/q?updaterate=abc", u"\\\\h\\p\\q", 0, 0, 3, 7, false},
        {"h", "/p/q?UpdateRate=2.9&deadband=12.5", u"\\\\h\\p\\q", 2, 12.5f, 3, 7, false},
        {"h", "/p/q?updaterate=-3&deadband=150", u"\\\\h\\p\\q", -3, 150, 3, 7, false},
        {"h", "/p/q?deadband=-1", u"\\\\h\\p\\q", 0, -1, 3, 7, false},
        {"h", "/p/q?CALLBACK=SUBSCRIBINGTHREAD", u"\\\\h\\p\\q", 0, 0, 2, 7, false},
        {"h", "/p/q?callback=quillonThread&reportChangesIn=valueOnly", u"\\\\h\\p\\q", 0, 0, 1, 1, false},
        {"h", "/p/q?callback=other&reportChangesIn=valueAndQuality", u"\\\\h\\p\\q", 0, 0, 3, 3, false},
        {"h", "/p/q?reportChangesIn=all&blockAndFlushOnWrite=TRUE", u"\\\\h\\p\\q", 0, 0, 3, 7, true},
        {"h", "/p/q?blockAndFlushOnWrite=yes&nosuch=1", u"\\\\h\\p\\q", 0, 0, 3, 7, false},
        // A pair without its value ends the options.
        {"h", "/p/q?updaterate&deadband=5", u"\\\\h\\p\\q", 0, 0, 3, 7, false},
        {"h", "/p/q?deadband=5&=2&updaterate=4", u"\\\\h\\p\\q", 0, 5, 3, 7, false},
        // UTF-8 and bytes that are not UTF-8.
        {"h",
         "/Stra\xC3\x9F"
         "e/\xE2\x82\xAC",
         u"\\\\h\\Stra\u00DFe\\\u20AC", 0, 0, 3, 7, false},
        {"h", "/a\xE9\xC3", u"\\\\h\\a\u00E9\u00C3", 0, 0, 3, 7, false},
    };
    for (const Row& row : rows) {
        std::u16string name;
        QnUrlOptions o;
        QnMgrParseURL(row.host, row.path, &name, &o);
        SCOPED_TRACE(row.path);
        EXPECT_EQ(name, row.name);
        EXPECT_EQ(o.updateRate, row.rate);
        EXPECT_EQ(o.deadband, row.deadband);
        EXPECT_EQ(o.callbackMode, row.mode);
        EXPECT_EQ(o.reportChangesIn, row.report);
        EXPECT_EQ(o.blockAndFlush, row.flush);
    }
}

TEST(BridgeUrl, ReadingAUrlLeavesTheProcessLocaleAlone) {
    // The environment names a locale other than the one in force: a reader
    // that set the character-type locale from the environment would show.
    const char* saved = std::getenv("LC_ALL");
    const std::string savedAll = saved != nullptr ? saved : "";
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    const std::string kept = before != nullptr ? before : "C";
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale here";
    std::setlocale(LC_CTYPE, kept.c_str());
    ::setenv("LC_ALL", "C.UTF-8", 1);
    std::u16string name;
    QnUrlOptions o;
    QnMgrParseURL("h", "/caf\xC3\xA9?deadband=2.5", &name, &o);
    const char* after = std::setlocale(LC_CTYPE, nullptr);
    const std::string now = after != nullptr ? after : "";
    std::setlocale(LC_CTYPE, kept.c_str());
    if (saved != nullptr)
        ::setenv("LC_ALL", savedAll.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    EXPECT_EQ(now, kept);
    EXPECT_EQ(name, u"\\\\h\\caf\u00E9");
    EXPECT_EQ(o.deadband, 2.5f);
}

TEST(BridgeText, PointsOfTheGPProcessTakeNarrowTextWhereTheRuleSays) {
    struct Row {
        const char16_t* name;
        int32_t tag;
    } rows[] = {
        {u"\\\\plc\\GP\\Control\\IniFile", 0x1005},
        {u"\\\\plc\\gp\\Control\\IpAddressTable", 0x1005},
        {u"\\\\plc\\Gp\\Control\\AddIpAccess", 0x1005},
        {u"\\\\plc\\GP\\Other\\IniFile", 0},
        {u"\\\\plc\\GP\\Other\\ConfigurationTable", 0x1005},
        {u"\\\\plc\\GP\\Any\\PowerupSettings", 0x1005},
        {u"\\\\plc\\GP\\Any\\WatchdogSettings", 0x1005},
        {u"\\\\plc\\GP\\Any\\DeadbandConfiguration", 0x1005},
        {u"\\\\plc\\GP\\Control\\ConfigurationTable", 0},
        {u"\\\\plc\\GPX\\Control\\IniFile", 0},
        {u"\\\\plc\\GP\\Control\\IniFile\\More", 0x1005},
        {u"\\\\plc\\GP\\Control", 0},
        {u"\\", 0},
        {u"", 0},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        EXPECT_EQ(QnMgrWriteTextTag(rows[i].name), rows[i].tag) << "row " << i;
}

// An item that records the thread it ran on and its order.
struct Runs {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    int deleted = 0;
};

class Item : public QnWorkItem {
public:
    Item(Runs* runs, int n) : QnWorkItem(nullptr), mRuns(runs), mN(n) {}
    ~Item() override {
        std::lock_guard<std::mutex> l(mRuns->lock);
        ++mRuns->deleted;
        mRuns->changed.notify_all();
    }
    void Run() override {
        std::lock_guard<std::mutex> l(mRuns->lock);
        mRuns->order.push_back(mN);
        mRuns->threads.push_back(std::this_thread::get_id());
        mRuns->changed.notify_all();
    }

private:
    Runs* mRuns;
    int mN;
};

TEST(BridgeQueue, ItemsOfEveryCallbackModeRunInOrderOnTheNotificationThread) {
    Runs runs;
    QnWorkQueue queue;
    ASSERT_TRUE(queue.Start());
    ASSERT_TRUE(queue.Start()); // started already: nothing more
    const int32_t modes[] = {kQnCallbackQuillonThread, kQnCallbackSubscribingThread, kQnCallbackDefault};
    for (int i = 0; i < 30; ++i)
        queue.Dispatch(new Item(&runs, i), modes[i % 3]);
    {
        std::unique_lock<std::mutex> l(runs.lock);
        ASSERT_TRUE(runs.changed.wait_until(l, Clock::now() + kWait, [&] { return runs.deleted == 30; }));
        ASSERT_EQ(runs.order.size(), 30u);
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(runs.order[i], i);
        for (const std::thread::id& t : runs.threads) {
            EXPECT_EQ(t, runs.threads[0]);
            EXPECT_NE(t, std::this_thread::get_id());
        }
    }
    EXPECT_TRUE(queue.Stop(10000));
    EXPECT_FALSE(queue.Running());
    // Queued after the stop: freed with the queue, never run.
    queue.Dispatch(new Item(&runs, 99), kQnCallbackQuillonThread);
    EXPECT_EQ(queue.Queued(), 1u);
}

// An item that does not return until released.
class Blocking : public QnWorkItem {
public:
    Blocking(std::mutex* m, std::condition_variable* cv, bool* entered, bool* release)
        : QnWorkItem(nullptr), mM(m), mCv(cv), mEntered(entered), mRelease(release) {}
    void Run() override {
        std::unique_lock<std::mutex> l(*mM);
        *mEntered = true;
        mCv->notify_all();
        mCv->wait_until(l, Clock::now() + kWait, [&] { return *mRelease; });
    }

private:
    std::mutex* mM;
    std::condition_variable* mCv;
    bool* mEntered;
    bool* mRelease;
};

TEST(BridgeQueue, StoppingEndsTheNotificationThreadWithinItsBound) {
    {
        // An idle thread ends at once.
        QnWorkQueue queue;
        ASSERT_TRUE(queue.Start());
        EXPECT_TRUE(queue.Stop(10000));
        EXPECT_FALSE(queue.Running());
        ASSERT_TRUE(queue.Start()); // and starts again
        EXPECT_TRUE(queue.Stop(10000));
    }
    // A thread held up in an item is given up at the bound and ends by
    // itself once the item returns, deleting what was queued behind it.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    Runs runs;
    auto queue = std::make_unique<QnWorkQueue>();
    ASSERT_TRUE(queue->Start());
    queue->Dispatch(new Blocking(&m, &cv, &entered, &release), kQnCallbackQuillonThread);
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_until(l, Clock::now() + kWait, [&] { return entered; }));
    }
    queue->Dispatch(new Item(&runs, 1), kQnCallbackQuillonThread);
    EXPECT_FALSE(queue->Stop(50));
    EXPECT_FALSE(queue->Running());
    queue.reset(); // the queue goes while its old thread still runs
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
        cv.notify_all();
    }
    std::unique_lock<std::mutex> l(runs.lock);
    EXPECT_TRUE(runs.changed.wait_until(l, Clock::now() + kWait, [&] { return runs.deleted == 1; }));
    EXPECT_TRUE(runs.order.empty());
}

} // namespace
