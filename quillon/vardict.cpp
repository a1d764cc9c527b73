// The networking library's ordered dictionary and its iterators.
//
// Entries live in a std::map ordered by VarData::Compare of the keys. Every
// slot catches what the map may throw (only an allocation failure), so no
// exception leaves the interface; a lookup of a missing key through the
// interface answers null, and only the engine's own GetOrThrow raises
// KeyErrorException.
//
// Dictionaries can hold themselves (directly or through others). The text
// form and the comparison stop descending after kMaxNesting levels, so such
// a value never exhausts the stack: a dictionary below that depth is written
// as "{}" and compares equal.

#include "quillon/vardict.h"

#include <new>
#include <string>

#include "quillon/qnstring.h"
#include "quillon/valuetext.h"

namespace {

// Our own identifier, answered only by VarDataDictionary objects: it lets
// one dictionary reach another's entries.
constexpr QnGuid kQxIidDictionaryObject = {
    0x51C0E2A4, 0x6D17, 0x4A3B, {0x9E, 0x21, 0x7B, 0x44, 0x0C, 0x85, 0xD2, 0x19}};

// The limit is inclusive: nested calls 1 to 64 descend, and the 65th is cut off.
constexpr int kMaxNesting = 64;
// One count per thread, shared by Compare and ToText: a recursion may pass through many
// dictionaries, so no single object could count its depth.
thread_local int tNesting = 0;

// Holds one level for as long as it lives, so early returns and exceptions give the level back
// too.
class NestingGuard {
public:
    NestingGuard() { ++tNesting; }
    ~NestingGuard() { --tNesting; }
    bool TooDeep() const { return tNesting > kMaxNesting; }
};

// Borrows the dictionary's map without taking a reference: the dictionary must outlive the
// iterator, and erasing the entry it stands on invalidates it.
class VarDataDictionaryIterator final : public IVarDataIterator {
public:
    VarDataDictionaryIterator(VarDataDictionary::Map* map, VarDataDictionary::Map::iterator at) : mMap(map), mAt(at) {}
    void Destroy() override { DeleteThis(); }
    void DeleteThis() override { delete this; }
    VarData* Value() override { return mAt == mMap->end() ? nullptr : &mAt->second; }
    // The map's order depends on its keys, so a caller must not change the key through this
    // pointer in a way that alters how it compares.
    VarData* Key() override { return mAt == mMap->end() ? nullptr : const_cast<VarData*>(&mAt->first); }
    VarData* ValueAgain() override { return Value(); }
    void Next() override {
        if (mAt != mMap->end()) ++mAt;
    }
    void Prev() override {
        // From the end position this steps to the last entry; in an empty map begin and end
        // coincide, so nothing moves.
        if (mAt != mMap->begin()) --mAt;
    }
    bool Equals(IVarDataIterator* other) override {
        if (other == nullptr) return false;
        // Compares the addresses of the stored keys, not their contents: two iterators match on
        // the same entry, and end positions match because both give null.
        return other->Key() == Key();
    }
    IVarDataIterator* Clone() override { return new (std::nothrow) VarDataDictionaryIterator(mMap, mAt); }

private:
    ~VarDataDictionaryIterator() = default;
    VarDataDictionary::Map* mMap;
    VarDataDictionary::Map::iterator mAt;
};

// Appends a key's or value's text to out.
void AppendText(std::u16string& out, const VarData& value) {
    const char* narrow = nullptr;
    const char16_t* wide = nullptr;
    if (value.GetText(&narrow)) {
        out.push_back(u'"');
        for (; *narrow != 0; ++narrow)
            out.push_back(QnNarrowToWideChar(*narrow));
        out.push_back(u'"');
    } else if (value.GetText(&wide)) {
        out.push_back(u'"');
        out.append(wide);
        out.push_back(u'"');
    } else if (value.Tag() == kVarDataDouble || value.Tag() == kVarDataBool || value.Tag() == kVarDataDictionary) {
        // Converts a copy, since the entry itself must keep its type. A value with any other tag
        // adds nothing, so key "a" with such a value is written {"a":}.
        VarData copy(value);
        copy.ConvertTo(kVarDataUnicode);
        if (copy.GetText(&wide)) out.append(wide);
    }
}

} // namespace

VarDataDictionary* VarDataDictionary::Make() {
    return new (std::nothrow) VarDataDictionary;
}

VarDataDictionary* VarDataDictionary::Of(IVarDataGuts* guts) {
    void* object = nullptr;
    if (guts == nullptr || guts->QueryInterface(kQxIidDictionaryObject, &object) != kQnOk) return nullptr;
    auto* dict = static_cast<VarDataDictionary*>(object);
    // Gives back the reference QueryInterface just took. The result is borrowed and stays valid
    // only while the caller's own hold on guts lasts.
    dict->Release();
    return dict;
}

int32_t VarDataDictionary::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (iid == IID_QnBase || iid == IID_IVarDataGuts || iid == IID_IVarDataDictionary ||
        iid == kQxIidDictionaryObject) {
        *out = static_cast<IVarDataDictionary*>(this);
        AddRef();
        return kQnOk;
    }
    *out = nullptr;
    return kQnENoInterface;
}

