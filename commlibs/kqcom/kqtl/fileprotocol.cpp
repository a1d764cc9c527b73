// The protocol of the "file" scheme: one file of the target opened for
// reading or for writing, handed to the connection as a byte stream so that
// the connection's parser reads values from it or writes one into it, with
// every step reported to the connection as a status.
//
// Names go through the engine's drive layer ("C:\data\x.tld" is
// <root>/C/data/x.tld; ".." never climbs out of the root), never the host's
// own paths. A name with a host part (a share, "\\host\path") is refused:
// the controller has no shares.
//
// Writing follows the handshake callers wait for: "Write ack: n",
// "Write begin: n", "Writing data to file.", the write through the parser,
// then "Write end: n" and, unless appending, "Data written.", with n
// counting writes modulo 32000.
//
// Locking: Connect, Disconnect, SyncRead and SyncWrite each hold the
// object's own lock for their whole run, callbacks into the connection
// included; the guard takes it only when the calling thread does not hold
// it, so a callback that re-enters on the same thread does not block. The
// stream side (Read, Write) is called only from inside those runs.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqtl/tlfiledialog.h"
#include "commlibs/kqcom/kqtl/tlfiledialogseams.h"
#include "commlibs/kqcom/kqtl/tlparserint.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

constexpr KQResult kReadWriteUnsupported = int32(0x8ABF0001u);
constexpr KQResult kCannotWriteFormat = int32(0x8ABE0003u);
constexpr int32 kCounterModulus = 32000;

enum : int32 {
    kTextWriting = 30,
    kTextWritten = 32,
    kTextCantWrite = 34,
    kTextCantRead = 35,
    kTextCantOpenWrite = 36,
    kTextReadyToWrite = 75,
    kTextReadyToRead = 76,
    kTextReadWriteMode = 310,
    kTextEndOfFile = 311,
};

constexpr const char* kFormats[] = {"ttext",      "txt", "htm", "html",       "text", "text/html",
                                    "text/plain", "tld", "tll", "flexpacket", "wav",  ""};

std::atomic<int32> gCounterStart{0};

int32 NothingChosen(KQTLFileSelection*) {
    return 0;
}
constexpr KQTLFileDialogSeams kNoFileDialogs{&NothingChosen, &NothingChosen};

constexpr char kDefaultFilter[] = "All Files (*.*)|*.*|Tessline Data Files (*.TLD)|*.TLD";
constexpr uInt32 kSelectionFlagMask = 0x11B80F;
constexpr uInt32 kSelectionFlagAdd = 0x80000;
constexpr uInt32 kSelectionSave = 0x20;
constexpr uInt32 kSelectionFileChars = 1000;

// The proposed file of a URL: its path, or a UNC name with a host.
std::string ProposedFile(const CTLURL& url) {
    std::string name = url.mHost.IsEmpty() ? url.mPath.Str() : "\\\\" + url.mHost.Str() + url.mPath.Str();
    const size_t q = name.find('?');
    if (q != std::string::npos) name.erase(q);
    return name;
}

// Arguments of the selection interface travel as 32-bit words; the
// pointers among them are the caller's objects (or null).
template <class T> T* Arg(int32 word) {
    return reinterpret_cast<T*>(uintptr_t(uInt32(word)));
}

KQResult LastErrorResult() {
    return int32(0x80070000u | (pl::GetLastError() & 0xFFFFu));
}

