// A test's own table in a lower floor's seam for the length of a scope: the
// table it replaced (the engine's, which every test program installs) is
// back when the scope ends, also when an assertion ends the test early.
#pragma once

#include "qxseams.h"

namespace qxtest {

template <class Table> class SeamScope {
public:
    // table null: the seam's least table.
    SeamScope(QXSeam<Table>& seam, const Table* table) : mSeam(seam), mSaved(seam.Current()) { mSeam.Install(table); }
    ~SeamScope() { mSeam.Restore(mSaved); }
    SeamScope(const SeamScope&) = delete;
    SeamScope& operator=(const SeamScope&) = delete;

private:
    QXSeam<Table>& mSeam;
    const Table* mSaved;
};

// A test's own table in a seam until Restore (a fixture's tear-down), for
// tables a helper installs for the rest of a test. Use copies the table (so
// a test may build it in a local variable) into one of two slots, never the
// one installed; Restore puts back what the first Use found. Test thread
// only, while nothing reads the seam's table on another thread.
template <class Table> class SeamOverride {
public:
    explicit SeamOverride(QXSeam<Table>& seam) : mSeam(seam) {}
    SeamOverride(const SeamOverride&) = delete;
    SeamOverride& operator=(const SeamOverride&) = delete;

    void Use(const Table& table) {
        if (!mReplaced) mSaved = mSeam.Current();
        mReplaced = true;
        Table& slot = mSlots[mNext];
        mNext ^= 1;
        slot = table;
        mSeam.Install(&slot);
    }
    void Restore() {
        if (mReplaced) mSeam.Restore(mSaved);
        mReplaced = false;
    }

private:
    QXSeam<Table>& mSeam;
    Table mSlots[2] = {};
    int mNext = 0;
    const Table* mSaved = nullptr;
    bool mReplaced = false;
};

} // namespace qxtest
