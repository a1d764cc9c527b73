// The posted dialogs shown on a remote front panel (postproc.h): a one-
// button, two-button or convert dialog of a clump whose VI (or a caller) a
// remote front panel controls is shown on that panel, and its answer comes
// back into the posted block.
//
// A dialog handed to the remote panel owns one QXRemoteDialog from the
// moment it is sent until the panel's answer, the loss of control or of the
// connection, or a send that never happened ends it: the dialog's pending
// reference then calls Done exactly once. Done writes the answer into the
// block only while the clump still waits for it, clears the block's remote
// word, fires the block's occurrence and gives the posting's record back to
// the cache (the procedure answered nonzero, so nobody else does).
//
// Main thread only: the posted procedures and the remote panels' answers
// both run there.
#include "qxsource/dio/postproc.h"

#include <cstring>
#include <new>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/occur.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/hostproto/fpasyncref.h"
#include "qxsource/hostproto/fpmsgset.h"

namespace {

struct QXRemoteDialog {
    FPDialogCall call; // first: Done finds the record from it
    void* block = nullptr;
    PostedProcRecHandle rec = nullptr;
    int32 kind = 0;
    bool starting = true;    // the send is still in progress
    bool endedEarly = false; // ended before the send returned
};

void ClearRemoteWord(void* block) {
    void* none = nullptr;
    std::memcpy(static_cast<uInt8*>(block) + kPostedDialogRemoteWord, &none, sizeof none);
}

void Done(FPDialogCall* call) {
    auto* d = reinterpret_cast<QXRemoteDialog*>(call);
    if (d->starting) {
        // Dropped unsent: the procedure answers 0 and the posting ends as
        // for a local dialog.
        d->endedEarly = true;
        return;
    }
    if (PostedProcTargetValid(d->rec)) {
        if (d->call.result >= 0) PostedDialogStoreAnswer(d->kind, d->block, d->call.result);
        ClearRemoteWord(d->block);
        if (const uInt32 occ = (**d->rec).occurrence) {
            if (MgErr err = Occur(occ)) DWarn("PostedProc's Occur failed. Error: %d", int(err));
        }
    }
    PostedProcRecReturn(d->rec);
    delete d;
}

VIRec* RemoteVIOf(QE* qe) {
    if (!qe || !qe->ds) return nullptr;
    VIRec* vi = nullptr;
    return FindRemoteFPObserver(qe->ds, &vi) ? vi : nullptr;
}

// Two button texts as the one label string of a two-button dialog:
// "first|second" (the first alone when there is no second).
void JoinButtons(const uChar* first, const uChar* second, uChar out[256]) {
    std::string s(reinterpret_cast<const char*>(first + 1), first[0]);
    if (second[0]) {
        s += '|';
        s.append(reinterpret_cast<const char*>(second + 1), second[0]);
    }
    if (s.size() > 255) s.resize(255);
    out[0] = uChar(s.size());
    std::memcpy(out + 1, s.data(), s.size());
}

} // namespace

bool PostedDialogIsRemote(QE* qe) {
    return RemoteVIOf(qe) != nullptr;
}

int32 PostedDialogStartRemote(int32 kind, void* block, QE* qe) {
    VIRec* vi = RemoteVIOf(qe);
    PostedDialogTexts texts;
    if (!vi || !block || !PostedDialogTextsOf(kind, block, &texts)) return 0;
    PostedProcRecHandle rec = nullptr;
    std::memcpy(&rec, static_cast<uInt8*>(block) + offsetof(PostedProcBlockHeader, rec), sizeof rec);
    if (!rec) return 0; // a block run without a posting has no record to finish
    auto* d = new (std::nothrow) QXRemoteDialog;
    if (!d) return 0;
    d->block = block;
    d->rec = rec;
    d->kind = kind;
    d->call.result = -1;
    d->call.done = &Done;
    std::string longText;
    if (texts.longText && *texts.longText && (*texts.longText)->cnt > 0)
        longText.assign(reinterpret_cast<const char*>((*texts.longText)->str), size_t((*texts.longText)->cnt));
    const char* lt = longText.empty() ? nullptr : longText.c_str();
    MgErr err;
    if (kind == 1) {
        err = FPPDialog(vi, 0, 0, texts.message, lt, &d->call);
    } else {
        uChar buttons[256];
        JoinButtons(texts.button1, texts.button2, buttons);
        err = FPPDialog2(vi, 0, 0, 0, texts.message, buttons, lt, &d->call, false);
    }
    d->starting = false;
    if (err || d->endedEarly) {
        // Never shown (no controlling client, no memory, or dropped): the
        // procedure ends as if answered locally without an answer.
        delete d;
        return 0;
    }
    std::memcpy(static_cast<uInt8*>(block) + kPostedDialogRemoteWord, &d, sizeof d);
    return 1;
}