class CTL_FileProtocol : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>,
                         public ITesslineProtocol,
                         public ISequentialStream,
                         public ITesslineSelectURL {
public:
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {
            KQComPlainRow<CTL_FileProtocol, ITesslineProtocol>(&kIIDUnknown),
            KQComPlainRow<CTL_FileProtocol, ITesslineProtocol>(&kIIDTesslineProtocol),
            KQComPlainRow<CTL_FileProtocol, ISequentialStream>(&kIIDSequentialStream),
            KQComPlainRow<CTL_FileProtocol, ITesslineSelectURL>(&kIIDTesslineSelectURL), KQComEndRow()};
        return kMap;
    }

    CTL_FileProtocol() : mWriteCounter(gCounterStart.load()) {}
    virtual ~CTL_FileProtocol() { CloseFile(); }

    // ---- ITesslineProtocol ----

    KQResult Connect(ITesslineProtocolClient* client, CTLURL* url, uInt32 mode, int32) override {
        Call call(this);
        mClient = client;
        KQTLClientHold held(client);
        mMode = mode;
        CloseFile();
        if ((mode & kKQTLModeRead) && (mode & kKQTLModeWrite)) {
            Report(kKQTLStateError, kReadWriteUnsupported, kTextReadWriteMode);
            return kReadWriteUnsupported;
        }
        if (!url) return kE_POINTER;
        const bool share = !url->mHost.IsEmpty();
        mFileName = url->mPath;
        mFormat = url->mFormat;
        if (!KnownFormat(mFormat)) {
            Report(kKQTLStateError, kKQTLBadURL, kKQTLTextBadURL);
            return kS_OK;
        }
        if (IsTableText() && (mode & kKQTLModeWrite)) {
            Report(kKQTLStateError, kCannotWriteFormat, kTextCantWrite);
            return kCannotWriteFormat;
        }
        mIsLink = mFormat == "tll";
        ReadOptions();
        if (share) {
            // "\\host\path": no share exists on the controller.
            Report(kKQTLStateError, int32(0x80070000u | pl::ERROR_BAD_NETPATH),
                   (mode & kKQTLModeWrite) ? kTextCantOpenWrite : kTextCantRead);
            return kS_OK;
        }
        OpenFile();
        if (mode & kKQTLModeNoFirstRead) {
            if (mode & kKQTLModeWrite)
                Report((mode & kKQTLModeAutomatic) ? kKQTLStateActive : kKQTLStateIdle, kS_OK, kTextReadyToWrite);
            else if (mode & kKQTLModeRead)
                Report(kKQTLStateIdle, kS_OK, kTextReadyToRead);
        } else if (mFile == pl::INVALID_HANDLE_VALUE) {
            ReportText(kKQTLStateError, kE_FAIL, "Can't Open File", 0);
        } else if (!mIsLink) {
            ReportText(kKQTLStateActive, kS_OK, "Connected", 0);
        }
        return kS_OK;
    }

    KQResult Disconnect() override {
        Call call(this);
        CloseFile();
        mFileName = "";
        mFormat = "";
        mClient = nullptr;
        return kS_OK;
    }

    KQResult SyncRead() override {
        Call call(this);
        KQTLClientHold held(mClient);
        if (mFile == pl::INVALID_HANDLE_VALUE) {
            Report(kKQTLStateError, LastErrorResult(), kTextCantRead);
            return kS_OK;
        }
        for (;;) {
            const int64 before = Position();
            const KQResult hr = ReadStep();
            if (hr == kKQTLEndOfData) break;
            if (KQFailed(hr)) return hr;
            if (!(mMode & kKQTLModeAutomatic)) break;
            // A step that took nothing would take nothing again.
            if (mFile == pl::INVALID_HANDLE_VALUE || Position() == before) break;
        }
        return kS_OK;
    }

    KQResult SyncWrite(CZPFlex* value) override {
        Call call(this);
        ITesslineProtocolClient* client = mClient;
        KQTLClientHold held(client);
        if (mIsLink && !(mMode & kKQTLModeNoForward)) return kS_OK;
        if (IsTableText()) {
            Report(kKQTLStateError, kCannotWriteFormat, kTextCantWrite);
            return kCannotWriteFormat;
        }
        if (mFile == pl::INVALID_HANDLE_VALUE || !client) {
            Report(kKQTLStateError, LastErrorResult(), kTextCantOpenWrite);
            return kS_OK;
        }
        if (mTruncate) {
            pl::LONG high = 0;
            pl::SetFilePointer(mFile, 0, &high, pl::FILE_BEGIN);
            pl::SetEndOfFile(mFile);
        }
        mWriteCounter = (mWriteCounter + 1) % kCounterModulus;
        ReportCounted("Write ack: ");
        ReportCounted("Write begin: ");
        Report(kKQTLStateActive, kS_OK, kTextWriting);
        if (!mClient) return kS_OK; // disconnected from a report
        KQResult hr = client->WriteStream(static_cast<ISequentialStream*>(this), value);
        if (KQSucceeded(hr) && mFormat == "text" && (!mTruncate || !(mDelimiter == ";")) && mDelimiter.Length()) {
            uInt32 written = 0;
            hr = Write(mDelimiter.c_str(), uInt32(mDelimiter.Length()), &written);
            mDelimiterWritten = int32(written);
        }
        if (KQSucceeded(hr)) {
            ReportCounted("Write end: ");
            if (mTruncate && client->GetState() != kKQTLStateError) Report(kKQTLStateIdle, kS_OK, kTextWritten);
        } else {
            Report(kKQTLStateError, hr, kTextCantWrite);
        }
        return kS_OK;
    }

    // Slot 7: one parse step over the open file.
    virtual KQResult ReadStep() {
        Call call(this);
        ITesslineProtocolClient* client = mClient;
        if (mFile == pl::INVALID_HANDLE_VALUE || !client) return kE_FAIL;
        KQTLClientHold held(client);
        KQResult hr = kKQTLEndOfData;
        if (!mEof) {
            hr = client->ParseStream(static_cast<ISequentialStream*>(this), -1, mParseFlags);
            // Later steps reuse the parser the first one chose.
            mParseFlags &= ~1;
        }
        if (mFile == pl::INVALID_HANDLE_VALUE) return hr; // disconnected from a report
        if (hr != kKQTLEndOfData) {
            const int64 at = Position();
            uChar probe = 0;
            pl::DWORD got = 0;
            if (!pl::ReadFile(mFile, &probe, 1, &got, nullptr) || got == 0) {
                mEof = true;
                if (!mIsLink) Report(kKQTLStateIdle, kS_OK, kTextEndOfFile);
                return kKQTLEndOfData;
            }
            Seek(at);
            return hr;
        }
        if (!mIsLink) Report(kKQTLStateIdle, kS_OK, kTextEndOfFile);
        return hr;
    }

    // ---- ISequentialStream over the open file ----

    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        if (got) *got = 0;
        if (mFile == pl::INVALID_HANDLE_VALUE) return kE_FAIL;
        pl::DWORD done = 0;
        if (!pl::ReadFile(mFile, buf, n, &done, nullptr)) return LastErrorResult();
        if (got) *got = done;
        // As a C stream's end-of-file indicator: set by a read that found
        // fewer bytes than it asked for.
        if (done < n) mEof = true;
        return mEof ? kKQTLEndOfData : kS_OK;
    }

    KQResult Write(const void* buf, uInt32 n, uInt32* written) override {
        if (written) *written = 0;
        if (mFile == pl::INVALID_HANDLE_VALUE) return kE_FAIL;
        pl::DWORD done = 0;
        const bool ok = pl::WriteFile(mFile, buf, n, &done, nullptr);
        if (written) *written = done;
        // A failed or short write is not reported as written.
        if (!ok) return LastErrorResult();
        return done == n ? kS_OK : kE_FAIL;
    }

    // ---- ITesslineSelectURL ----

    KQResult SetClient(ITesslineProtocolClient*) override { return kE_NOTIMPL; }
    // (url, title IKQStr, flags, filter IKQStr, out chosen int32, out URL
    // IKQStr).
    KQResult Select(CTLURL* url, int32 title, int32 flags, int32 filter, int32 chosen, int32 urlOut) override {
        if (!url || !(url->mScheme == "file")) return kE_INVALIDARG;
        std::string dir, file = ProposedFile(*url);
        const pl::DWORD attributes = file.empty() ? pl::INVALID_FILE_ATTRIBUTES : pl::GetFileAttributesA(file.c_str());
        if (attributes != pl::INVALID_FILE_ATTRIBUTES && (attributes & pl::FILE_ATTRIBUTE_DIRECTORY)) {
            dir = file;
            file.clear();
        } else {
            const size_t cut = file.find_last_of("\\/");
            if (cut != std::string::npos) {
                dir = file.substr(0, cut);
                file.erase(0, cut + 1);
            }
        }
        IKQStr* filterText = Arg<IKQStr>(filter);
        std::string filters = filterText && filterText->GetLength() > 0
                                  ? std::string(filterText->GetBuffer(), size_t(filterText->GetLength()))
                                  : std::string(kDefaultFilter);
        for (char& c : filters)
            if (c == '|') c = 0;
        filters.push_back(0);
        filters.push_back(0);
        std::string titleText;
        if (IKQStr* t = Arg<IKQStr>(title)) titleText.assign(t->GetBuffer(), size_t(t->GetLength()));
        std::vector<char> buffer(kSelectionFileChars, 0);
        file.copy(buffer.data(), kSelectionFileChars - 1);
        KQTLFileSelection record{};
        record.structSize = sizeof record;
        record.filter = filters.c_str();
        record.file = buffer.data();
        record.maxFile = kSelectionFileChars;
        record.initialDir = dir.empty() ? nullptr : dir.c_str();
        record.title = titleText.empty() ? nullptr : titleText.c_str();
        record.flags = (uInt32(flags) & kSelectionFlagMask) | kSelectionFlagAdd;
        const KQTLFileDialogSeams& dialogs = gKQTLFileDialogSeams.Now();
        const int32 result = (uInt32(flags) & kSelectionSave) ? dialogs.saveFile(&record) : dialogs.openFile(&record);
        if (result) {
            // The selection answers the name in its buffer; a bare name is
            // joined to the folder it was chosen in, as the open check did.
            std::string path(buffer.data());
            const bool bare = path.find_first_of("\\/:") == std::string::npos;
            if (bare && !dir.empty()) path = dir + (dir.back() == '\\' ? "" : "\\") + path;
            if (IKQStr* out = Arg<IKQStr>(urlOut)) CKQStr(("file:" + path).c_str()).CopyToBuffer(out);
        }
        if (int32* out = Arg<int32>(chosen)) *out = result;
        return kS_OK;
    }

