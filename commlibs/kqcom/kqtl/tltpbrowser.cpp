// The TLTP server browser: lists the data items of a TLTP server for a
// browsing user interface. It reads the server's reserved item
// "_tlinfo/ServerItemNames" through one ordinary publishing connection and
// turns each received list into a value with one attributed element per
// item, in byte order of the names: "Elt-1", "Elt-2", ... each the integer 0
// carrying "Name", "BrowseFlags", "URL" and, when the server sent them,
// "DataType" and "AccessRights".
//
// The list comes from a peer: a "Types" or "Permissions" attribute that is
// not one-dimensional, has another length than the names or holds an
// element that is no valid flattened value (no readable access right) is
// left out of every item, and the browse still succeeds.
//
// The browser has no lock of its own: its connection reports under the
// publishing lock, and the browser's end takes that lock to cut its callback
// object loose, so a report that comes later finds no browser.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "commlibs/kqcom/flexdata/flexformat.h"
#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"

namespace {

constexpr int32 kTextNotPermitted = 5;
constexpr int32 kTextIllegalName = 8;
constexpr int32 kTextNoBrowsing = 64;
constexpr int32 kBrowseFlags = 8;
constexpr uInt32 kListMode = kKQTLModeAutomatic | kKQTLModeRead;
constexpr const char* kListItem = "_tlinfo/ServerItemNames";

class CTLTPBrowser;

// The connection's callback: forwards to its browser while it has one.
class CTLCallback : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public ITesslineCallback {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CTLCallback, ITesslineCallback>(&kIIDUnknown),
                                               KQComPlainRow<CTLCallback, ITesslineCallback>(&kIIDTesslineCallback),
                                               KQComEndRow()};
        return kMap;
    }
    virtual ~CTLCallback() = default;

    KQResult OnDataUpdated(int32 cookie, CZPFlex* value) override;
    KQResult OnStatusChanged(int32 cookie, int32 state, KQResult hr, IKQStr* text) override;
    KQResult GetUserSession(IKQStr* name, int32 reserved, void** session) override;

    CTLTPBrowser* mBrowser = nullptr; // not counted: the browser owns us
};

// One item of the received list, in the server's order.
struct Item {
    std::string name;
    int32 index;
};

class CTLTPBrowser : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IKqComAsyncBrowser {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CTLTPBrowser, IKqComAsyncBrowser>(&kIIDUnknown),
                                               KQComPlainRow<CTLTPBrowser, IKqComAsyncBrowser>(&kIIDKqComAsyncBrowser),
                                               KQComEndRow()};
        return kMap;
    }

    // Makes the callback object and the connection.
    KQResult Construct() {
        void* made = nullptr;
        KQResult hr = KQComCreator<CTLCallback>(nullptr, kIIDTesslineCallback, &made);
        if (KQFailed(hr)) return hr;
        mCallbackObj = static_cast<CTLCallback*>(static_cast<ITesslineCallback*>(made));
        mCallbackObj->mBrowser = this;
        hr = KQTLCreateInstance(mCallbackObj, 0, &mTessline, 0);
        if (KQSucceeded(hr) && !mTessline) hr = kE_FAIL;
        return hr;
    }

    virtual ~CTLTPBrowser() {
        if (mTessline) {
            CKQMutexLock hold(KQTLPublishingLock());
            mTessline->Disconnect();
            if (mCallbackObj) mCallbackObj->mBrowser = nullptr;
        } else if (mCallbackObj) {
            mCallbackObj->mBrowser = nullptr;
        }
        ClearList();
        if (mClient) mClient->Release();
        if (mCallbackObj) mCallbackObj->Release();
        if (mTessline) mTessline->Release();
    }

    // ---- IKqComAsyncBrowser ----

    KQResult Browse(IKQWStr* server) override {
        if (!server) return kE_POINTER;
        CKQStr name(server);
        if (name.IsEmpty()) name = "localhost";
        mServer = name;
        mFolder = mServer;
        CKQStr url("tltp://");
        url += mFolder.c_str();
        url += "/";
        url += kListItem;
        mTessline->Open(&url, kListMode, 0);
        return kS_OK;
    }

    KQResult SetCallback(IAsyncBrowserClient* client) override {
        if (client) client->AddRef();
        if (mClient) mClient->Release();
        mClient = client;
        return kS_OK;
    }

    KQResult Reserved5(int32) override { return kS_OK; }

    // ---- Reports of the connection (through the callback object) ----

    virtual KQResult OnDataUpdated(int32, CZPFlex* value) {
        CZPFlex* result = new CZPFlex(0);
        ParseList(value);
        const KQResult hr = BuildResult(result);
        KQResult answer = hr;
        if (KQFailed(hr)) {
            if (mClient) mClient->OnBrowseFailed();
            answer = kE_FAIL;
        } else if (mClient) {
            CKQWStr server(mServer.c_str());
            answer = mClient->OnBrowseResult(&server, hr, result);
        }
        result->Release();
        return answer;
    }

    virtual KQResult OnStatusChanged(int32, int32 state, KQResult hr, IKQStr* text) {
        if (!mClient) return kS_OK;
        CKQStr t(text);
        if (state != kKQTLStateActive) {
            const std::string s = t.Str();
            const CKQStr illegal = KQTLText(kTextIllegalName);
            const CKQStr notPermitted = KQTLText(kTextNotPermitted);
            if ((!illegal.IsEmpty() && s.find(illegal.c_str()) != std::string::npos) ||
                (!notPermitted.IsEmpty() && s.find(notPermitted.c_str()) != std::string::npos))
                t = KQTLText(kTextNoBrowsing);
        }
        CKQWStr server(mServer.c_str());
        CKQWStr wide(t.c_str());
        mClient->OnBrowseStatus(&server, state, hr, &wide);
        return kS_OK;
    }

    virtual KQResult GetUserSession(IKQStr*, int32, void**) { return kE_NOTIMPL; }

    ITesslineCallback* Callback() { return mCallbackObj; }

