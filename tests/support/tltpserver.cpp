// The scripted TLTP server: a listening socket and one thread that accepts,
// frames and decodes what the client sends and answers as configured.

// GCC 12 at -O2 reports byte-vector copies of the encoder as overflowing
// regions of size 0 (a known false positive of its inlined vector growth).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "tests/support/tltpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace tltptest {

namespace {

using namespace flexenc;

// Little-endian: the bytes 01 08 read as 0x0801. Neither reader checks bounds, so callers test the
// size first.
uint16_t GetU16(const Bytes& b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
}
int32_t GetI32(const Bytes& b, size_t at) {
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more does not
    // shift into the sign bit of an int.
    return int32_t(uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
                   (uint32_t(b[at + 3]) << 24));
}

Bytes Padded(Bytes data) {
    if (data.size() & 1) data.push_back(0);
    return data;
}

// Decodes a cluster message; false when the block is not one this client
// may send.
bool Decode(const Bytes& block, Message* m) {
    m->raw = block;
    // The block starts with a four-byte total, the code 0x0801 and a two-byte element count. The
    // descriptions follow from byte 8, then the data of all elements in the same order.
    if (block.size() < 8 || GetU16(block, 4) != 0x0801) return false;
    const int count = GetU16(block, 6);
    size_t at = 8;
    std::vector<Bytes> descs;
    for (int i = 0; i < count; ++i) {
        if (at + 4 > block.size()) return false;
        const int32_t size = GetI32(block, at);
        // A description's size counts its own four bytes, so 6 is the least that leaves room for a
        // type code. The copy drops the size, which puts the code at offset 0 of each entry in
        // descs.
        if (size < 6 || at + size_t(size) > block.size()) return false;
        descs.emplace_back(block.begin() + long(at) + 4, block.begin() + long(at) + size);
        at += size_t(size);
    }
    m->elements = count;
    const Bytes data(block.begin() + long(at), block.end());
    if (count < 1 || data.size() < 4 || GetU16(descs[0], 0) != 0x0300) return false;
    m->command = GetI32(data, 0);
    size_t d = 4;
    // Element 1: a name or an integer.
    if (count >= 2) {
        const uint16_t code = GetU16(descs[1], 0);
        if (code == 0x0900) {
            if (d + 4 > data.size()) return false;
            const int32_t n = GetI32(data, d);
            if (n < 0 || d + 4 + size_t(n) > data.size()) return false;
            m->name.assign(data.begin() + long(d) + 4, data.begin() + long(d) + 4 + n);
            // Skips the length, the text and the pad byte of an odd length: a five-letter name
            // moves d by 4 + 5 + 1 = 10.
            d += 4 + size_t(n) + size_t(n & 1);
        } else if (code == 0x0300 || code == 0x0301) {
            if (d + 4 > data.size()) return false;
            m->number = GetI32(data, d);
            d += 4;
        }
    }
    // Here d already stands past the name, so this reads the access flags that follow it.
    if (m->command == kConnectToItem && count >= 3 && d + 4 <= data.size()) m->number = GetI32(data, d);
    if ((m->command == kSetVal || m->command == kSetValWithReply) && count >= 3) {
        m->valueDesc = descs[2];
        size_t end = data.size();
        if (m->command == kSetValWithReply) {
            if (count < 4 || end < d + 4) return false;
            // The write id is the last four bytes, so the value is whatever lies between the name
            // and it. With a four-letter name and an integer value, data has 20 bytes: command
            // 0-3, name 4-11, value 12-15, id 16-19.
            end -= 4;
            m->writeId = uint32_t(GetI32(data, end));
        }
        m->valueData.assign(data.begin() + long(d), data.begin() + long(end));
    }
    return true;
}

} // namespace

size_t Count(const std::vector<Message>& messages, int32_t command) {
    size_t n = 0;
    for (const Message& m : messages)
        n += m.command == command ? 1 : 0;
    return n;
}

TLTPServer::TLTPServer(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kTLTPPort);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // On failure mListener stays -1 and no thread starts, so Ok() is false and the destructor has
    // nothing to join.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    mListener = fd;
    // Started last, since Serve reads mListener without the lock.
    mThread = std::thread([this] { Serve(); });
}

// The thread is joined before any descriptor is closed, because Serve still polls and reads them
// until it sees mStop.
TLTPServer::~TLTPServer() {
    mStop.store(true);
    if (mThread.joinable()) mThread.join();
    if (mListener >= 0) close(mListener);
    std::lock_guard<std::mutex> hold(mLock);
    for (const Conn& c : mConns)
        close(c.fd);
}

