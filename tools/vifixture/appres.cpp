// The application resource file: defaults, writer and validating reader.

#include "tools/vifixture/appres.h"

namespace vifixture {

namespace {

using resfixture::Resource;

// Names of the tokens the engine reads by number; the rest are our own.
const std::map<int, std::string>& KnownTokens() {
    // Built once on the first call and shared afterwards. DefaultTokenNames looks up the numbers 1
    // to 511, so an entry added with a key outside that range would never reach the file.
    static const std::map<int, std::string> names = {
        {3, "viSearchPath"},
        {23, "promoteDWarnInternals.default"},
        {65, "debugDataSpaces"},
        {114, "timeFormat"},
        {115, "dateFormat"},
        {182, "server.vi.access"},
        {183, "server.vi.callsEnabled"},
        {184, "server.vi.propertiesEnabled"},
        {185, "server.app.propertiesEnabled"},
        {192, "VISAAutoClose"},
        {240, "httpServer.access"},
        {242, "RTTarget.ApplicationPath"},
        {243, "RTTarget.BuiltApplication"},
        {244, "RTTarget.StartupFolder"},
        {251, "preallocateUIEnabled"},
        {252, "server.vi.enabled"},
        {255, "server.app.enabled"},
        {335, "warnOnStartup"},
        {336, "server.tcp.connectionCheck"},
        {337, "server.vi.connectionCheck"},
        {340, "paletteSet.view"},
        {341, "paletteSet.controls"},
        {342, "paletteSet.functions"},
        {343, "paletteSet.tools"},
        {344, "showProfileWindow"},
        {350, "newVIMarked"},
        {352, "server.app.exportedVIs"},
        {354, "hideRootWindow"},
        {357, "httpServer.snapshots"},
        {398, "probesAutoClose"},
    };
    return names;
}

} // namespace

// The lambda runs once, on the first call, and every caller then gets a reference to the same
// vector, so the names stay valid for the life of the program.
const std::vector<std::string>& DefaultTokenNames() {
    static const std::vector<std::string> names = [] {
        // 512 slots give tokens 1 to 511. The loop starts at 1, which leaves slot 0 as an empty
        // string, so that index and token number agree.
        std::vector<std::string> v(512);
        for (size_t n = 1; n < v.size(); ++n) {
            auto it = KnownTokens().find(static_cast<int>(n));
            // Gaps in the known table are filled with a numbered name, so no token is left without
            // one: token 3 becomes "viSearchPath", token 4 becomes "configToken4".
            v[n] = it != KnownTokens().end() ? it->second : "configToken" + std::to_string(n);
        }
        return v;
    }();
    return names;
}

// Fills a fresh spec on each call, so a caller can change single entries before handing it to
// AppResContents without touching anyone else's defaults.
AppResSpec DefaultAppRes() {
    AppResSpec s;
    s.vers[1] = {kAppVersion, 0, "7.0.0"};
    s.vers[2] = {kAppVersion, 0, "KQ-RT 7.0"};
    s.vers[3] = {0x5008000, 0, "5.0.1"};
    s.vers[4] = {0x6002000, 0, "6.0.2"};
    s.vers[5] = {kAppVersion, 0, "English"};
    // Slot 0 is dropped because list items count from 1. The first element must be token 1; token
    // 3 then sits at tokens[2], which AppResText prints as item 3. Keeping slot 0 would shift each
    // name by one token.
    std::vector<std::string> tokens(DefaultTokenNames().begin() + 1, DefaultTokenNames().end());
    s.stringLists[kTokenList] = tokens;
    s.stringLists[301] = {"Untitled", "Untitled Control", "Untitled Global"};
    // A text is found by its place in the list, so the empty strings are placeholders and must
    // stay. "Find the VI" is item 6 and "Find the shared library" item 27; removing one blank
    // would move all the texts after it.
    s.stringLists[11501] = {"Find the file",
                            "",
                            "Find the subroutine library",
                            "",
                            "",
                            "Find the VI",
                            "",
                            "",
                            "Find \"%p\"",
                            "",
                            "",
                            "",
                            "",
                            "Find the control",
                            "Find the file",
                            "",
                            "",
                            "",
                            "Find the VI \"%p\"",
                            "Find the control \"%p\"",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "",
                            "Find the shared library"};
    // The "%p" markers are stored as they stand; nothing here fills them in. The blank sixth item
    // keeps the external function text at item 7.
    s.stringLists[14200] = {"The VI is broken.",
                            "A subVI is broken.",
                            "Flags %p",
                            "SubVI \"%p\" is missing.",
                            "Control \"%p\" is missing.",
                            "",
                            "External function \"%p\" is missing."};
    // Twelve items, again fixed by position: too old is 3, too new 4, corrupt 5, the two not-found
    // texts 8 and 9, and the last one 12.
    s.stringLists[14545] = {"",
                            "",
                            "The library \"%p\" is too old.",
                            "The library \"%p\" is too new.",
                            "The library is corrupt.",
                            "",
                            "",
                            "Library \"%p\" not found.",
                            "Library \"%p\" not found in \"%p\".",
                            "",
                            "",
                            "The library is not a code interface node."};
    s.strs[2023] = "The type definition is used inside \"%p\" recursively.";
    // The application's own texts: a hierarchy top without a title, the
    // memory-shortage alert, the quit question, the plug-in VIs and their
    // answer, the error dialog's message.
    s.stringLists[11504] = {"", "", "", "", "", "", "Untitled Hierarchy"};
    // The alert is item 2; the blank before it holds item 1.
    s.stringLists[317] = {"", "Quorvex RT is running out of memory."};
    s.stringLists[14537] = {"VIs are still running. Quit anyway?", "Quit"};
    s.stringLists[18400] = {"", "", "", "", "Open Plugin.vi", "", "Quit Plugin.vi"};
    s.stringLists[18401] = {"", "continue"};
    s.strs[3000] = "Error %ld occurred at %s.";
    // The HTTP server's texts: its default files, the file-type table and
    // the parts of its pages.
    s.stringLists[26000] = {"index.html", "www.log", "www"};
    // A flat list of pairs: odd items are extensions, even items the content type of the extension
    // before. Fourteen pairs make 28 strings. A new type needs both strings, or the later pairs
    // fall out of step.
    s.stringLists[26002] = {"htm",  "text/html",
                            "html", "text/html",
                            "txt",  "text/plain",
                            "css",  "text/css",
                            "js",   "application/javascript",
                            "png",  "image/png",
                            "jpg",  "image/jpeg",
                            "jpeg", "image/jpeg",
                            "gif",  "image/gif",
                            "ico",  "image/x-icon",
                            "json", "application/json",
                            "xml",  "text/xml",
                            "svg",  "image/svg+xml",
                            "pdf",  "application/pdf"};
    // These go out as "LST#", whose strings ReadAppRes takes with a 32-bit length. Both the order
    // of the entries and the number of "%s" in each matter to whatever formats them; the first one
    // takes two, for the title and the heading.
    s.longLists[26010] = {
        "<HTML><HEAD><TITLE>%s</TITLE></HEAD>\r\n<BODY><H1>%s</H1>\r\n",
        "</BODY></HTML>\r\n",
        "<P>The server could not answer this request.</P>\r\n",
        "<P>You are not allowed to view the panel of the VI \"%s\".</P>\r\n",
        "<P>The host \"%s\" is not allowed to reach this server.</P>\r\n",
        "<P>The VI \"%s\" is not in memory.</P>\r\n",
        "<P>The document \"%s\" was not found on this server.</P>\r\n",
        "<P>The address \"%s\" is too long.</P>\r\n",
        "<P>The server failed while answering this request:</P>\r\n<PRE>%s</PRE>\r\n",
        "<P>The method of this request is not implemented:</P>\r\n<PRE>%s</PRE>\r\n",
    };
    // Extensions carry no dot and have at most 3 characters, otherwise EncodeExtl throws when the
    // file is built.
    s.extl0 = {{Fcc("QXIN"), "vi"}, {Fcc("QXCC"), "ctl"}, {Fcc("QXAR"), "qlb"}, {Fcc("QXSB"), "qsb"}};
    s.extl1 = {{Fcc("sVIN"), "vit"}, {Fcc("sVCC"), "ctt"}};
    return s;
}

// The order and widths of the fields must match the "vers" branch of ReadAppRes, which reads them
// back one after the other.
Bytes EncodeVers(const VersRecord& v) {
    Out o;
    o.U32(v.version);
    o.U16(v.region);
    o.PStr(v.text);
    // The explicit move is needed to avoid a copy, because a member of a local object is not moved
    // implicitly on return.
    return std::move(o.bytes);
}

// Writes the count and then one fixed 8-byte entry per extension, so a table of four entries takes
// 4 + 4 * 8 = 36 bytes.
Bytes EncodeExtl(const std::vector<ExtEntry>& table) {
    Out o;
    o.U32(static_cast<uint32_t>(table.size()));
    for (const ExtEntry& e : table) {
        // Must come before the padding below: four characters would leave no room for the NUL that
        // ReadAppRes insists on, and with five the unsigned 4 - size would wrap to a huge count.
        if (e.ext.size() > 3) throw std::invalid_argument("extension over 3 characters: " + e.ext);
        o.Fourcc(e.type);
        o.Text(e.ext);
        // Fills the field to 4 bytes and thereby ends the text: "vi" gets two zeros, "ctl" one, an
        // empty extension four.
        o.Zeros(4 - e.ext.size());
    }
    return std::move(o.bytes);
}

// Resources are added type by type, and within the mapped types by ascending id because std::map
// iterates in key order. The same spec therefore gives the same sequence of resources.
resfixture::Contents AppResContents(const AppResSpec& plan) {
    resfixture::Contents c;
    c.fileType = Fcc("QXRS");
    c.creator = Fcc("QRVX");
    for (const auto& [id, v] : plan.vers)
        c.resources.push_back(MakeResource(Fcc("vers"), id, EncodeVers(v)));
    for (const auto& [id, list] : plan.stringLists)
        c.resources.push_back(MakeResource(Fcc("STR#"), id, resfixture::EncodeStrList(list)));
    // The type code ends in a space and differs from "STR#". ReadAppRes has no branch for it, so
    // these texts do not appear in AppResRead.
    for (const auto& [id, text] : plan.strs)
        c.resources.push_back(MakeResource(Fcc("STR "), id, resfixture::EncodeStr(text)));
    for (const auto& [id, list] : plan.longLists)
        c.resources.push_back(MakeResource(Fcc("LST#"), id, resfixture::EncodeLStrList(list)));
    // The flag, not the table's size, decides. An empty table with the flag set is still written,
    // with count 0, and ReadAppRes then reports it as present.
    if (plan.writeExtl0) c.resources.push_back(MakeResource(Fcc("EXTL"), 0, EncodeExtl(plan.extl0)));
    if (plan.writeExtl1) c.resources.push_back(MakeResource(Fcc("EXTL"), 1, EncodeExtl(plan.extl1)));
    return c;
}

Bytes BuildAppRes(const AppResSpec& plan) {
    return resfixture::Write(AppResContents(plan)).bytes;
}

// Reads the container first and throws if that fails, then decodes each resource by its type into
// the matching map. Types without a branch, and "EXTL" ids other than 0 and 1, are passed over
// without an error.
AppResRead ReadAppRes(std::span<const uint8_t> image) {
    const resfixture::ReadResult rr = resfixture::Read(image);
    if (!rr.ok())
        throw std::runtime_error(std::string("resource file: ") + resfixture::ReadErrorName(rr.error) + ": " +
                                 rr.message);
    AppResRead a;
    for (size_t k = 0; k < rr.contents.resources.size(); ++k) {
        const Resource& r = rr.contents.resources[k];
        // The same k indexes the resources and the map's references, so the two lists must run in
        // parallel. The reference supplies the base position for this reader.
        In in(r.data, rr.layout.map->refs[k].data);
        if (r.type == Fcc("vers")) {
            VersRecord v;
            v.version = in.U32();
            v.region = in.U16();
            v.text = in.PStr();
            // Should an id come twice, the later record replaces the earlier; the lists below
            // behave the same way.
            a.vers[r.id] = v;
        } else if (r.type == Fcc("STR#")) {
            // The count is taken as signed, so 0xFFFF reads as -1 and is refused. Zero is valid
            // and still enters an empty list in the map.
            const auto n = static_cast<int16_t>(in.U16());
            if (n < 0) in.Fail("negative string count");
            std::vector<std::string> list;
            for (int i = 0; i < n; ++i)
                list.push_back(in.PStr());
            a.stringLists[r.id] = std::move(list);
        } else if (r.type == Fcc("LST#")) {
            const uint32_t n = in.U32();
            // Each string needs at least its 4-byte length, so a larger count cannot be true. With
            // 10 bytes left, at most 2 strings fit.
            if (n > in.left() / 4) in.Fail("long-string count larger than the list");
            std::vector<std::string> list;
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t len = in.U32();
                if (len > in.left()) in.Fail("long string beyond the list");
                list.push_back(in.Text(len));
                // Skips the padding to a multiple of 4: a length of 5 skips 3 bytes, a length of 8
                // none, since the outer remainder turns 4 into 0. The last string is padded too.
                in.Raw((4 - len % 4) % 4);
            }
            a.longLists[r.id] = std::move(list);
        } else if (r.type == Fcc("EXTL") && (r.id == 0 || r.id == 1)) {
            const uint32_t n = in.U32();
            // An entry takes 8 bytes, 4 for the type and 4 for the extension, which bounds the
            // count before the loop starts.
            if (n > in.left() / 8) in.Fail("extension count larger than the table");
            std::vector<ExtEntry> t;
            for (uint32_t i = 0; i < n; ++i) {
                ExtEntry e;
                e.type = in.Fourcc();
                const std::string raw = in.Text(4);
                // The extension ends at the first NUL and whatever follows it in the field is
                // dropped. Requiring a NUL within 4 bytes keeps the result to 3 characters.
                const size_t nul = raw.find('\0');
                if (nul == std::string::npos) in.Fail("extension not NUL-terminated");
                e.ext = raw.substr(0, nul);
                t.push_back(e);
            }
            (r.id == 0 ? a.extl0 : a.extl1) = t;
            (r.id == 0 ? a.hasExtl0 : a.hasExtl1) = true;
        }
    }
    return a;
}

