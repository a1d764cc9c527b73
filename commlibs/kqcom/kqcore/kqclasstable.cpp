// The class table of the component core: which class index each class of
// the publishing client answers under, and its creator.
//
// The table is constant data: lookups need no lock and see the whole table
// from the first instruction on. A class joins the build by naming its
// creator (KQComCreator<T>) in its row; until then its row answers
// E_NOTIMPL. An index without a row answers E_FAIL.

#include "commlibs/kqcom/kqcore/kqcoreint.h"
#include "commlibs/kqcom/kqcore/kqsocket.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tlparserint.h"

namespace {

constexpr KQClassTableEntry kClassTable[] = {
    {kKQClassTessline, &KQTLTesslineCreator},
    {kKQClassAsyncSocket, &KQComAsyncSocketCreator},
    {kKQClassTLDParser, &KQTLTLDParserCreator},
    {kKQClassTabTextParser, &KQTLTabTextParserCreator},
    {kKQClassFlexPacketParser, &KQTLFlexPacketParserCreator},
    {kKQClassRIFFParser, &KQTLRIFFParserCreator},
    {kKQClassLinkParser, &KQTLLinkParserCreator},
    {kKQClassRawTextParser, &KQTLRawTextParserCreator},
    {kKQClassPeekStream, &KQTLPeekStreamCreator},
    {kKQClassNoProtocol, &KQTLNoProtocolCreator},
    {kKQClassTLTPProtocol, &KQTLTLTPProtocolCreator},
    {kKQClassFileProtocol, &KQTLFileProtocolCreator},
    {kKQClassSentrelProtocol, &KQTLSentrelProtocolCreator},
    {kKQClassTCPIPProtocol, &KQTLTCPIPProtocolCreator},
    {kKQClassDemoProtocol, &KQTLDemoProtocolCreator},
    {kKQClassTLTPBrowser, &KQTLTLTPBrowserCreator},
};

} // namespace

const KQClassTableEntry* KQComClassTable(int32* count) {
    *count = int32(sizeof kClassTable / sizeof kClassTable[0]);
    return kClassTable;
}
