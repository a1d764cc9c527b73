// Linker names: the table of 751 chains of shared names. Owns the names and
// the chain heads; calls the string helpers for case-insensitive comparison
// and hashing. Main thread only: no locks.
#include "qxsource/vi/linkername.h"

#include <cstring>
#include <new>

#include "mgsource/dbgtools.h"
#include "qxapi/strings.h"

namespace {

LinkerName** gChains = nullptr;

uInt32 HashOf(ConstPStr name) {
    static const uChar kEmpty[1] = {0};
    return PStrHash(name ? name : kEmpty, 1);
}

int32 BucketOf(ConstPStr name) {
    return int32(HashOf(name) % uInt32(kLinkerNameChains));
}

void CopyText(uChar* dst, ConstPStr src) {
    int32 n = src ? src[0] : 0;
    dst[0] = uChar(n);
    if (n) std::memcpy(dst + 1, src + 1, size_t(n));
}

// The same bytes, case included: the usual way a name is found again, and
// cheaper to tell than a comparison that folds case.
// Compared here a word at a time rather than by a library call.
bool SameText(ConstPStr a, ConstPStr b) {
    const int32 n = a[0];
    if (b[0] != n) return false;
    int32 i = 1;
    for (; i + 3 <= n; i += 4) {
        uInt32 x, y;
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, b + i, 4);
        if (x != y) return false;
    }
    for (; i <= n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void Unlink(LinkerName* name) {
    if (!gChains) return;
    LinkerName** p = &gChains[BucketOf(name->text)];
    while (*p && *p != name)
        p = &(*p)->next;
    if (*p) *p = name->next;
}

} // namespace

MgErr LinkerNamesInit() {
    if (gChains) return kMgErrNone;
    gChains = new (std::nothrow) LinkerName*[kLinkerNameChains]();
    return gChains ? kMgErrNone : kMgErrMemFull;
}

void LinkerNamesUninit() {
    if (!gChains) return;
    for (int32 i = 0; i < kLinkerNameChains; ++i) {
        for (LinkerName* n = gChains[i]; n;) {
            LinkerName* next = n->next;
            delete n;
            n = next;
        }
    }
    delete[] gChains;
    gChains = nullptr;
}

int32 LinkerNameBucket(ConstPStr name) {
    return BucketOf(name);
}

int32 LinkerNameFindOrCreate(ConstPStr name, LinkerName** out) {
    *out = nullptr;
    if (!gChains && LinkerNamesInit() != kMgErrNone) return 0;
    static const uChar kEmpty[1] = {0};
    if (!name) name = kEmpty;
    const uInt32 hash = HashOf(name);
    const int32 bucket = int32(hash % uInt32(kLinkerNameChains));
    // A name compares equal only to names of the same hash: the chain is
    // walked comparing hashes first, and only a name of the same hash is
    // compared as text. Without a match, the ordered walk below finds the
    // place of a new name (and still finds one whose hash was not kept).
    for (LinkerName* q = gChains[bucket]; q; q = q->next)
        if (q->hash == hash && (SameText(q->text, name) || PStrCaseCmp(q->text, name) == 0)) {
            *out = q;
            return bucket;
        }
    LinkerName** p = &gChains[bucket];
    while (*p) {
        int32 c = PStrCaseCmp((*p)->text, name);
        if (c == 0) {
            *out = *p;
            return bucket;
        }
        if (c > 0) break;
        p = &(*p)->next;
    }
    auto* n = new (std::nothrow) LinkerName;
    if (!n) {
        DWarn("Was not able to allocate new LinkerName.");
        return 0;
    }
    n->refCount = 0;
    CopyText(n->text, name);
    n->hash = hash;
    n->next = *p;
    *p = n;
    *out = n;
    return bucket;
}

void LinkerNameAddRef(LinkerName* name) {
    if (name) ++name->refCount;
}

void LinkerNameRelease(LinkerName* name) {
    if (name && name->refCount > 0) --name->refCount;
}

void LinkerNameReleaseNow(LinkerName* name) {
    if (!name) return;
    if (name->refCount > 0) --name->refCount;
    if (name->refCount == 0) {
        Unlink(name);
        delete name;
    }
}

void LinkerNameSetText(LinkerName* name, ConstPStr text) {
    // Only a change of case keeps the name in its chain and order.
    if (!name) return;
    CopyText(name->text, text);
    name->hash = HashOf(name->text);
}

int32 RunLinkerNameSweep() {
    if (!gChains) return 0;
    int32 freed = 0;
    for (int32 i = 0; i < kLinkerNameChains; ++i) {
        LinkerName** p = &gChains[i];
        while (*p) {
            if ((*p)->refCount == 0) {
                LinkerName* dead = *p;
                *p = dead->next;
                delete dead;
                ++freed;
            } else {
                p = &(*p)->next;
            }
        }
    }
    return freed;
}

int32 LinkerNameCount() {
    if (!gChains) return 0;
    int32 n = 0;
    for (int32 i = 0; i < kLinkerNameChains; ++i)
        for (LinkerName* p = gChains[i]; p; p = p->next)
            ++n;
    return n;
}