private:
    void ClearList() {
        mNames.clear();
        for (CZPFlex* t : mTypes)
            if (t) t->Release();
        mTypes.clear();
        mPermissions.clear();
        mHaveTypes = false;
        mHavePermissions = false;
    }

    // Reads the names (up to the first that cannot be read), and the types
    // and access rights when the server sent them well formed.
    void ParseList(CZPFlex* value) {
        ClearList();
        if (!value || !value->HasValue()) return;
        CKQStr typesName("Types"), permissionsName("Permissions");
        const bool withTypes = value->FindAttribute(&typesName) == kS_OK;
        const bool withPermissions = value->FindAttribute(&permissionsName) == kS_OK;
        if (value->GetType() != kFlexArray || value->GetNumDims() != 1) return;
        const int32 count = value->GetNumElements();
        if (count <= 0) return;
        IFlexData* names = nullptr;
        if (KQFailed(value->CreateElementIterator(&names)) || !names) return;
        mNames.reserve(size_t(count));
        for (int32 i = 0; i < count; ++i) {
            if (i > 0 && KQFailed(names->Next(1))) break;
            CKQStr name;
            if (KQFailed(names->GetString(&name))) break;
            mNames.push_back({name.Str(), i});
        }
        names->Release();
        if (withTypes) mHaveTypes = ReadTypes(value, &typesName, count);
        if (withPermissions) mHavePermissions = ReadPermissions(value, &permissionsName, count);
    }

    // The attribute's value when it is a one-dimensional array of count
    // elements (its element iterator), else null.
    static IFlexData* AttributeElements(CZPFlex* value, CKQStr* name, int32 count) {
        IFlexData* attr = nullptr;
        if (value->GetAttribute(name, &attr) != kS_OK || !attr) {
            if (attr) attr->Release();
            return nullptr;
        }
        IFlexData* elements = nullptr;
        if (attr->GetType() == kFlexArray && attr->GetNumDims() == 1 && attr->GetNumElements() == count)
            attr->CreateElementIterator(&elements);
        attr->Release();
        return elements;
    }

    bool ReadTypes(CZPFlex* value, CKQStr* name, int32 count) {
        IFlexData* elements = AttributeElements(value, name, count);
        bool ok = elements != nullptr;
        for (int32 i = 0; ok && i < count; ++i) {
            if (i > 0 && KQFailed(elements->Next(1))) ok = false;
            CZPFlex* type = ok ? DataTypeOf(elements) : nullptr;
            if (!type) ok = false;
            mTypes.push_back(type);
        }
        if (elements) elements->Release();
        if (!ok) {
            KQTrace("CTLTPBrowser: the server's \"Types\" are malformed; the items go without \"DataType\"\n");
            for (CZPFlex* t : mTypes)
                if (t) t->Release();
            mTypes.clear();
        }
        return ok;
    }

    // Element of "Types": a nested value holding a one-dimensional array of
    // bytes that are one flattened value. The value, or null.
    static CZPFlex* DataTypeOf(IFlexData* element) {
        if (element->GetType() != kFlexVariant) return nullptr;
        CZPFlex* bytes = CZPFlexUnwrap(element);
        if (!bytes) return nullptr;
        CZPFlex* type = nullptr;
        const int32 n = bytes->GetType() == kFlexArray && bytes->GetNumDims() == 1 ? bytes->GetNumElements() : -1;
        if (n > 0) {
            std::vector<uChar> buffer(static_cast<size_t>(n));
            bool ok = KQSucceeded(bytes->GetArrayData(kFlexU8, n, buffer.data(), 0, 0));
            if (!ok) {
                // Other integer elements are taken when every one is a byte.
                std::vector<int32> wide(static_cast<size_t>(n));
                ok = KQSucceeded(bytes->GetArrayData(kFlexI32, int32(wide.size() * 4), wide.data(), 0, 0));
                for (int32 i = 0; ok && i < n; ++i) {
                    ok = wide[size_t(i)] >= 0 && wide[size_t(i)] <= 255;
                    buffer[size_t(i)] = uChar(wide[size_t(i)]);
                }
            }
            // The bytes must be one whole value with its data and nothing
            // after it: a peer's bytes are never read as a description with
            // made-up data.
            if (ok) ok = QXFlexValidate(buffer.data(), n, kQXFlexStrict | kQXFlexWithData) == n;
            if (ok) {
                type = new CZPFlex();
                if (KQFailed(type->SetFromFlattened(buffer.data(), n, nullptr, 0))) {
                    type->Release();
                    type = nullptr;
                }
            }
        }
        bytes->Release();
        return type;
    }

    bool ReadPermissions(CZPFlex* value, CKQStr* name, int32 count) {
        IFlexData* elements = AttributeElements(value, name, count);
        bool ok = elements != nullptr;
        for (int32 i = 0; ok && i < count; ++i) {
            int32 rights = 0;
            if ((i > 0 && KQFailed(elements->Next(1))) || KQFailed(elements->GetLong(&rights)))
                ok = false;
            else
                mPermissions.push_back(rights);
        }
        if (elements) elements->Release();
        if (!ok) {
            KQTrace("CTLTPBrowser: the server's \"Permissions\" are malformed; the items go without "
                    "\"AccessRights\"\n");
            mPermissions.clear();
        }
        return ok;
    }

    // The result's attributes, one per name read, numbered in byte order of
    // the names (equal names keep the server's order). E_FAIL for no name.
    //
    // Setting thousands of attributes one by one on one value searches and
    // moves its whole block each time; the block is put together from the
    // entries instead, as the one-by-one setting would leave it (newest
    // first), and checked whole before it is taken.
    KQResult BuildResult(CZPFlex* result) {
        if (mNames.empty()) return kE_FAIL;
        std::vector<Item> sorted = mNames;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
        std::vector<CZPFlex*> elements;
        elements.reserve(sorted.size());
        for (const Item& item : sorted)
            elements.push_back(MakeElement(item));
        KQResult hr = Assemble(result, elements);
        if (KQFailed(hr)) {
            hr = kS_OK;
            for (size_t k = 0; k < elements.size() && KQSucceeded(hr); ++k) {
                CKQStr key;
                key.Format("Elt-%ld", long(k + 1));
                hr = result->SetAttribute(&key, elements[k]);
            }
        }
        for (CZPFlex* e : elements)
            e->Release();
        return hr;
    }

    // The integer 0 carrying the item's attributes.
    CZPFlex* MakeElement(const Item& item) {
        CKQStr nameKey("Name"), flagsKey("BrowseFlags"), urlKey("URL"), typeKey("DataType"), rightsKey("AccessRights");
        CZPFlex* element = new CZPFlex(0);
        CZPFlex* text = new CZPFlex();
        CZPFlex* number = new CZPFlex(0);
        CKQStr name(item.name.c_str(), int32(item.name.size()));
        text->SetString(&name);
        element->SetAttribute(&nameKey, text);
        number->SetLong(kBrowseFlags);
        element->SetAttribute(&flagsKey, number);
        CKQStr url("tltp://");
        url += mFolder.c_str();
        url += "/";
        url += name;
        text->SetString(&url);
        element->SetAttribute(&urlKey, text);
        const size_t i = size_t(item.index);
        if (mHaveTypes && i < mTypes.size()) element->SetAttribute(&typeKey, mTypes[i]);
        if (mHavePermissions && i < mPermissions.size()) {
            number->SetLong(mPermissions[i]);
            element->SetAttribute(&rightsKey, number);
        }
        text->Release();
        number->Release();
        return element;
    }

    // A value's flattened bytes.
    static bool Flatten(CZPFlex* value, std::vector<uChar>* out) {
        CZPFlex* blob = new CZPFlex();
        const bool ok = KQSucceeded(value->CopyToBlob(blob)) && blob->GetBuffer() && blob->GetSize() >= 4;
        if (ok) out->assign(blob->GetBuffer(), blob->GetBuffer() + blob->GetSize());
        blob->Release();
        return ok;
    }

    // result (the integer 0 without attributes) with "Elt-1".. set to the
    // elements; E_FAIL when the block does not come out whole (the caller
    // then sets them one by one).
    static KQResult Assemble(CZPFlex* result, const std::vector<CZPFlex*>& elements) {
        std::vector<uChar> plain;
        if (!Flatten(result, &plain)) return kE_FAIL;
        const size_t tail = plain.size() - 4; // the description and data after the total
        std::vector<std::vector<uChar>> entries(elements.size());
        size_t total = plain.size();
        for (size_t k = 0; k < elements.size(); ++k) {
            CZPFlex* one = new CZPFlex(0);
            CKQStr key;
            key.Format("Elt-%ld", long(k + 1));
            std::vector<uChar> bytes;
            const bool ok = KQSucceeded(one->SetAttribute(&key, elements[k])) && Flatten(one, &bytes) &&
                            bytes.size() > plain.size() &&
                            std::equal(plain.begin() + 4, plain.end(), bytes.end() - std::ptrdiff_t(tail));
            one->Release();
            if (!ok) return kE_FAIL;
            entries[k].assign(bytes.begin() + 4, bytes.end() - std::ptrdiff_t(tail));
            total += entries[k].size();
        }
        if (total > size_t(0x7FFFFFF0)) return kE_OUTOFMEMORY;
        std::vector<uChar> block;
        block.reserve(total);
        block.resize(4);
        FlexPutI32(block.data(), int32(total));
        for (size_t k = entries.size(); k-- > 0;)
            block.insert(block.end(), entries[k].begin(), entries[k].end());
        block.insert(block.end(), plain.begin() + 4, plain.end());
        const int32 n = int32(block.size());
        if (QXFlexValidate(block.data(), n, kQXFlexStrict | kQXFlexWithData) != n) return kE_FAIL;
        return result->SetFromFlattened(block.data(), n, nullptr, 0);
    }

    ITessline* mTessline = nullptr;
    CTLCallback* mCallbackObj = nullptr;
    IAsyncBrowserClient* mClient = nullptr;
    CKQStr mServer;
    CKQStr mFolder;
    std::vector<Item> mNames;
    std::vector<CZPFlex*> mTypes;
    std::vector<int32> mPermissions;
    bool mHaveTypes = false;
    bool mHavePermissions = false;
};

