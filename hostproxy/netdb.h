// The socket database calls of the host side (gethostname, gethostbyname,
// gethostbyaddr, getservbyname, getservbyport, getprotobyname,
// getprotobynumber) and the encodings of their WinSock entries on the
// channel. Look-ups may wait on the network, so they run on worker threads
// and answer through the sink.
#pragma once

#include <cstdint>
#include <memory>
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

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace hostproxy