std::string AppResText(const AppResRead& a) {
    std::string out = "application resources\n";
    for (const auto& [id, v] : a.vers)
        out += "  vers " + std::to_string(id) + ": " + Hex32(v.version) + " region " + std::to_string(v.region) +
               " \"" + v.text + "\"\n";
    for (const auto& [id, list] : a.stringLists) {
        out += "  STR# " + std::to_string(id) + ": " + std::to_string(list.size()) + " strings\n";
        // Items print with their number counted from 1, and empty ones are left out, so a gap in
        // the numbers marks a blank. Printing stops after item 400: for the 511 default token
        // names the heading still says 511 strings.
        for (size_t i = 0; i < list.size() && i < 400; ++i)
            if (!list[i].empty()) out += "    " + std::to_string(i + 1) + " \"" + list[i] + "\"\n";
    }
    for (const auto& [id, list] : a.longLists)
        out += "  LST# " + std::to_string(id) + ": " + std::to_string(list.size()) + " strings\n";
    // Appends to the captured text. An absent table prints nothing, while a present but empty one
    // prints its label alone, which keeps the two cases apart.
    auto ext = [&](const char* n, bool has, const std::vector<ExtEntry>& t) {
        if (!has) return;
        out += std::string("  ") + n + ":";
        for (const ExtEntry& e : t) {
            out += ' ';
            out += FccText(e.type);
            out += '=';
            out += e.ext;
        }
        out += "\n";
    };
    ext("EXTL 0", a.hasExtl0, a.extl0);
    ext("EXTL 1", a.hasExtl1, a.extl1);
    return out;
}

} // namespace vifixture
