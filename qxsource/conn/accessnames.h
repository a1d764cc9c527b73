// Name answers for the access checks: forward (host name -> addresses) and
// reverse (address -> host name) look-ups, asked of the host side through the
// RT proxy without a thread of the engine waiting on them, bounded in time
// and kept in a short cache.
//
//     std::vector<uInt32> addrs;
//     switch (QxAccessNamesForward("server-1", &addrs, 0)) {  // 0: never waits
//     case QxNameState::kFound: ...              // addrs filled (host order)
//     case QxNameState::kPending: ...            // asked; the answer comes later
//     case QxNameState::kMissing: ...            // no answer: unknown, failed or too late
//     }
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "qxtypes.h"

enum class QxNameState { kFound, kPending, kMissing };

// Limits of the cache; the defaults suit a controller, tests shorten them.
struct QxNameParams {
    int32 foundMs = 30000;  // a found answer is used this long
    int32 missingMs = 5000; // a missing answer is used this long
    int32 boundMs = 5000;   // an answer that takes longer counts as missing
    int32 maxInFlight = 16; // look-ups asked and not yet answered (each holds a proxy wake slot)
    int32 maxEntries = 256; // answers kept
};
void QxAccessNamesSetParams(const QxNameParams& params);
QxNameParams QxAccessNamesGetParams();

// Forward look-up of a name (compared ignoring ASCII case): the addresses,
// first component in the most significant byte. waitMs > 0 waits at most that
// long (and at most the bound) for an answer not yet there.
// late (optional) tells a missing answer that did not come within the bound
// from one the host gave.
QxNameState QxAccessNamesForward(const std::string& name, std::vector<uInt32>* addrs, int32 waitMs,
                                 bool* late = nullptr);
// The time several look-ups of one check judge their answers' life by: read
// from the clock by the first of them that needs it.
struct QxNameNow {
    std::chrono::steady_clock::time_point time;
    bool set = false;
};

// A forward look-up that only tells whether addr is among the name's
// addresses (*has), copying nothing: what an access check asks. Never waits.
QxNameState QxAccessNamesForwardHas(std::string_view name, uInt32 addr, bool* has, QxNameNow* now = nullptr);
// Reverse look-up of an address (host order): the name as the host gave it.
// now: as for QxAccessNamesForwardHas, when waitMs is 0.
QxNameState QxAccessNamesReverse(uInt32 addr, std::string* name, int32 waitMs, QxNameNow* now = nullptr);

// Answers received so far, and a bounded wait for one more than seen (false
// on time-out): lets a server re-ask a check that was waiting on a name.
uInt32 QxAccessNamesAnswers();
bool QxAccessNamesWaitAnswer(uInt32 seen, int32 ms);

// Forgets every answer (look-ups in flight still complete, into nothing).
void QxAccessNamesFlush();