void TLTPServer::Serve() {
    // Touched by the serving thread alone, so it needs no lock.
    std::map<int, Bytes> pending; // received bytes not yet framed, by socket
    while (!mStop.load()) {
        std::vector<pollfd> fds = {{mListener, POLLIN, 0}};
        // Runs parallel to fds, giving each socket's connection number; the 0 is a filler for the
        // listener.
        std::vector<int> numbers = {0};
        {
            std::lock_guard<std::mutex> hold(mLock);
            for (const Conn& c : mConns) {
                fds.push_back({c.fd, POLLIN, 0});
                numbers.push_back(c.number);
            }
        }
        // The 20 ms timeout bounds how long an idle thread takes to notice mStop.
        if (poll(fds.data(), nfds_t(fds.size()), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept(mListener, nullptr, nullptr);
            if (fd >= 0) {
                // A client that stops reading cannot hold the serving thread.
                const timeval limit{60, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                std::lock_guard<std::mutex> hold(mLock);
                // Numbers start at 1. Appending keeps the newest connection at the back, where
                // SendLocked and CloseClient look for it.
                mConns.push_back({fd, mAccepted.fetch_add(1) + 1});
                mChanged.notify_all();
            }
        }
        // Works on the list taken before the poll; a connection accepted just above is first read
        // in the next round.
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int fd = fds[i].fd;
            uint8_t buf[8192];
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                // The entry leaves mConns under the lock before the close, so no sender can pick a
                // descriptor that is closed or reused. Its pending bytes go too, as a later
                // connection may get the same number.
                std::lock_guard<std::mutex> hold(mLock);
                mConns.erase(std::remove_if(mConns.begin(), mConns.end(), [&](const Conn& c) { return c.fd == fd; }),
                             mConns.end());
                close(fd);
                pending.erase(fd);
                mChanged.notify_all();
                continue;
            }
            Bytes& in = pending[fd];
            in.insert(in.end(), buf, buf + got);
            // TCP keeps no message boundaries, so one read may hold several blocks or part of one.
            // The total includes its own four bytes: with 30 bytes buffered and a total of 20, one
            // block is handled and 10 bytes wait for more.
            while (in.size() >= 4) {
                const int32_t total = GetI32(in, 0);
                // After a total outside 6 to 16777216 the next boundary is unknown, so everything
                // buffered is dropped. A total of 0 would also consume nothing and keep this loop
                // spinning.
                if (total < 6 || total > (1 << 24)) {
                    ++mMalformed;
                    in.clear();
                    break;
                }
                if (in.size() < size_t(total)) break;
                const Bytes block(in.begin(), in.begin() + total);
                in.erase(in.begin(), in.begin() + total);
                Handle(block, numbers[i], fd);
            }
        }
    }
}

// Runs on the serving thread. The message is recorded and answered under one hold of mLock, so a
// test woken by WaitFor continues only after the scripted answers went out, and what it pushes
// comes after them. The order of the ifs is the order on the wire: echo, reply, then the
// after-write value.
void TLTPServer::Handle(const Bytes& block, int connection, int fd) {
    Message m;
    if (!Decode(block, &m)) {
        ++mMalformed;
        return;
    }
    m.connection = connection;
    std::lock_guard<std::mutex> hold(mLock);
    mMessages.push_back(m);
    mChanged.notify_all();
    if (m.command == kIntro2 && mLogonLevel.load() >= 0)
        SendTo(fd, Build(kLoggedOn, {{Code(0x0300), I32Data(mLogonLevel.load())}}));
    if (m.command == kConnectToItem && mConfirm.load())
        SendTo(fd, Build(kConnectToItemSuccessful,
                         {{Code(0x0900), StringData(m.name)}, {Code(0x0300), I32Data(m.number & mGrantMask.load())}}));
    if ((m.command == kSetVal || m.command == kSetValWithReply) && mEcho.load() && !m.name.empty())
        SendTo(fd, Build(kSetVal, {{Code(0x0900), StringData(m.name)}, {m.valueDesc, m.valueData}}));
    if (m.command == kSetValWithReply && mReply.load())
        SendTo(fd, Build(kSetValReply, {{Code(0x0301), I32Data(int32_t(m.writeId))},
                                        {Code(0x0300), I32Data(mReplySuccess ? 1 : 0)}}));
    if ((m.command == kSetVal || m.command == kSetValWithReply) && !mAfterWriteDesc.empty() && !m.name.empty())
        SendTo(fd, Build(kSetVal, {{Code(0x0900), StringData(m.name)}, {mAfterWriteDesc, mAfterWriteData}}));
}

