// Posted procedures: a clump on any thread has a procedure (a dialog, a VI
// Server operation, a run-time menu operation) run on the user-interface
// thread and waits on an occurrence for its completion: the record of one
// posting, the 32-slot cache that recycles records, the posting itself and
// the dialogs it runs.
#pragma once

#include <cstddef>

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

// A procedure run for a posting: 0 when finished, nonzero when it started an
// asynchronous operation that fires the block's occurrence later.
using PostedProc = int32 (*)(void* block);

// One posting (a cleared AZ handle of seven words, in this order).
struct PostedProcRec {
    PostedProc proc;
    void* block;
    uInt32 occurrence;
    void* vi;
    void* dataSpace;
    int32 generation;
    int32* generationAddr;
};
static_assert(sizeof(PostedProcRec) == 28 && offsetof(PostedProcRec, generationAddr) == 24);
using PostedProcRecHandle = PostedProcRec**;

constexpr int32 kPostedProcCacheSlots = 32;

// Fills all 32 slots with fresh records (2 when one cannot be made).
// Idempotent; PostedProcCacheUninit undoes a partial fill.
MgErr PostedProcCacheInit();
// Frees the cached records; answers the first error.
MgErr PostedProcCacheUninit();
// A cleared record: the spare record found first scanning up from the take
// cursor, else a fresh one (null when out of memory).
PostedProcRecHandle PostedProcRecTake();
// Keeps the record in the first empty slot scanning down from the put
// cursor, or frees it when all slots are full.
void PostedProcRecReturn(PostedProcRecHandle rec);
// Spare records in the cache now.
int32 PostedProcCacheSpare();

// ---- Posting ------------------------------------------------------------------------------------

class VIRec;
struct QE;
struct QXDataSpaceHeader;

constexpr int32 kPostedProcKinds = 18;
// Bit 31 of the mode: always post, even from the user-interface system.
constexpr uInt32 kPostedProcAlwaysPost = 0x80000000u;

// The common header of a parameter block (packed, in the caller's data
// space); the kind's fields follow it.
struct PostedProcBlockHeader {
    uInt32 occurrence; // fired on completion
    uInt32 handler;    // the waiting clump's OccurHdlr, armed when it waits
    QE* qe;            // the waiting clump's element
    PostedProcRecHandle rec;
};
static_assert(sizeof(PostedProcBlockHeader) == 16);

extern "C" {
// Runs the kind's procedure with the block at once (a clump of the
// user-interface system) or posts it to the main thread. 0: finished, the
// clump goes on; nonzero: the clump gives its thread up and goes on when the
// block's occurrence fires (or at once, re-queued, for an answer of 1 after a
// procedure that finished, and for the refusals: 1 for a kind above 17 or
// without a procedure, 2 when no record can be had).
QX_CALLBACK int32 RTPostProcedure(QXDataSpaceHeader* ds, void* block, int32 kind, uInt32 mode) noexcept;
}
// The main thread's turn at a posting: runs the procedure while the poster
// still waits, fires the block's occurrence, returns the record.
void RunPostedProc(PostedProcRecHandle rec);
// Whether the clump that posted the record still waits for it: its VI in
// memory with the data space among the VI's, and its run generation
// unchanged.
bool PostedProcTargetValid(PostedProcRecHandle rec);
// The procedure of a kind (null: none). Kinds 0, 1, 2, 8 and 13 are the
// dialogs of this module; the others come from their owners' tables
// (postedkindseams.h: VI Server operations, run-time menu operations).
PostedProc PostedProcForKind(int32 kind);

// The dialog procedures.
int32 FileDialogProc(void* block);
int32 OneButtonDialogProc(void* block);
int32 TwoButtonDialogProc(void* block);
int32 DatalogConvertPromptProc(void* block);
int32 FileDialogOrPathProc(void* block);

// The platform's file dialog with its dialog flags, a prompt (or null) and
// a start path (or null): 0 with the chosen path copied into chosen, or its
// error. This target has none and answers 43 (cancelled).
MgErr PlatformFileDialog(int32 flags, ConstPStr prompt, Path start, Path chosen);

// Word 4 of a one-button, two-button or convert dialog block: the pending
// remote dialog (null when none).
constexpr int32 kPostedDialogRemoteWord = 16;
// What a remote panel is shown of a dialog block of kind 1, 2 or 8: the
// message (long text; the convert question formatted with the file name)
// and the button texts as short strings ({0} when none). False for another
// kind or when the convert question's texts cannot be read.
struct PostedDialogTexts {
    uChar message[256];
    uChar button1[256];
    uChar button2[256];
    LStrHandle longText; // the message as given (kinds 1 and 2), may be null
};
bool PostedDialogTextsOf(int32 kind, const void* block, PostedDialogTexts* out);
// A remote panel's answer into the block: kind 2 its Boolean, kind 8 the
// convert answer; kind 1 has none. The caller has checked that the clump
// still waits for the block.
void PostedDialogStoreAnswer(int32 kind, void* block, int32 answer);
// The remote front panel's part in the dialogs (postremote.cpp). Whether a
// VI among the waiting clump's VI and its callers has a remote front-panel
// observer.
bool PostedDialogIsRemote(QE* qe);
// Hands a one-button (1), two-button (2) or convert (8) dialog to the remote
// panel, starts its asynchronous reference and stores it in word 4 of the
// block: 1 when started (its completion fires the occurrence and returns the
// record), 0 when it could not be.
int32 PostedDialogStartRemote(int32 kind, void* block, QE* qe);
