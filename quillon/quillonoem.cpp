// The product settings object.

#include "quillon/quillonoem.h"

#include <mutex>

namespace quillon {

namespace {

// Guards the current object, its reference count and both settings.
std::mutex gLock;
// Holds no reference of its own: the last Release clears it, and the next Instance makes a new
// object.
QuillonOEM* gCurrent = nullptr;

} // namespace

QuillonOEM* QuillonOEM::Instance() {
    std::lock_guard<std::mutex> hold(gLock);
    // A new object already starts with one reference, so only an existing one is counted up.
    if (gCurrent == nullptr)
        gCurrent = new QuillonOEM;
    else
        ++gCurrent->mRefs;
    return gCurrent;
}

int32_t QuillonOEM::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    std::lock_guard<std::mutex> hold(gLock);
    *out = nullptr;
    if (!(iid == kQnIidUnknown) && !(iid == kQnIidQuillonOEM)) return kQnENoInterface;
    // Counted directly because AddRef would lock gLock again, and std::mutex is not recursive.
    ++mRefs;
    *out = static_cast<IQuillonOEM*>(this);
    return kQnOk;
}

int32_t QuillonOEM::AddRef() {
    std::lock_guard<std::mutex> hold(gLock);
    return ++mRefs;
}

int32_t QuillonOEM::Release() {
    int32_t n = 0;
    {
        std::lock_guard<std::mutex> hold(gLock);
        n = --mRefs;
        // Cleared under the same lock as the count, so Instance cannot hand out an object about to
        // be deleted.
        if (n == 0 && gCurrent == this) gCurrent = nullptr;
    }
    if (n == 0) delete this;
    return n;
}

void QuillonOEM::SetProductName(const char16_t* text) {
    // Copied before locking; after the swap, the old text is freed once the lock is released.
    std::u16string copy = text == nullptr ? std::u16string() : std::u16string(text);
    std::lock_guard<std::mutex> hold(gLock);
    mProduct.swap(copy);
}

void QuillonOEM::AddAcceptedNames(const char16_t* const* texts, uint32_t count) {
    if (texts == nullptr) return;
    std::lock_guard<std::mutex> hold(gLock);
    // A null entry is added as an empty name, not skipped.
    for (uint32_t i = 0; i < count; ++i)
        mAccepted.emplace_back(texts[i] == nullptr ? u"" : texts[i]);
}

std::u16string QuillonOEM::GetProductName() {
    std::lock_guard<std::mutex> hold(gLock);
    return std::u16string(mProduct.data(), mProduct.size());
}

std::vector<std::u16string> QuillonOEM::GetAcceptedNames() {
    std::lock_guard<std::mutex> hold(gLock);
    // The copy is complete before the lock is released.
    return mAccepted;
}

} // namespace quillon