KQResult CTLCallback::OnDataUpdated(int32 cookie, CZPFlex* value) {
    return mBrowser ? mBrowser->OnDataUpdated(cookie, value) : kS_OK;
}

KQResult CTLCallback::OnStatusChanged(int32 cookie, int32 state, KQResult hr, IKQStr* text) {
    return mBrowser ? mBrowser->OnStatusChanged(cookie, state, hr, text) : kS_OK;
}

KQResult CTLCallback::GetUserSession(IKQStr* name, int32 reserved, void** session) {
    return mBrowser ? mBrowser->GetUserSession(name, reserved, session) : kE_NOTIMPL;
}

} // namespace

KQResult KQTLTLTPBrowserCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    if (outer) return kE_INVALIDARG;
    if (!KQTLIsInitialized()) return kE_FAIL;
    auto* browser = new (std::nothrow) CKQComObject<CTLTPBrowser>();
    if (!browser) return kE_OUTOFMEMORY;
    browser->AddRef();
    KQResult hr = browser->Construct();
    if (KQSucceeded(hr)) hr = browser->QueryInterface(iid, out);
    browser->Release();
    return hr;
}

ITesslineCallback* KQTLTLTPBrowserCallback(IKqComAsyncBrowser* browser) {
    return browser ? static_cast<CTLTPBrowser*>(browser)->Callback() : nullptr;
}

extern "C" KQResult KQTLGetTLTPBrowser(IKqComAsyncBrowser** out) {
    if (!out) return kE_POINTER;
    *out = nullptr;
    void* made = nullptr;
    const KQResult hr = KQComCreateInstance(kKQClassTLTPBrowser, kIIDKqComAsyncBrowser, &made);
    if (KQSucceeded(hr)) *out = static_cast<IKqComAsyncBrowser*>(made);
    if (KQSucceeded(hr) && !*out) return kE_FAIL;
    return hr;
}
