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

} // namespace qxtest
