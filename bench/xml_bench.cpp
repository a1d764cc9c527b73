// The XML form against libxml2 measured in the same run: writing an array of
// 10,000 clusters {I32, DBL, string} against libxml2's text writer producing
// the same elements, and reading it back against libxml2 parsing the same
// document into a tree (xmlReadMemory). "ratio" is our time over libxml2's
// (aim: below 1, the form being narrower than XML).

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cstdio>
#include <cstring>

#include "bench/support/bench_util.h"
#include "mgsource/memory/memory.h"
#include "qxapi/memory.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/xmlform.h"

namespace {

// This count is copied byte for byte into the array's 4-byte length prefix, so it has to stay an
// int32. Both writers take their element count from it.
constexpr int32 kClusters = 10000;
constexpr int32 kElt = 16; // I32 at 0, DBL at 4, string handle at 12 (packed)

// [{I32 "i", DBL "d", String "s"}] with names.
const uChar kClusterArray[] = {38, 0,   0x40, 0, 1,    0,    0xFF, 0xFF, 0xFF, 0xFF, 28, 0,    0x50,
                               0,  3,   0,    6, 0,    0x03, 0x40, 1,    'i',  6,    0,  0x0A, 0x40,
                               1,  'd', 10,   0, 0x30, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 1,  's'};
static_assert(sizeof kClusterArray == 38);

// Builds one handle holding a 4-byte count and then the packed records, 4 + 10000 * 16 = 160004
// bytes. Each record's string is a separate handle stored in its slot, so the caller must release
// the whole through the type descriptor.
UHandle MakeClusters() {
    MemInit();
    UHandle h = DSNewHClr(4 + kClusters * kElt);
    std::memcpy(*h, &kClusters, 4);
    for (int32 i = 0; i < kClusters; ++i) {
        uChar* e = *h + 4 + kElt * i;
        // Multiples of 1.25 have at most two decimals, so the "%.5f" used for the libxml2 side
        // drops no digits: i = 3 gives 3.75000.
        const double d = i * 1.25;
        std::memcpy(e, &i, 4);
        std::memcpy(e + 4, &d, 8);
        // Lengths cycle from 5 to 11 bytes: i = 6 gives 11 and i = 7 gives 5 again. LibxmlWrite's
        // 32-byte text buffer relies on this bound.
        const int32 len = 5 + i % 7;
        UHandle s = DSNewHClr(4 + len);
        std::memcpy(*s, &len, 4);
        // The first character is then replaced, by '&' in every third record, so that both writers
        // have markup to escape: i = 0 gives "&aaaa", i = 1 gives "xbbbbb".
        std::memset(*s + 4, 'a' + i % 26, size_t(len));
        (*s)[4] = i % 3 ? 'x' : '&';
        // The slot is only the 4 bytes from 12 to 16, so the handle goes through the store and
        // load helpers instead of a plain pointer copy.
        QxStoreHandle(e + 12, s);
    }
    return h;
}

const TD* ClusterArrayTD() {
    return TDAt(kClusterArray);
}

// libxml2 writing the same elements (numbers formatted by its printf).
void LibxmlWrite(UHandle h, xmlBufferPtr buf) {
    // The same buffer serves every iteration; without emptying it, each document would be appended
    // to the last.
    xmlBufferEmpty(buf);
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
    // v is passed on as a variadic argument, so its type must match fmt: int32 with "%d", double
    // with "%.5f".
    auto scalar = [&](const char* tag, const char* name, const char* fmt, auto v) {
        xmlTextWriterStartElement(w, BAD_CAST tag);
        xmlTextWriterWriteElement(w, BAD_CAST "Name", BAD_CAST name);
        xmlTextWriterWriteFormatElement(w, BAD_CAST "Val", fmt, v);
        xmlTextWriterEndElement(w);
    };
    xmlTextWriterStartElement(w, BAD_CAST "Array");
    xmlTextWriterWriteElement(w, BAD_CAST "Name", BAD_CAST "");
    xmlTextWriterWriteFormatElement(w, BAD_CAST "Dimsize", "%d", kClusters);
    for (int32 i = 0; i < kClusters; ++i) {
        const uChar* e = *h + 4 + kElt * i;
        int32 n;
        double d;
        std::memcpy(&n, e, 4);
        std::memcpy(&d, e + 4, 8);
        UHandle s = QxLoadHandle(e + 12);
        xmlTextWriterStartElement(w, BAD_CAST "Cluster");
        xmlTextWriterWriteElement(w, BAD_CAST "Name", BAD_CAST "");
        xmlTextWriterWriteFormatElement(w, BAD_CAST "NumElts", "%d", 3);
        scalar("I32", "i", "%d", n);
        scalar("DBL", "d", "%.5f", d);
        xmlTextWriterStartElement(w, BAD_CAST "String");
        xmlTextWriterWriteElement(w, BAD_CAST "Name", BAD_CAST "s");
        xmlTextWriterStartElement(w, BAD_CAST "Val");
        int32 len;
        std::memcpy(&len, *s, 4);
        char text[32];
        std::memcpy(text, *s + 4, size_t(len));
        // The stored string carries its length and no terminator, while libxml2 expects a C
        // string.
        text[len] = 0;
        xmlTextWriterWriteString(w, BAD_CAST text);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndElement(w);
        xmlTextWriterEndElement(w);
    }
    xmlTextWriterEndElement(w);
    // Freeing the writer flushes what is still pending into buf, which remains the caller's. The
    // content is complete only after this.
    xmlFreeTextWriter(w);
}

void BM_XmlWriteClusterArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = MakeClusters();
    const TD* td = ClusterArrayTD();
    LStrHandle out = nullptr;
    xmlBufferPtr buf = xmlBufferCreate();
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] { FlattenToXMLLStr(&out, td, &h, 0); });
        tBase += qxbench::Seconds([&] { LibxmlWrite(h, buf); });
        benchmark::DoNotOptimize(*out);
        benchmark::DoNotOptimize(xmlBufferContent(buf));
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    // Size of the engine's text from the last pass, read before the handle is disposed of.
    state.counters["bytes"] = double((*out)->cnt);
    xmlBufferFree(buf);
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
    DeflateData(td, &h, reinterpret_cast<uChar*>(&h) + 4);
}

