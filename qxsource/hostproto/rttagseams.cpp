// The tag seam's least table: a target without tags.
#include "qxsource/hostproto/rttagseams.h"

#include "qxsource/hostproto/transport/rtcommand.h"

namespace {

void NobodyTold(uInt32) {}

constexpr RQXTagSeams kLeastTagSeams{&RQXAnswerAsAbsent, &RQXBuildDefaultBody, &NobodyTold};

} // namespace

QXSeam<RQXTagSeams> gRQXTagSeams{&kLeastTagSeams};
