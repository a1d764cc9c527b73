// vidump: prints what a VI file, a VI library archive or an application
// resource file holds, validating every resource on the way; a fault is
// printed with the offset of the field at fault and the exit status is 1.
//
//   vidump FILE [--members]     (--members: also dump each archive member)

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/vifixture/appres.h"
#include "tools/vifixture/archive.h"

namespace {

int Dump(const vifixture::Bytes& bytes, bool members) {
    using namespace vifixture;
    const resfixture::ReadResult rr = resfixture::Read(bytes);
    if (!rr.ok()) {
        std::printf("not a resource file: %s: %s\n", resfixture::ReadErrorName(rr.error), rr.message.c_str());
        return 1;
    }
    const FourCC type = rr.contents.fileType;
    if (type == kTypeVI || type == kTypeControl) {
        std::fputs(ViText(ReadVI(bytes)).c_str(), stdout);
    } else if (type == Fcc("QXAR")) {
        const ArchiveRead a = ReadArchive(bytes);
        std::fputs(ArchiveText(a).c_str(), stdout);
        if (members)
            for (const ArchiveMember& m : a.members)
                if (Dump(m.contents, false)) return 1;
    } else {
        std::fputs(AppResText(ReadAppRes(bytes)).c_str(), stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vidump FILE [--members]\n");
        return 2;
    }
    const auto bytes = resfixture::LoadFile(argv[1]);
    if (!bytes) {
        std::fprintf(stderr, "vidump: cannot read %s\n", argv[1]);
        return 1;
    }
    try {
        return Dump(*bytes, argc > 2 && !std::strcmp(argv[2], "--members"));
    } catch (const vifixture::FormatError& e) {
        std::printf("fault at offset %zu: %s\n", e.offset, e.what());
    } catch (const std::exception& e) {
        std::printf("fault: %s\n", e.what());
    }
    return 1;
}