private:
    static bool KnownFormat(const CKQStr& format) {
        for (const char* f : kFormats)
            if (format == f) return true;
        return false;
    }
    bool IsTableText() const { return mFormat == "txt" || mFormat == "ttext"; }

    // Cuts the name at the first "?" and reads "name=value" pairs
    // separated by "&" while both parts are non-empty.
    void ReadOptions() {
        mTruncate = 1;
        mDelimiter = mDefaultDelimiter;
        const std::string name = mFileName.Str();
        const size_t q = name.find('?');
        if (q == std::string::npos) return;
        mFileName = name.substr(0, q).c_str();
        size_t at = q + 1;
        while (at <= name.size()) {
            const size_t amp = name.find('&', at);
            const std::string pair = name.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            const size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 >= pair.size()) break;
            const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
            if (key == "append") mTruncate = value == "true" ? 0 : 1;
            if (key == "delimiter") mDelimiter = value.c_str();
            if (amp == std::string::npos) break;
            at = amp + 1;
        }
        mDelimiterLength = mDelimiter.Length();
    }

    void OpenFile() {
        std::string name = mFileName.Str();
        // "file:///C:/x" leaves a slash before the drive letter.
        if (name.size() >= 3 && (name[0] == '/' || name[0] == '\\') && name[2] == ':') name.erase(0, 1);
        mEof = false;
        if (mMode & kKQTLModeWrite)
            mFile = pl::CreateFileA(name.c_str(), pl::GENERIC_WRITE, pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE,
                                    nullptr, pl::CREATE_ALWAYS, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
        else if (mMode & kKQTLModeRead)
            mFile = pl::CreateFileA(name.c_str(), pl::GENERIC_READ, pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE, nullptr,
                                    pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    void CloseFile() {
        if (mFile != pl::INVALID_HANDLE_VALUE) pl::CloseHandle(mFile);
        mFile = pl::INVALID_HANDLE_VALUE;
        mEof = false;
        mParseFlags = kInitialParseFlags;
    }

    int64 Position() {
        pl::LONG high = 0;
        const pl::DWORD low = pl::SetFilePointer(mFile, 0, &high, pl::FILE_CURRENT);
        return int64(uInt64(uInt32(high)) << 32 | low);
    }
    void Seek(int64 at) {
        pl::LONG high = pl::LONG(at >> 32);
        pl::SetFilePointer(mFile, pl::LONG(uInt32(at)), &high, pl::FILE_BEGIN);
        mEof = false;
    }

    void Report(int32 state, KQResult hr, int32 textId) {
        CKQStr text = KQTLText(textId);
        ReportStr(state, hr, &text, 0);
    }
    void ReportText(int32 state, KQResult hr, const char* text, int32 raw) {
        CKQStr t(text);
        ReportStr(state, hr, &t, raw);
    }
    void ReportCounted(const char* prefix) {
        CKQStr t;
        t.Format("%s%d", prefix, int(mWriteCounter));
        ReportStr(kKQTLStateActive, kS_OK, &t, 1);
    }
    // The client is held by the operation that reports (KQTLClientHold);
    // one that disconnected us from an earlier report is not called again.
    void ReportStr(int32 state, KQResult hr, CKQStr* text, int32 raw) {
        if (mClient) mClient->ProtocolSetStatus(state, hr, text, raw);
    }

    // One operation: the object lives and holds its lock to the end, even
    // when the connection lets go of it from a report.
    class Call {
    public:
        explicit Call(CTL_FileProtocol* self) : mSelf(self) {
            static_cast<ITesslineProtocol*>(mSelf)->AddRef();
            mLock.emplace(&mSelf->mLock);
        }
        ~Call() {
            mLock.reset();
            static_cast<ITesslineProtocol*>(mSelf)->Release();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        CTL_FileProtocol* mSelf;
        std::optional<CKQMutexLock> mLock;
    };

    static constexpr int32 kInitialParseFlags = 29;

    CKQMutex mLock;
    ITesslineProtocolClient* mClient = nullptr; // not counted between calls (KQTLClientHold)
    uInt32 mMode = kKQTLModeRead;
    CKQStr mFileName;
    CKQStr mFormat;
    CKQStr mDelimiter{";"};
    CKQStr mDefaultDelimiter{";"};
    pl::HANDLE mFile = pl::INVALID_HANDLE_VALUE;
    bool mEof = false;
    bool mIsLink = false;
    int32 mTruncate = 1;
    int32 mDelimiterLength = 1;
    int32 mDelimiterWritten = 0;
    int32 mParseFlags = kInitialParseFlags;
    int32 mWriteCounter = 0;
};

} // namespace

QXSeam<KQTLFileDialogSeams> gKQTLFileDialogSeams(&kNoFileDialogs);

void KQTLSetFileWriteCounterStart(int32 value) {
    gCounterStart.store(value < 0 ? 0 : value % kCounterModulus);
}

KQResult KQTLFileProtocolCreator(IUnknown* outer, const KQGUID& iid, void** out) {
    return KQComCreator<CTL_FileProtocol>(outer, iid, out);
}
