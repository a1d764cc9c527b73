// The state of the NC layer's core shared by its files: connect.cpp
// (records, blocks, completions, CheckNC, the poll handler, close),
// connectstart.cpp (start-up and exit), connectnotify.cpp (the select
// thread's reports) and connectoutside.cpp (the sockets closes leave for
// after the lock, and the calls made with it let go). Not for other
// modules.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mgsource/network/connectint.h"
#include "mgsource/threads/occurmgr.h"

namespace nc {

extern Occurrence gPoll;
extern OccurHdlr gPollHdlr;
extern int32 gStartState; // 0 not started, 1 running, -1 failed
extern MgErr gStartErr;
extern bool gWinSockStarted;

extern NCRec* gFreeRecs;
extern NCParamBlock* gPool;
// Live records in creation order (guarded by gConnLock).
extern std::vector<NCRec*>* gLive;
// The creation order of the live records, by cookie (gConnLock): the poll
// handler looks at the records it looks at in that order.
extern std::unordered_map<uInt32, uInt64>* gLiveOrder;
// Completions that may give back what they brought (read completions,
// accept completions with a connection) queued, being delivered or held by
// their callback (QXNCHoldGiveBack), per record cookie (guarded by
// gConnLock; see QueueRead). Every live record has its entry from its
// making to its freeing (0: none on its way), so that noting a completion
// takes no memory: it comes when the read or accept has already taken its
// bytes or connection, and could not fail without losing them.
extern std::unordered_map<uInt32, int32>* gOnTheirWay;
// The holds callbacks keep on such completions after returning: hold ->
// record cookie (gConnLock).
extern std::unordered_map<uInt32, uInt32>* gHolds;

// A substituted socket set (NCSetIPSocketSet); null: the WinSock seam's.
extern const NCIPSocketSet* gIPSet;

// The records the poll handler looks at on its next run (see LookAtNext),
// by cookie in the order marked, and the same as a set (gConnLock; a freed
// record leaves the set, its place in the order is skipped). All live
// records instead when a mark found no memory.
extern std::vector<uInt32>* gToLook;
extern std::unordered_set<uInt32>* gToLookSet;
extern bool gLookAtAll;

// The IP socket set in use: the substituted one, or the WinSock seam's.
const NCIPSocketSet* IPSet();
// Runs on gPoll: CheckNC of the records marked since its last run.
void NCPollHandler(void* arg);
// Whether CheckNC may still find something to do on the record without
// news: events it has not acted on (a read behind a completion on its way,
// a step whose call is with the host side, the notification that went
// first).
bool HasWork(const NCRec* r);
// After CheckNC: a record (by cookie) that still has something to do is
// looked at again on the next run, as when every run looked at every
// record.
void LookAgainIfBusy(uInt32 cookie);
// Closes the record's socket: out of the select list now; the shutdown (IP
// only) and the closesocket through the table are left to this thread's
// next CloseLeftSockets.
void CloseSocket(NCRec* r); // connectoutside.cpp

} // namespace nc
