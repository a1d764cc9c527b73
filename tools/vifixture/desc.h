// The short text description that vimake turns into files. One directive a
// line; '#' starts a comment line. A block starts with "vi NAME", "control NAME",
// "archive NAME" or "app NAME" and runs to "end"; each block writes one file.
//
//   vi add.vi                  control ring.ctl
//     id 0                       version 0x7006061        layout current|old
//     state viFlags=0x20 execFlags=0x2000 eState=1 priority=1 viType=2 ...
//     reentrant                  (viFlags |= 0x20)
//     conpane Func(0; 0 I32 'x', 0 I32 'y', 0 I32 'sum')
//     data I32 'x' = 2           data I32 'sum'        (no stored default)
//     subvi mid.vi 328 [TYPE]    (the subVI's data space goes to offset 328)
//     code add                   (CODEDIR/add.bin) or code @file
//     tag 'owner' String = "me"  description "text"   title "text"
//     helptag "t"  helppath @"help/x.html"  compatible 0x7006061  instance 1 other.vi
//     binding "test://x/y" 0x81 0 [7]   (URL, flags, object key, secondary id; 'TlEL')
//     xfun 0 "lib.dll:Function"  (an 'XFun' link: the function's address goes to data element 0)
//   end
//   archive lib.qlb
//     member top.vi top [stored]   (a file made earlier in the description)
//   end
//   app qxapp.rsc
//     vers 1 0x7006062 "7.0.1"   token 3 viSearchPath   noextl 1
//   end
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/vifixture/appres.h"
#include "tools/vifixture/archive.h"

namespace vifixture {

struct BuiltFile {
    std::string name;
    Bytes bytes;
};

// Builds every file of a description. codeDir holds NAME.bin code resources.
// Throws std::invalid_argument with the line number on a bad description.
std::vector<BuiltFile> BuildDescription(const std::string& text, const std::string& codeDir);

} // namespace vifixture
