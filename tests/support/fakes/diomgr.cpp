// A fake distributed-I/O manager library ("GPQXMgr.dll") for the binding's
// tests: servers holding items of a path and two strings, a configuration
// flag, and switches that make it misbehave (strings longer than any room an
// engine could know, item lists that never end). Never loaded by make run.
//
// Built in a variant (QX_DIO_NO_DEVICE) that lacks "qxgpGetDevice", the last
// entry the engine resolves. The control API (QxDioFake_*) is plain C.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qxexport.h"
#include "qxtypes.h"

#define FX QX_EXTERN_C

namespace {

constexpr int32 kNoMoreItems = 34236;
constexpr int32 kNoSuchServer = 1;

struct Item {
    std::string path, first, second;
};

struct Server {
    std::string name;
    std::vector<Item> items;
};

struct State {
    std::mutex lock;
    std::vector<Server> servers;
    const Server* current = nullptr;
    size_t next = 0;
    bool configUpdated = false;
    int32 longStrings = 0; // > 0: every string of an item is that long
    bool endless = false;  // the item list never ends
    int32 inits = 0, closes = 0, lastCloseFlags = -1;
};

State& S() {
    static State sState;
    return sState;
}

using Lock = std::lock_guard<std::mutex>;

void Put(char* out, const std::string& text) {
    if (!out) return;
    if (S().longStrings > 0) {
        std::memset(out, 'x', size_t(S().longStrings));
        out[S().longStrings] = 0;
        return;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
}

} // namespace

FX int32 qxgpInitServerList(const char* serverName) {
    Lock hold(S().lock);
    ++S().inits;
    S().current = nullptr;
    S().next = 0;
    for (const Server& s : S().servers)
        if (serverName && s.name == serverName) S().current = &s;
    return S().current ? 0 : kNoSuchServer;
}

FX int32 qxgpGetNextItemPath(char* path, char* first, char* second) {
    Lock hold(S().lock);
    if (!S().current) return kNoMoreItems;
    if (S().endless) {
        const Item item{"endless/" + std::to_string(S().next++), "a", "b"};
        Put(path, item.path);
        Put(first, item.first);
        Put(second, item.second);
        return 0;
    }
    if (S().next >= S().current->items.size()) return kNoMoreItems;
    const Item& item = S().current->items[S().next++];
    Put(path, item.path);
    Put(first, item.first);
    Put(second, item.second);
    return 0;
}

FX uInt8 qxgpConfigUpdated() {
    Lock hold(S().lock);
    const bool updated = S().configUpdated;
    S().configUpdated = false;
    return updated ? 1 : 0;
}

FX int32 qxgpClose(int32 flags) {
    Lock hold(S().lock);
    ++S().closes;
    S().lastCloseFlags = flags;
    return 0;
}

// Entries the engine resolves but never calls.
FX int32 qxgpGetFPDefaults() {
    return 0;
}
FX int32 qxgpStartServer() {
    return 0;
}
FX int32 qxgpImportServer() {
    return 0;
}
FX int32 qxgpOpen() {
    return 0;
}
FX int32 qxgpConfigPath() {
    return 0;
}
FX int32 qxgpGetServerList() {
    return 0;
}
FX int32 qxgpGetCommResList() {
    return 0;
}
FX int32 qxgpGetDeviceList() {
    return 0;
}
FX int32 qxgpGetServer() {
    return 0;
}
FX int32 qxgpGetCommRes() {
    return 0;
}
#ifndef QX_DIO_NO_DEVICE
FX int32 qxgpGetDevice() {
    return 0;
}
#endif

// ---- Control API for the tests ----

FX void QxDioFake_Reset() {
    Lock hold(S().lock);
    S().servers.clear();
    S().current = nullptr;
    S().next = 0;
    S().configUpdated = false;
    S().longStrings = 0;
    S().endless = false;
    S().inits = S().closes = 0;
    S().lastCloseFlags = -1;
}

FX void QxDioFake_AddItem(const char* server, const char* path, const char* first, const char* second) {
    Lock hold(S().lock);
    Server* found = nullptr;
    for (Server& s : S().servers)
        if (s.name == server) found = &s;
    if (!found) {
        S().servers.push_back(Server{server, {}});
        found = &S().servers.back();
        S().current = nullptr; // the vector may have moved
    }
    found->items.push_back(Item{path, first, second});
}

FX void QxDioFake_SetConfigUpdated(int32 on) {
    Lock hold(S().lock);
    S().configUpdated = on != 0;
}

// "longStrings" (length of every string written, 0 off), "endless".
FX void QxDioFake_SetSwitch(const char* name, int32 value) {
    Lock hold(S().lock);
    if (!std::strcmp(name, "longStrings"))
        S().longStrings = value;
    else if (!std::strcmp(name, "endless"))
        S().endless = value != 0;
}

// "inits", "closes", "lastCloseFlags".
FX int32 QxDioFake_Get(const char* what) {
    Lock hold(S().lock);
    if (!std::strcmp(what, "inits")) return S().inits;
    if (!std::strcmp(what, "closes")) return S().closes;
    if (!std::strcmp(what, "lastCloseFlags")) return S().lastCloseFlags;
    return -1;
}