int32_t VarDataDictionary::AddRef() {
    return QnLockedIncrement(&mCount);
}

int32_t VarDataDictionary::Release() {
    // The new count is kept in a local because the object may be gone by the time it is returned.
    int32_t n = QnLockedDecrement(&mCount);
    if (n == 0) delete this;
    return n;
}

bool VarDataDictionary::ToBool() {
    return !mEntries.empty();
}

double VarDataDictionary::ToDouble() {
    return double(mEntries.size());
}

// Orders entry by entry, key before value, and the first difference decides; length counts only
// when one side runs out. So {1:5} is below {1:5, 2:0}, but {1:9} is above it. Anything that is
// not one of our dictionaries, null included, gives 1.
int32_t VarDataDictionary::Compare(IVarDataGuts* other) {
    VarDataDictionary* theirs = Of(other);
    // Testing identity first settles a dictionary compared with itself without descending.
    if (theirs == this) return 0;
    if (theirs == nullptr) return 1;
    NestingGuard guard;
    if (guard.TooDeep()) return 0;
    auto a = mEntries.begin();
    auto b = theirs->mEntries.begin();
    for (; a != mEntries.end() && b != theirs->mEntries.end(); ++a, ++b) {
        int32_t c = a->first.Compare(b->first);
        if (c == 0) c = a->second.Compare(b->second);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    if (a == mEntries.end() && b != theirs->mEntries.end()) return -1;
    return a == mEntries.end() ? 0 : 1;
}

VarData* VarDataDictionary::Set(const VarData* key, const VarData* value) {
    if (key == nullptr) return nullptr;
    try {
        // Copied before the key is inserted, so a failed copy leaves the map unchanged. A null
        // value is stored as an empty VarData.
        VarData copy = value == nullptr ? VarData() : *value;
        // An existing entry keeps its original key object, and only its value is replaced.
        VarData& stored = mEntries.try_emplace(*key).first->second;
        stored = copy;
        return &stored;
    } catch (...) {
        return nullptr;
    }
}

// The pointer refers to the value inside the map. Map nodes do not move, so it survives other
// insertions but not the erasing of its entry or the end of the dictionary.
VarData* VarDataDictionary::Get(const VarData* key) {
    if (key == nullptr) return nullptr;
    auto it = mEntries.find(*key);
    return it == mEntries.end() ? nullptr : &it->second;
}

VarData& VarDataDictionary::GetOrThrow(const VarData& key) {
    auto it = mEntries.find(key);
    if (it == mEntries.end()) throw KeyErrorException();
    return it->second;
}

VarData* VarDataDictionary::Item(const VarData* key) {
    if (key == nullptr) return nullptr;
    try {
        // An existing value is left as it is, so unlike Set this never overwrites.
        return &mEntries.try_emplace(*key).first->second;
    } catch (...) {
        return nullptr;
    }
}

IVarDataIterator* VarDataDictionary::Begin() {
    return new (std::nothrow) VarDataDictionaryIterator(&mEntries, mEntries.begin());
}

IVarDataIterator* VarDataDictionary::End() {
    return new (std::nothrow) VarDataDictionaryIterator(&mEntries, mEntries.end());
}

IVarDataIterator* VarDataDictionary::Find(const VarData* key) {
    // A null key ends up at the end position just like a missing one; a null iterator therefore
    // means only that no memory was available.
    auto at = key == nullptr ? mEntries.end() : mEntries.find(*key);
    return new (std::nothrow) VarDataDictionaryIterator(&mEntries, at);
}

void VarDataDictionary::Erase(const VarData* key) {
    if (key != nullptr) mEntries.erase(*key);
}

bool VarDataDictionary::Contains(const VarData* key) {
    return key != nullptr && mEntries.count(*key) != 0;
}

IVarDataDictionary* VarDataDictionary::Clone() {
    VarDataDictionary* copy = Make();
    if (copy == nullptr) return nullptr;
    try {
        copy->mEntries = mEntries;
    } catch (...) {
        // The copy still has the single reference from Make, so this destroys it along with any
        // entries already copied.
        copy->Release();
        return nullptr;
    }
    return copy;
}

char16_t* VarDataDictionary::ToText() {
    try {
        std::u16string text = u"{";
        NestingGuard guard;
        // Only the entries are skipped when too deep; both braces are still written, which keeps
        // the surrounding text balanced.
        if (!guard.TooDeep()) {
            bool first = true;
            for (const auto& [key, value] : mEntries) {
                if (!first) text.push_back(u',');
                first = false;
                AppendText(text, key);
                text.push_back(u':');
                AppendText(text, value);
            }
        }
        text.push_back(u'}');
        auto* out = new char16_t[text.size() + 1];
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        return out;
    } catch (...) {
        return nullptr;
    }
}

int32_t VarDataDictionary::Count() {
    return int32_t(mEntries.size());
}

IVarDataDictionary* NewVarDataDictionary() {
    return VarDataDictionary::Make();
}
