// The VI Server node procedures as posted procedures (nodeseams.h).
//
// A procedure that answers at once has written its outputs; the posting
// service then fires the block's occurrence and takes its record back. A
// request that goes pending (a remote application answers later) keeps a
// posted handle whose hooks tie the completion to the posting: the outputs
// are written and the occurrence fired only while the posting clump still
// waits, and the posting's record goes back to the cache in every case.
//
// Main thread only: posted procedures and completions both run there.
#include "qxsource/app/nodeseams.h"

#include <cstring>

#include "qxapi/occur.h"
#include "qxsource/dio/postedkindseams.h"
#include "qxsource/dio/postproc.h"
#include "qxsource/server/callbyref.h"

namespace {

VIServerNodeRequest* RequestOf(void* block) {
    return reinterpret_cast<VIServerNodeRequest*>(static_cast<uInt8*>(block) + sizeof(PostedProcBlockHeader));
}

PostedProcRecHandle PostingOf(const VIServerPosted* p) {
    return static_cast<PostedProcRecHandle>(p->posting);
}

// A block run without a posting (no record in its header) has no clump
// to lose: it is always valid.
bool PostingValid(const VIServerPosted* p) {
    PostedProcRecHandle rec = PostingOf(p);
    return !rec || PostedProcTargetValid(rec);
}

void PostingEnd(VIServerPosted* p, bool completed) {
    PostedProcRecHandle rec = PostingOf(p);
    p->posting = nullptr;
    if (completed && p->occurrence && (!rec || PostedProcTargetValid(rec))) Occur(p->occurrence);
    if (rec) PostedProcRecReturn(rec);
}

constexpr VIServerPostingHooks kPostingHooks = {&PostingValid, &PostingEnd};

template <MgErr (*Proc)(VIServerNodeRequest*)> int32 PostedNodeProc(void* block) {
    if (!block) return 0;
    PostedProcBlockHeader h;
    std::memcpy(&h, block, sizeof h);
    VIServerNodeRequest* req = RequestOf(block);
    VIRec* target = h.rec ? static_cast<VIRec*>((**h.rec).vi) : nullptr;
    VIServerPosted* p = VIServerPostedNew(Proc, req, h.occurrence, target);
    if (!p) {
        // No handle, no request: the kind's error field is not known here,
        // so the clump goes on with the outputs as they were.
        return 0;
    }
    p->hooks = &kPostingHooks;
    p->posting = h.rec;
    // Pending: the completion ends the posting (it may have done so already,
    // when the answer came while the callback was attached).
    if (Proc(req) == kMgErrPending) return 1;
    // Finished: the posting service fires the occurrence and takes the
    // record back.
    p->posting = nullptr;
    VIServerPostedFree(p);
    return 0;
}

struct NodeKind {
    int32 kind;
    PostedProc proc;
};
constexpr NodeKind kNodeKinds[] = {
    {kNodeOpenVIRef, &PostedNodeProc<&OpenVIRefProc>},   {kNodeAttr, &PostedNodeProc<&AttrNodeProc>},
    {kNodeCloseRef, &PostedNodeProc<&CloseRefProc>},     {kNodeInvoke, &PostedNodeProc<&InvokeNodeProc>},
    {kNodeOpenAppRef, &PostedNodeProc<&OpenAppRefProc>}, {kNodeOpenObjRef, &PostedNodeProc<&OpenObjRefProc>},
    {kNodeNewVI, &PostedNodeProc<&NewVIProc>},           {kNodeNewVIObject, &PostedNodeProc<&NewVIObjectProc>},
    {kNodeTypeCast, &PostedNodeProc<&TypeCastRefProc>},
};

PostedProc PostedNodeKind(int32 kind) {
    for (const NodeKind& k : kNodeKinds)
        if (k.kind == kind) return k.proc;
    return nullptr;
}
constexpr PostedKindSeams kPostedNodeKinds = {&PostedNodeKind};

} // namespace

void AppInstallPostedNodeSeams() {
    gPostedNodeSeams.Install(&kPostedNodeKinds);
}

void AppRemovePostedNodeSeams() {
    gPostedNodeSeams.Remove();
}
