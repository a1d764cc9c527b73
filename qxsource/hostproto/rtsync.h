// Synchronous calls to the host: the few requests the target posts and then
// waits for (alerts, the download request), the four call slots and the
// matching of the host's acknowledgements (72, 73, 74, 77).
//
//     RTProtoMsg m; RQXMsgInit(&m, kOpTwoButtonAlert, nullptr); ... RQXPostMessage(&m);
//     int32 result = 0, button = 0;
//     MgErr err = MakeSyncCall(&m, kOpTwoButtonAlertAck, &result, 4, &button);
//
// The slots belong to this module, not to the connection: a connection that
// closes marks its slots abandoned, so a waiter never reads a record that the
// close freed. Every wait is bounded (RQXSetSyncCallTimeout).
#pragma once

#include "qxtypes.h"

class RTEmbConnection;
struct RTProtoMsg;

constexpr int32 kRQXSyncSlots = 4;
// The answer of a refused or abandoned call.
constexpr MgErr kRQXSyncRefused = 1;
// Default bound of one synchronous call: an alert waits for a person at the
// host, so the bound is generous; tests shorten it.
constexpr int32 kRQXSyncCallTimeoutDefaultMs = 120000;

// The wait's bound in milliseconds (<= 0 restores the default).
void RQXSetSyncCallTimeout(int32 ms);
int32 RQXSyncCallTimeout();

// Waits for the host's acknowledgement ackOpcode of msg (already posted).
// 0 and *result = the acknowledgement's error word (w5) once it arrived; with
// a destination and a non-zero return size, the 4-byte w6 of a two-button
// alert's acknowledgement is copied there. 1 inside CommandAction, when all
// four slots are busy, or when the connection closed during the wait; 56
// when the wait ran out or the connection reported an error; 64 without a
// connection.
MgErr MakeSyncCallEx(const RTProtoMsg* msg, int32 ackOpcode, int32* result, uInt32 flags, int32 returnSize,
                     void* returnDestination);
MgErr MakeSyncCall(const RTProtoMsg* msg, int32 ackOpcode, int32* result, int32 returnSize, void* returnDestination);

// The wait predicate of a slot: *done set when the slot's answer arrived or
// the slot was abandoned; 0, or 1 when the slot is not in use.
int32 RQXSyncCallDone(int32 slot, int32* done);

// Waits on the main thread while keeping its duties: calls predicate(arg,
// &done); while it answers 0 without done and the last error is 0:
// dispatches application events, pumps writes, runs pending occurrence
// handlers, sleeps 10 ms. 56 on the connection's error or when timeoutMs
// (-1: none) runs out; the predicate's non-zero answer otherwise.
using RQXWaitPredicate = int32 (*)(int32 arg, int32* done);
MgErr RQXWaitForHost(RQXWaitPredicate predicate, int32 arg, int32 timeoutMs);

// The handler of the acknowledgements 72, 73, 74 and 77 (main thread).
int32 ReceivedAck(RTEmbConnection* conn, UHandle dataSpace);

// Abandons every slot of the connection connId (its close): the waiters
// wake and answer 1. Main thread.
void RQXSyncCallsAbandon(uInt32 connId);

// Number of busy slots (tests and diagnostics).
int32 RQXSyncCallsBusy();

// Creates the slot lock and events; starts the part whose rows ReceivedAck
// answers; records the calling thread as the one that runs the host
// connection (the main thread). Idempotent.
MgErr RQXSyncCallsInit();
// True on the thread that runs the host connection.
bool RQXOnHostThread();
