// What the publishing bridge needs of its own beside the sessions: a URL's
// point name and options, the text kind a point's writes must take, and the
// work queue whose notification thread runs the networking library's
// callbacks for the publishing side.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"
#include "quillon/qnthread.h"

// Callback modes: the bridge's notification thread, the subscribing thread
// (its notification window), the process-wide default.
constexpr int32_t kQnCallbackQuillonThread = 1;
constexpr int32_t kQnCallbackSubscribingThread = 2;
constexpr int32_t kQnCallbackDefault = 3;

// Changes: value, quality (status word), time.
constexpr uint32_t kQnChangeValue = 0x1;
constexpr uint32_t kQnChangeQuality = 0x2;
constexpr uint32_t kQnChangeTime = 0x4;

// The text tag a point's written texts must take when it wants narrow text.
constexpr int32_t kQnNarrowTextTag = 0x1005;

struct QnUrlOptions {
    float updateRate = 0; // seconds, whole
    float deadband = 0;
    int32_t callbackMode = kQnCallbackDefault;
    uint32_t reportChangesIn = kQnChangeValue | kQnChangeQuality | kQnChangeTime;
    bool blockAndFlush = false;
};

// The point name of host and path (\\host\path, every "/" a backslash, the
// path cut at "?") and the options after the "?". The narrow texts are read
// as UTF-8, any byte that starts no UTF-8 sequence as itself (Latin-1); the
// process's locale is neither read nor changed.
void QnMgrParseURL(const char* host, const char* path, std::u16string* pointName, QnUrlOptions* options);

// 0x1005 when texts written to the point must be narrow, else 0.
int32_t QnMgrWriteTextTag(const std::u16string& pointName);

// A notification to run on the bridge's notification thread; the cookie
// names its subscription. Deleted once it has run (or when the queue stops
// with it still queued).
class QnWorkItem {
public:
    explicit QnWorkItem(void* cookie) : cookie(cookie) {}
    virtual ~QnWorkItem() = default;
    QnWorkItem(const QnWorkItem&) = delete;
    QnWorkItem& operator=(const QnWorkItem&) = delete;
    virtual void Run() = 0;

    void* const cookie;
    QnWorkItem* next = nullptr;
};

// The work queue and its notification thread: items appended at the tail;
// the thread takes the whole list each time it wakes (at the latest every
// second) and runs it in order.
class QnWorkQueue {
public:
    QnWorkQueue();
    ~QnWorkQueue();
    QnWorkQueue(const QnWorkQueue&) = delete;
    QnWorkQueue& operator=(const QnWorkQueue&) = delete;

    // Starts the notification thread: false when none can be made. A second
    // start while running does nothing and answers true.
    bool Start();
    // Ends the thread: true once it has ended (within ms; items still queued
    // are deleted without running). False when it is still running an item
    // at the bound: the thread is then left to end by itself, and deletes
    // what is queued when it does.
    bool Stop(uint32_t ms);
    bool Running() const { return mThread != nullptr; }
    // Appends the item and wakes the thread. Items of every callback mode
    // come here: the subscribing thread's window receives nothing on this
    // target, so mode 2 is served by the notification thread as well.
    void Dispatch(QnWorkItem* item, int32_t callbackMode);
    size_t Queued();

private:
    class QnMgrNotifyThread;
    struct Shared;
    Shared* mShared;
    QnMgrNotifyThread* mThread = nullptr;
};