// Both parts change under the lock, so Handle cannot pair a new description with old data.
void TLTPServer::PushAfterWrites(const Bytes& valueDesc, const Bytes& valueData) {
    std::lock_guard<std::mutex> hold(mLock);
    mAfterWriteDesc = valueDesc;
    mAfterWriteData = valueData;
}

// Puts the command in front as element 0 and collects descriptions and data apart, since a block
// carries all descriptions before the data. Odd data gets a zero byte: 7 bytes take 8.
Bytes TLTPServer::Build(int32_t command, const std::vector<std::pair<Bytes, Bytes>>& elements) {
    std::vector<Bytes> descs = {Code(0x0300)};
    Bytes data = I32Data(command);
    for (const auto& [desc, d] : elements) {
        descs.push_back(desc);
        for (uint8_t byte : d)
            data.push_back(byte);
        if (d.size() & 1) data.push_back(0);
    }
    return Block(ClusterDesc(descs), data);
}

// Loops because send may take only part of the block. Callers hold mLock, which keeps messages
// from two threads from mixing on one socket.
bool TLTPServer::SendTo(int fd, const Bytes& block) {
    size_t at = 0;
    while (at < block.size()) {
        const ssize_t n = send(fd, block.data() + at, block.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// The caller must already hold mLock. The mutex is not recursive, so code that holds it uses this
// or SendTo, not SendRaw.
bool TLTPServer::SendLocked(const Bytes& block) {
    return !mConns.empty() && SendTo(mConns.back().fd, block);
}

bool TLTPServer::SendRaw(const Bytes& block) {
    std::lock_guard<std::mutex> hold(mLock);
    return SendLocked(block);
}

bool TLTPServer::LoggedOn(int32_t level) {
    return SendRaw(Build(kLoggedOn, {{Code(0x0300), I32Data(level)}}));
}

// The granted flags go out as given; the mask of ConfirmConnects applies only to scripted answers.
bool TLTPServer::ConfirmItem(const std::string& name, int32_t granted) {
    return SendRaw(
        Build(kConnectToItemSuccessful, {{Code(0x0900), StringData(name)}, {Code(0x0300), I32Data(granted)}}));
}

bool TLTPServer::PushValue(const std::string& name, const Bytes& valueDesc, const Bytes& valueData) {
    return SendRaw(Build(kSetVal, {{Code(0x0900), StringData(name)}, {valueDesc, valueData}}));
}

// The array's data is the count followed by the names, each padded to an even length on its own,
// as Build pads only the end of the whole element.
bool TLTPServer::PushItemList(const std::vector<std::string>& names) {
    Bytes data;
    PutI32(data, int32_t(names.size()));
    for (const std::string& n : names)
        for (uint8_t byte : Padded(StringData(n)))
            data.push_back(byte);
    return PushValue("_tlinfo/ServerItemNames", ArrayDesc(1, Code(0x0900)), data);
}

bool TLTPServer::SetValReply(uint32_t id, bool success) {
    return SendRaw(
        Build(kSetValReply, {{Code(0x0301), I32Data(int32_t(id))}, {Code(0x0300), I32Data(success ? 1 : 0)}}));
}

// The error code itself is sent as the message's command.
bool TLTPServer::Error(int32_t code, const std::string& name) {
    return SendRaw(Build(code, {{Code(0x0900), StringData(name)}}));
}

void TLTPServer::CloseClient() {
    // The serving thread closes the socket when it sees the end.
    std::lock_guard<std::mutex> hold(mLock);
    // The entry stays in mConns until Serve reads the end of stream, so ClientOpen may still be
    // true just after this call.
    if (!mConns.empty()) shutdown(mConns.back().fd, SHUT_RDWR);
}

std::vector<Message> TLTPServer::Received() {
    std::lock_guard<std::mutex> hold(mLock);
    return mMessages;
}

// pred runs with mLock held, so it must look only at the messages it is given; calling a method
// that locks, such as Received, would deadlock. At the timeout the result is pred's last answer.
bool TLTPServer::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred, int ms) {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] { return pred(mMessages); });
}

bool TLTPServer::ClientOpen() {
    std::lock_guard<std::mutex> hold(mLock);
    return !mConns.empty();
}

// True at once when no client has connected yet, so a test waits for the connection first.
bool TLTPServer::WaitClientsClosed(int ms) {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] { return mConns.empty(); });
}

// Counts connections accepted since the start, closed ones included, so count is a running total
// and not the number open now.
bool TLTPServer::WaitForConnection(int count, int ms) {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, std::chrono::milliseconds(ms), [&] { return mAccepted.load() >= count; });
}

} // namespace tltptest
