// A fake DLL-based code resource: exports GetQXSBHeader with a header whose
// version the test program chooses (QXTestHeaderVersion, exported by the
// test), and an entry that returns 31.

#define FX extern "C" __attribute__((visibility("default")))

extern "C" int QXTestHeaderVersion;

namespace {

int Entry() {
    return 31;
}

struct Header {
    unsigned words[3];
    int version;
    void* entry;
    unsigned rest[5];
};
static_assert(sizeof(Header) == 40);

Header gHeader;

} // namespace

FX Header* __attribute__((stdcall)) GetQXSBHeader() {
    gHeader.version = QXTestHeaderVersion;
    gHeader.entry = reinterpret_cast<void*>(&Entry);
    return &gHeader;
}
