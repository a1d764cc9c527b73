// Host-side sockets: the I/O thread, which watches the sockets' readiness
// and finishes parked calls, and the request thread's short spin for a
// receive it parked itself (SpinForParked).
#include "hostproxy/socketsint.h"

namespace hostproxy {

void SocketService::Impl::IoLoop() {
    IoPass pass;
    pass.events.resize(kMaxSockets + 1);
    while (!mStop.load()) {
        pass.timeout = -1;
        pass.deadlines = false;
        pass.wait = 0;
        pass.fds.clear();
        pass.ready.clear();
        pass.reported.clear();
        if (mEp < 0 && mWake >= 0) pass.fds.push_back({mWake, POLLIN, 0});
        PrepareWait(pass);
        // Without a wake event, wait in short turns so that new sockets
        // and parked calls are picked up.
        if (mWake < 0 && (pass.timeout < 0 || pass.timeout > 10)) pass.timeout = 10;
        WaitForEvents(pass);
        if (mSettings.ioLagMs > 0 && !pass.ready.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(mSettings.ioLagMs));
        AnswerReported(pass);
    }
}

void SocketService::Impl::PrepareWait(IoPass& pass) {
    std::lock_guard<std::mutex> hold(mLock);
    auto now = Clock::now();
    mTimed.ForEach([&](int32_t n) {
        HostSocket* s = mSocks[size_t(n)].get();
        bool timed = false;
        if (s && s->fd >= 0)
            for (auto* q : {&s->readers, &s->writers})
                for (const Parked& p : *q) {
                    if (!p.hasDeadline) continue;
                    auto ms = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
                    int t = int(std::clamp<int64_t>(ms, 0, 60000));
                    pass.timeout = pass.timeout < 0 ? t : std::min(pass.timeout, t);
                    pass.deadlines = timed = true;
                }
        if (!timed) mTimed.Remove(n);
    });
    if (mEp < 0)
        mArmed.ForEach([&](int32_t n) {
            HostSocket* s = mSocks[size_t(n)].get();
            if (!s || s->fd < 0 || s->armed == 0) {
                mArmed.Remove(n);
                return;
            }
            pass.fds.push_back({s->fd, s->armed, 0});
            pass.ready.push_back(Tag(*s));
        });
    if (mEp < 0) {
        std::lock_guard<std::mutex> polling(mPollLock);
        mInPoll = true;
        mPollBuiltAt = mCloses;
    } else {
        pass.wait = ++mWaitSeq;
    }
}

void SocketService::Impl::WaitForEvents(IoPass& pass) {
    std::vector<epoll_event>& events = pass.events;
    std::vector<pollfd>& fds = pass.fds;
    std::vector<uint64_t>& ready = pass.ready;
    int rc = 0;
    if (mEp >= 0) {
        rc = epoll_wait(mEp, events.data(), int(events.size()), pass.timeout);
        const int waitErrno = errno;
        for (int i = 0; i < rc; ++i) {
            if (events[size_t(i)].data.u64 != kWakeTag) {
                ready.push_back(events[size_t(i)].data.u64);
                pass.reported.push_back(PollEvents(events[size_t(i)].events));
                continue;
            }
            uint64_t v;
            ssize_t n = read(mWake, &v, sizeof v);
            (void)n;
        }
        errno = waitErrno;
    } else {
        rc = poll(fds.data(), nfds_t(fds.size()), pass.timeout);
        const int pollErrno = errno;
        {
            std::lock_guard<std::mutex> polling(mPollLock);
            mInPoll = false;
            ++mPolls;
        }
        mPollDone.notify_all();
        size_t base = mWake >= 0 ? 1 : 0;
        if (mWake >= 0 && (fds[0].revents & POLLIN)) {
            uint64_t v;
            ssize_t n = read(mWake, &v, sizeof v);
            (void)n;
        }
        // Keep the tags of the sockets reported only.
        size_t kept = 0;
        for (size_t i = base; rc > 0 && i < fds.size(); ++i)
            if (fds[i].revents) ready[kept++] = ready[i - base];
        ready.resize(rc > 0 ? kept : 0);
        errno = pollErrno;
    }
    if (rc < 0 && errno != EINTR) {
        Trace(0, "sockets: %s failed (errno %d)\n", mEp >= 0 ? "epoll_wait" : "poll", errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SocketService::Impl::AnswerReported(IoPass& pass) {
    std::vector<Done> done;
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(mLock);
        auto now = Clock::now();
        for (size_t i = 0; i < pass.ready.size(); ++i) {
            const uint64_t tag = pass.ready[i];
            uint32_t n = uint32_t(tag);
            HostSocket* s = n < kMaxSockets ? mSocks[n].get() : nullptr;
            if (!s || uint32_t(s->serial) != uint32_t(tag >> 32)) continue; // closed meanwhile
            const bool c = LookAtReported(pass, i, *s, done);
            changed = changed || c;
        }
        if (pass.deadlines)
            mTimed.ForEach([&](int32_t n) {
                if (HostSocket* s = mSocks[size_t(n)].get()) {
                    Expire(*s, now, done);
                    Arm(*s);
                }
            });
    }
    Deliver(done, changed);
}

bool SocketService::Impl::LookAtReported(const IoPass& pass, size_t i, HostSocket& s, std::vector<Done>& done) {
    const short watched = s.armed;
    size_t doneBefore = done.size();
    size_t parkedBefore = s.readers.size() + s.writers.size();
    short seen = 0;
    bool c = false;
    // What epoll reported is the kernel's look at the socket
    // during this wait, at every condition (Arm): it stands
    // unless a call on another thread changed the socket
    // since this wait began (its look after that call is as
    // new as the wait, or newer), then a look of our own
    // replaces the report, which may tell of bytes or a
    // connection that call has taken.
    if (mEp >= 0 && s.lookedAt < pass.wait)
        c = Apply(s, pass.reported[i], done);
    else
        c = Refresh(s, done, &seen);
    bool moved = Progress(s, done);
    bool progressed = moved || done.size() != doneBefore || s.readers.size() + s.writers.size() != parkedBefore;
    // Looked at again only when a call here changed the
    // socket (what it took no event reports; a listener may
    // hold more connections, a stream more bytes): otherwise
    // the look above stands, and a condition newer than it is
    // not lost, since the next wait reports it.
    if (progressed) c = Refresh(s, done) || c;
    // Poll fallback only: a report that changed nothing is
    // either stale (a call on the request thread took the data
    // between the wait and this look: watching goes on, or the
    // next data would never be seen) or a condition that lasts
    // (an error or a hang-up, reported whether asked or not):
    // the look above still reported what was watched. Only a
    // lasting one stops the watching until the next call on
    // this socket, or the loop would spin. Edge-triggered
    // epoll reports a lasting condition once.
    if (mEp < 0 && !c && !progressed && Reports(seen, watched)) s.quiet = true;
    Arm(s);
    return c;
}

bool SocketService::Impl::AnswerWatched(const Watch& w, std::vector<Done>& done, bool& changed) {
    HostSocket* s = Find(w.number);
    if (!s || s->serial != w.serial || s->fd < 0) return true;
    const size_t parked = s->readers.size() + s->writers.size();
    const size_t doneBefore = done.size();
    bool c = Refresh(*s, done);
    const bool moved = Progress(*s, done);
    // Looked at again only when a call here changed the socket (as the
    // I/O thread's pass does).
    if (moved || done.size() != doneBefore || s->readers.size() + s->writers.size() != parked)
        c = Refresh(*s, done) || c;
    Arm(*s);
    changed = changed || c;
    mSpinAnswered += parked - (s->readers.size() + s->writers.size());
    return ((w.events & POLLIN) == 0 || s->readers.empty()) && ((w.events & POLLOUT) == 0 || s->writers.empty());
}

void SocketService::Impl::SpinForParked(const std::function<bool()>& nextBatch) {
    mWatching.clear();
    {
        std::lock_guard<std::mutex> hold(mLock);
        mWatching.swap(mFresh);
    }
    if (mWatching.empty() || !qxdoorbell::SpinPossible()) return;
    // One learnt wait site of this thread for all its receives.
    qxdoorbell::SpinSite& site = qxdoorbell::SiteFor(&mWatching);
    const uint64_t budget = qxdoorbell::SpinBudget(site, false);
    if (budget == 0) return;
    std::array<pollfd, kMaxSpinWatch> fds{};
    const size_t n = mWatching.size();
    for (size_t i = 0; i < n; ++i)
        fds[i] = {mWatching[i].fd, mWatching[i].events, 0};
    const uint64_t start = qxdoorbell::NowNs();
    uint64_t nextYield = kQxDoorbellSpinYieldNs;
    size_t left = n;
    for (uint32_t turn = 1;; ++turn) {
        // The next batch goes first; a spin cut short teaches nothing.
        if (nextBatch()) return;
        // A descriptor closed meanwhile (or taken again) only makes poll
        // report it: AnswerWatched checks the socket under mLock.
        int rc = poll(fds.data(), nfds_t(n), 0);
        // Now and then also whether the I/O thread answered them.
        if (rc > 0 || turn % 16 == 0) {
            std::vector<Done> done;
            bool changed = false;
            {
                std::lock_guard<std::mutex> hold(mLock);
                for (size_t i = 0; i < n; ++i)
                    if (fds[i].fd >= 0 && (fds[i].revents != 0 || rc <= 0) &&
                        AnswerWatched(mWatching[i], done, changed)) {
                        fds[i].fd = -1; // poll skips it
                        --left;
                    }
            }
            Deliver(done, changed);
        }
        const uint64_t spun = qxdoorbell::NowNs() - start;
        if (left == 0) {
            qxdoorbell::LearnCaught(site, spun);
            QxTrace(kQxTraceSpinCaught, uint32_t(spun));
            return;
        }
        if (spun >= budget) {
            // Longer than the spin: the I/O thread answers it.
            qxdoorbell::LearnSlept(site, qxdoorbell::kSleptCapNs);
            return;
        }
        // Now and then the processor goes to whoever waits for it here.
        if (spun >= nextYield) {
            sched_yield();
            nextYield = spun + kQxDoorbellSpinYieldNs;
        }
    }
}

} // namespace hostproxy
