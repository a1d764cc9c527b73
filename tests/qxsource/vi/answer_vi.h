// A VI plan whose code (answer.bin of the fixture builder) answers its
// Boolean, the first data byte, through its one indicator when a caller from
// outside calls it: the form of a quit plug-in.
#pragma once

#include <string>

#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/td.h"
#include "tools/vifixture/vifile.h"

namespace qxtest {

inline vifixture::ViSpec AnswerVI(const std::string& name, bool held, const std::string& indicator = "continue") {
    namespace vf = vifixture;
    vf::ViSpec p;
    p.name = name;
    p.conPane = vf::ParseTd("Func(0; 0x100 Bool '" + indicator + "')");
    vf::DataElem answer;
    answer.type = vf::ParseTd("Bool");
    answer.def = vf::Value::Int(held ? 1 : 0);
    p.data.push_back(answer);
    vf::DataElem pad;
    pad.type = vf::ParseTd("Block(3)");
    p.data.push_back(pad);
    vf::DataElem tables;
    tables.type = vf::ParseTd("Block(236)");
    p.data.push_back(tables);
    auto code = resfixture::LoadFile(std::string(VI_CODE_DIR) + "/answer.bin");
    if (code) p.code = *code;
    return p;
}

} // namespace qxtest
