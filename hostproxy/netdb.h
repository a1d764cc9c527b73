// The socket database calls of the host side (gethostname, gethostbyname,
// gethostbyaddr, getservbyname, getservbyport, getprotobyname,
// getprotobynumber) and the encodings of their WinSock entries on the
// channel. Look-ups may wait on the network, so they run on worker threads
// and answer through the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostproxy/hostproxy.h"

namespace hostproxy {

// A hostent as the channel carries it.
struct HostEntry {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<std::vector<uint8_t>> addresses; // 4 bytes each, network order
};
struct ServEntry {
    std::string name;
    std::vector<std::string> aliases;
    uint16_t port = 0; // as WinSock stores it: network order in memory
    std::string proto;
};
struct ProtoEntry {
    std::string name;
    std::vector<std::string> aliases;
    uint16_t number = 0;
};

// Entry encodings: present (4), then the fields; a null entry is present 0.
// The caller adds the error word.
void EncodeHostEntry(Reply& r, const HostEntry* e);
void EncodeServEntry(Reply& r, const ServEntry* e);
void EncodeProtoEntry(Reply& r, const ProtoEntry* e);

// Look-ups (blocking; the resolver runs them on its workers). Each returns
// the WinSock error, 0 with the entry filled.
int32_t LookUpHostByName(const std::string& name, HostEntry& out);
int32_t LookUpHostByAddr(const std::vector<uint8_t>& addr, int32_t type, HostEntry& out);
int32_t LookUpServByName(const std::string& name, const std::string& proto, ServEntry& out);
int32_t LookUpServByPort(uint32_t port, const std::string& proto, ServEntry& out);
int32_t LookUpProtoByName(const std::string& name, ProtoEntry& out);
int32_t LookUpProtoByNumber(int32_t number, ProtoEntry& out);

// Test hook: a name table that answers gethostbyname and gethostbyaddr in
// place of the machine's resolver, so that tests can give loopback peers
// names. Every look-up it answers first waits delayMs (cut short when the
// resolver stops) and is counted. Names match ignoring ASCII case.
class TestNameTable {
public:
    // name -> address (IPv4, first component in the most significant byte).
    void AddForward(const std::string& name, uint32_t addr);
    void AddReverse(uint32_t addr, const std::string& name);
    void SetDelay(int32_t ms) { mDelayMs.store(ms); }
    int32_t Delay() const { return mDelayMs.load(); }
    // Look-ups asked of the table (counted when they arrive, before the delay).
    uint32_t Lookups() const { return mLookups.load(); }
    void Count() { mLookups.fetch_add(1); }
    // The answers (WinSock error, 0 with out filled).
    int32_t ByName(const std::string& name, HostEntry& out);
    int32_t ByAddr(const std::vector<uint8_t>& addr, int32_t type, HostEntry& out);

private:
    mutable std::mutex mLock;
    std::map<std::string, std::vector<uint32_t>> mForward; // lower-case names
    std::map<uint32_t, std::string> mReverse;
    std::atomic<int32_t> mDelayMs{0};
    std::atomic<uint32_t> mLookups{0};
};

class Resolver {
public:
    Resolver();
    ~Resolver(); // joins the workers (a look-up under way finishes first)
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    void SetSink(ReplySink* sink);
    static bool Serves(uint32_t type);
    // gethostname answers at once (true); the others are queued (false).
    bool Handle(const Request& req, Reply& reply);
    // Forgets queued look-ups; those under way are not answered.
    void DropAll();
    // Test hook: host look-ups go to table (null: the machine's resolver).
    void SetTestNames(std::shared_ptr<TestNameTable> table);

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace hostproxy
