// Host files of the host side: the engine's small stdio-like file requests
// (fopen, fclose, fread, freadline, fseek, ftell, feof, unlink) on files
// under one host root. Names that would leave the root (absolute names, "..",
// symbolic links pointing outside) are refused; every name is resolved
// beneath the root's open directory, never by a path checked earlier.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hostproxy/messages.h"

namespace hostproxy {

struct FileSettings {
    // The host root; made (with its parents) on the first file request.
    std::string root = "var/host";
    // Piece size of fread answers (at least 1).
    uint32_t freadChunk = 4096;
    // Files open at once; fopen beyond answers no file.
    uint32_t maxOpen = 64;
    // Resolve names by our own walk (openat with O_NOFOLLOW, one part at a
    // time) even where the kernel offers openat2; for tests of the fallback.
    bool resolveByWalk = false;
};

class HostFiles {
public:
    explicit HostFiles(const FileSettings& settings);
    ~HostFiles(); // closes every file
    HostFiles(const HostFiles&) = delete;
    HostFiles& operator=(const HostFiles&) = delete;

    static bool Serves(uint32_t type);
    // Every file request answers at once.
    Reply Handle(const Request& req);
    // Closes every file (a new session).
    void DropAll();
    uint32_t OpenCount() const;

    // Resolves a name under the root for tests and the handler: the opened
    // file descriptor (O_CLOEXEC, regular files only) or -1 with errno set.
    int OpenConfined(const std::string& name, int flags, int mode = 0644);

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

} // namespace hostproxy
