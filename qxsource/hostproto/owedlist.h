// Work another thread owes the main loop because it could not post it: the
// main loop's next pass takes it all, in the order it was owed.
//
// The first kFixed items go into slots of the list itself, so that owing
// needs no memory in the usual case. Items owed while those are all taken
// go into blocks taken from the heap, after the fixed ones and in their own
// order; an item is refused only when no block can be had.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "qxtypes.h"

template <class T, int32 kFixed> class QXOwedList {
public:
    enum class Outcome { kPosted, kOwed, kRefused };

    // When nothing is owed, tries post() first (under the list's lock, so
    // that nothing owed meanwhile overtakes it); owes item when something
    // is owed already or the post failed.
    template <class Post> Outcome PostOrOwe(const T& item, Post&& post) {
        std::lock_guard<std::mutex> hold(mLock);
        if (mCount == 0 && post()) return Outcome::kPosted;
        return OweLocked(item) ? Outcome::kOwed : Outcome::kRefused;
    }
    // Owes item after every item owed before it; false when it could not be
    // kept.
    bool Owe(const T& item) {
        std::lock_guard<std::mutex> hold(mLock);
        return OweLocked(item);
    }
    // Hands every owed item to each, in the order owed, outside the lock:
    // what is owed meanwhile waits for the next call.
    template <class Each> void TakeAll(Each&& each) {
        if (!mOwed.load()) return;
        T fixed[kFixed];
        int32 count = 0;
        Block* blocks = nullptr;
        {
            std::lock_guard<std::mutex> hold(mLock);
            count = mCount < kFixed ? mCount : kFixed;
            for (int32 i = 0; i < count; ++i)
                fixed[i] = mFixed[i];
            blocks = mHead;
            mHead = mTail = nullptr;
            mCount = 0;
            mOwed.store(false);
        }
        for (int32 i = 0; i < count; ++i)
            each(fixed[i]);
        while (blocks) {
            for (int32 i = 0; i < blocks->count; ++i)
                each(blocks->items[i]);
            Block* next = blocks->next;
            delete blocks;
            blocks = next;
        }
    }
    // Items owed now, in the fixed slots and beyond them.
    int32 Count() {
        std::lock_guard<std::mutex> hold(mLock);
        return mCount;
    }

private:
    // Blocks of about 512 bytes: small enough to be had when the heap is
    // short of large ones.
    static constexpr int32 kPerBlock = sizeof(T) >= 256 ? 1 : int32(512 / sizeof(T));
    struct Block {
        Block* next;
        int32 count;
        T items[kPerBlock];
    };

    bool OweLocked(const T& item) {
        if (mCount < kFixed) {
            mFixed[mCount] = item;
        } else {
            if (!mTail || mTail->count == kPerBlock) {
                Block* b = new (std::nothrow) Block;
                if (!b) return false;
                b->next = nullptr;
                b->count = 0;
                (mTail ? mTail->next : mHead) = b;
                mTail = b;
            }
            mTail->items[mTail->count++] = item;
        }
        ++mCount;
        mOwed.store(true);
        return true;
    }

    std::mutex mLock;
    T mFixed[kFixed];
    int32 mCount = 0; // all owed: the fixed slots are full when it exceeds kFixed
    Block* mHead = nullptr;
    Block* mTail = nullptr;
    std::atomic<bool> mOwed{false};
};
