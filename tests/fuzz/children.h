// Running inputs in child processes, so that a crash (a sanitizer's report,
// a fatal engine report, a signal, the watchdog) ends one child rather than
// the run: the parent learns which input failed and how, and the next child
// goes on after it. Both the CI pass and scripts/fuzz run their inputs so.
//
// Faults known and being mended elsewhere are listed with the place that
// tells them (KnownFaults): the CI pass counts an input that fails at such a
// place instead of failing, and scripts/fuzz saves it as a known-* case.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz.h"

namespace qxfuzz {

struct Failure {
    size_t index = 0;      // of the input that failed
    std::string kind;      // "crash", "slow", "cap" or "leak"
    std::string signature; // the kind and the place that tells the fault
    std::string report;    // what the child wrote (its sanitizer report, the harness's verdict)
};

// Runs the inputs in order through the target, each child starting the
// target's environment and running inputs until one fails. onFail hears of
// each failure and says whether to go on. Stops early, between inputs, at
// the deadline.
void RunInChildren(const Target& target, const std::vector<Bytes>& inputs,
                   const std::function<bool(const Failure&)>& onFail,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The place that tells one fault from another in a child's report: where a
// sanitizer reported, the fatal engine report, else the first engine frame
// of the harness's stack; the kind alone when there is none.
std::string Signature(const std::string& kind, const std::string& report);

struct KnownFault {
    const char* targets; // the targets it shows in, separated by blanks
    const char* where;   // text of the signature that tells it
    const char* fault;   // what it is
};
const std::vector<KnownFault>& KnownFaults();
// The known fault a failure of a target is, or null.
const KnownFault* FindKnownFault(const std::string& target, const std::string& signature);

} // namespace qxfuzz
