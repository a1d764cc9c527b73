// The clump loops' event count: one word that every writer of a word the
// loops look at between two clumps raises after its write, whenever that
// write may ask a loop to do more than run the next clump (a run queue that
// was empty holds an element, a time slice is spent, a loop is to stop, a
// tool starts watching, the event check's hold-off ends, an occurrence
// handler or interrupt firing is pending).
//
// A loop that found all its words quiet keeps the count it read before its
// looks; while the count has not moved since, its words are still quiet and
// one read of this word stands for all of them. The raise is a locked add
// after the write: a loop that reads the raised count sees the write, and
// one that read the count before it looks again at its next turn. A write
// that only makes a word quiet again needs no raise. Safe in a signal
// handler (InterruptSafeOccur raises it).
#pragma once

#include "qxtypes.h"

inline constinit uInt32 gQXLoopEvents = 0;

inline void QXNoteLoopEvent() {
    __atomic_add_fetch(&gQXLoopEvents, 1u, __ATOMIC_SEQ_CST);
}
