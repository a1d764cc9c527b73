// Seams: the one way a lower floor of the engine calls a higher one.
//
// A floor includes only the floors below it. Where a lower floor must still
// reach code above it (the manager layer asking the application for a
// folder, the linker asking the execution system to profile a VI), the
// lower floor declares a table of routines named ...Seams in a header of its
// own, and holds one QXSeam of it. The composition root (qxsource/app/)
// installs the higher floor's table as one start-up step and removes it as
// the matching shutdown step; removal puts back what was there before.
//
// Until a table is installed, Now() answers the lower floor's least table:
// routines that answer as an absent service does (a refusal, nothing found,
// zero), never a null pointer. A least table that answers "absent" until a
// later module exists says so in one line at its declaration.
//
// The table is published with one atomic pointer store, so a reader on any
// thread sees either the old table or the new one, never half of either.
// An installed table must stay valid until it is removed: tables are
// constants with static storage.
//
// A lower floor that calls through its table under a lock of its own (so
// that a call never reaches a table's data after it was removed) passes a
// settle routine that takes and releases that lock: Install, Remove and
// Restore then return only after every call through the old table ended.
// The settle routine runs after every change, so a floor that keeps
// something made under the old table may also count the changes there.
//
// Calls within one floor are direct calls, never a seam. The one use of a
// QXSeam within a floor is a test point: a table whose least table is the
// real service (or a watcher that does nothing), called by its own floor,
// that nothing in the engine installs; only tests put their own table in
// for a while (tests/support/seam_scope.h), to get exact figures or to
// watch a call. docs/architecture.md ("Seams") lists the test points.
//
//     // lower floor, fooseams.h
//     struct FooSeams { MgErr (*bar)(int32); };
//     extern QXSeam<FooSeams> gFooSeams;         // least table: FooSeams...
//     // lower floor, at the call:  gFooSeams.Now().bar(3)
//     // app/: { "FooSeams", [] { gFooSeams.Install(&kFooSeams); },
//     //                     [] { gFooSeams.Remove(); } }
#pragma once

#include <atomic>

template <class Table> class QXSeam {
public:
    constexpr explicit QXSeam(const Table* least, void (*settle)() = nullptr) : mLeast(least), mSettle(settle) {}
    QXSeam(const QXSeam&) = delete;
    QXSeam& operator=(const QXSeam&) = delete;

    // The installed table, or the least one.
    const Table& Now() const {
        const Table* t = mTable.load(std::memory_order_acquire);
        return t ? *t : *mLeast;
    }
    bool Installed() const { return mTable.load(std::memory_order_acquire) != nullptr; }
    // Publishes t (null: the least table again). What was installed before
    // is kept for Remove.
    void Install(const Table* t) {
        mPrevious = mTable.exchange(t, std::memory_order_acq_rel);
        Settle();
    }
    // Puts back what the last Install replaced.
    void Remove() {
        mTable.store(mPrevious, std::memory_order_release);
        mPrevious = nullptr;
        Settle();
    }
    // The installed table (null: none, the least one answers), for a scope
    // that replaces tables for a while and puts this one back with Restore.
    const Table* Current() const { return mTable.load(std::memory_order_acquire); }
    // Puts back a table saved with Current(), whatever was installed over it
    // meanwhile; a later Remove then puts back the least table.
    void Restore(const Table* saved) {
        mTable.store(saved, std::memory_order_release);
        mPrevious = nullptr;
        Settle();
    }

private:
    void Settle() const {
        if (mSettle) mSettle();
    }

    std::atomic<const Table*> mTable{nullptr};
    const Table* mPrevious = nullptr;
    const Table* mLeast;
    void (*mSettle)();
};