void BM_XmlReadClusterArray(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    UHandle h = MakeClusters();
    const TD* td = ClusterArrayTD();
    LStrHandle text = nullptr;
    // The input text is made once, outside the timed sections, and both readers parse these same
    // bytes.
    FlattenToXMLLStr(&text, td, &h, 0);
    UHandle dst = nullptr;
    double tOurs = 0, tBase = 0;
    for (auto _ : state) {
        tOurs += qxbench::Seconds([&] {
            if (UnflattenFromXMLLStr(text, td, &dst, 0) != kMgErrNone) state.SkipWithError("read failed");
        });
        // Freeing the tree is inside the timed section, so the baseline covers building and
        // releasing it.
        tBase += qxbench::Seconds([&] {
            xmlDocPtr doc =
                xmlReadMemory(reinterpret_cast<const char*>((*text)->str), (*text)->cnt, "x.xml", nullptr, 0);
            if (!doc) state.SkipWithError("libxml2 parse failed");
            xmlFreeDoc(doc);
        });
        benchmark::DoNotOptimize(dst);
    }
    state.counters["ratio"] = qxbench::Ratio(tOurs, tBase);
    DeflateData(td, &dst, reinterpret_cast<uChar*>(&dst) + 4);
    DeflateData(td, &h, reinterpret_cast<uChar*>(&h) + 4);
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
}

// The time the library reports per iteration covers both sides together; the ratio counter is what
// separates them.
BENCHMARK(BM_XmlWriteClusterArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlReadClusterArray)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
