// The targets, by the readers they feed: typed data (descriptors, the
// flattened form, variant records, the bit-compacted, flex and XML forms),
// resource files, and VI files, link information and archives; the
// packets of the remote-panel protocol.
#pragma once

#include <vector>

#include "tests/fuzz/fuzz.h"
#include "tools/resfixture/resfixture.h"

namespace qxfuzz {

void AddTypedDataTargets(std::vector<Target>& out);
void AddResourceTargets(std::vector<Target>& out);
void AddVITargets(std::vector<Target>& out);
void AddDioTargets(std::vector<Target>& out);
void AddRealTimeTargets(std::vector<Target>& out);
void AddGenMgrTargets(std::vector<Target>& out);
void AddKQTLTargets(std::vector<Target>& out);
void AddFPPacketTargets(std::vector<Target>& out);

// The count, offset and length words and the structure boundaries of a
// resource file the builder laid out, at base bytes into a seed.
void AddResourceLayout(Seed& s, const resfixture::Layout& layout, size_t base = 0);

} // namespace qxfuzz
