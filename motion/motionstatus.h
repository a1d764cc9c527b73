// The process-wide error slot through which every operation of the library
// reports: one signed 32-bit value, 0 meaning no error.
//
// An operation stores each result it obtains with Set and stops at the first
// value that is not 0; the interface method at the top takes the value out
// (Take) and returns it. So the slot is 0 between calls, unless an inner
// step left a value that no Take collected (the pending error).
#pragma once

#include "qxtypes.h"

class CMotionStatus {
public:
    constexpr CMotionStatus() = default;
    int32 Set(int32 value) {
        mValue = value;
        return value;
    }
    // Positive values (a board's status word) count as errors too.
    bool IsError() const { return mValue != 0; }
    int32 Take() {
        int32 v = mValue;
        mValue = 0;
        return v;
    }
    void Clear() { mValue = 0; }
    // For checks only: the value without taking it.
    int32 Peek() const { return mValue; }

private:
    int32 mValue = 0;
};

// The slot of the process. It lives in static storage, so it exists even
// when process attach could not allocate anything; attach and detach only
// clear it. The library's lock (motionobjects.h) is held from an export's
// first step until its value is taken, so callers never share a value.
CMotionStatus& MotionStatus();

// What every interface method and export ends with: the slot's value, taken,
// when it holds an error, else 0.
inline int32 MotionStatusResult() {
    CMotionStatus& s = MotionStatus();
    return s.IsError() ? s.Take() : 0;
}
