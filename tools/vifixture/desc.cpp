// The vimake description language: a line-oriented reader that fills ViSpec,
// ArchiveSpec and AppResSpec and builds them in order.

#include "tools/vifixture/desc.h"

#include <map>
#include <sstream>

namespace vifixture {

namespace {

// Turns description text into finished file images, one line at a time. BuildDescription keeps the
// current block kind and one spec for each kind; a block's opening line resets its spec, the
// directive lines fill it, and "end" hands it to the matching builder. Each result joins the
// output list and an index by name, through which later archive members and instances find it, so
// a file must be described before the block that uses it. An exception raised while a line is
// handled stops the whole build and is reported with that line's number.
uint32_t U32Of(Scan& s) {
    return static_cast<uint32_t>(s.Int());
}

// Reads KEY=NUMBER pairs up to the end of the line. Each value replaces the whole field and is cut
// to the field's width. A viFlags given here after "reentrant" therefore drops the 0x20 bit unless
// the number includes it, while "reentrant" after it adds the bit.
void ApplyState(ViSpec& vi, Scan& s) {
    while (!s.AtEnd()) {
        const std::string key = s.Ident();
        s.Expect('=');
        const int64_t v = s.Int();
        InstrState& st = vi.state;
        if (key == "viFlags")
            st.viFlags = static_cast<uint32_t>(v);
        else if (key == "viFlags2")
            st.viFlags2 = static_cast<uint32_t>(v);
        else if (key == "execFlags")
            st.execFlags = static_cast<uint32_t>(v);
        else if (key == "eState")
            st.eState = static_cast<uint32_t>(v);
        else if (key == "priority")
            st.priority = static_cast<int16_t>(v);
        else if (key == "viType")
            st.viType = static_cast<int16_t>(v);
        else if (key == "execSystem")
            st.execSystem = static_cast<int32_t>(v);
        else if (key == "style")
            st.style = static_cast<int16_t>(v);
        else if (key == "kindFlags")
            st.kindFlags = static_cast<int16_t>(v);
        else if (key == "windowFlags")
            st.windowFlags = static_cast<int16_t>(v);
        else if (key == "rtMenu")
            st.rtMenu = static_cast<uint32_t>(v);
        else if (key == "content")
            st.contentBits = static_cast<int16_t>(v);
        else if (key == "word4")
            st.word4 = static_cast<uint32_t>(v);
        else if (key == "word5")
            st.word5 = static_cast<uint32_t>(v);
        else
            s.Fail("unknown state field '" + key + "'");
    }
}

// "TYPE [= VALUE]": the type runs up to a top-level '='.
std::pair<Td, std::optional<Value>> TypeAndValue(const std::string& text) {
    // Only an '=' outside quotes, parentheses and braces splits the text, so names and nested
    // types may contain one. In "I32 'x' = 2" the split falls at index 8, leaving "I32 'x' " for
    // the type and " 2" for the value.
    int nest = 0;
    bool quote = false;
    char q = 0;
    size_t k = 0;
    for (; k < text.size(); ++k) {
        const char ch = text[k];
        if (quote) {
            // Skips the escaped character, so an escaped quote does not end the quoted part.
            if (ch == '\\')
                ++k;
            else if (ch == q)
                quote = false;
            continue;
        }
        if (ch == '\'' || ch == '"') {
            quote = true;
            q = ch;
        } else if (ch == '(' || ch == '{') {
            ++nest;
        } else if (ch == ')' || ch == '}') {
            --nest;
        } else if (ch == '=' && nest == 0) {
            break;
        }
    }
    // The type has to be parsed first, since ParseValue reads the value according to it. Without
    // an '=' the caller gets nullopt, which keeps a missing value apart from one that was written
    // out.
    Td td = ParseTd(text.substr(0, k));
    if (k == text.size()) return {td, std::nullopt};
    return {td, ParseValue(text.substr(k + 1), td)};
}

} // namespace

std::vector<BuiltFile> BuildDescription(const std::string& text, const std::string& codeDir) {
    std::vector<BuiltFile> out;
    std::map<std::string, size_t> byName;
    std::istringstream lines(text);
    std::string line;
    int lineNo = 0;
    // The state lives outside the line loop because a block spans many lines. Only the spec that
    // matches block is being filled; the other two hold leftovers that their next opening line
    // clears.
    enum class Block { None, Vi, Archive, App } block = Block::None;
    std::string fileName;
    ViSpec vi;
    ArchiveSpec arc;
    AppResSpec app;
    // The reference points into out and is valid only until finish adds another file, so callers
    // must use it within their own directive.
    auto fileOf = [&](const std::string& n) -> const Bytes& {
        auto it = byName.find(n);
        if (it == byName.end()) throw std::invalid_argument("no file '" + n + "' made before");
        return out[it->second].bytes;
    };
    // The index is taken before push_back, so it is the new file's position. If a name is used
    // twice, both files stay in the output and later lookups find the newer one.
    auto finish = [&](Bytes bytes) {
        byName[fileName] = out.size();
        out.push_back({fileName, std::move(bytes)});
        block = Block::None;
    };
    while (std::getline(lines, line)) {
        // Blank and comment lines are counted too, so that reported numbers match the text.
        ++lineNo;
        try {
            Scan s(line);
            if (s.AtEnd() || s.Peek('#')) continue;
            const std::string word = s.Ident();
            // Outside a block the first word is the block kind and the rest of the line the file
            // name. The name is checked first, so a stray "end" alone is reported as a missing
            // file name.
            if (block == Block::None) {
                fileName = s.Rest();
                if (fileName.empty()) s.Fail("a block needs a file name");
                if (word == "vi" || word == "control") {
                    vi = ViSpec{};
                    vi.name = fileName;
                    // These are starting values; a later state line may still change viType.
                    if (word == "control") {
                        vi.fileType = kTypeControl;
                        vi.state.viType = 6;
                    }
                    block = Block::Vi;
                } else if (word == "archive") {
                    arc = ArchiveSpec{};
                    block = Block::Archive;
                } else if (word == "app") {
                    // An app block starts from the defaults, so its lines override or extend them
                    // and an empty block is valid input.
                    app = DefaultAppRes();
                    block = Block::App;
                } else {
                    s.Fail("expected vi, control, archive or app");
                }
                continue;
            }
            // Tested before the block's own directives, so it works alike in all three kinds.
            // Errors from the builders carry the number of the "end" line.
            if (word == "end") {
                if (block == Block::Vi)
                    finish(BuildVI(vi).bytes);
                else if (block == Block::Archive)
                    finish(BuildArchive(arc).bytes);
                else
                    finish(BuildAppRes(app));
                continue;
            }
            if (block == Block::Vi) {
                if (word == "id")
                    vi.resId = static_cast<int32_t>(s.Int());
                else if (word == "version")
                    vi.state.version = U32Of(s);
                else if (word == "layout") {
                    // "current" assigns nothing and leaves the layout as it stands.
                    const std::string l = s.Ident();
                    if (l == "old")
                        vi.layout = StateLayout::Old;
                    else if (l != "current")
                        s.Fail("layout is current or old");
                } else if (word == "state")
                    ApplyState(vi, s);
                else if (word == "reentrant")
                    vi.state.viFlags |= 0x20;
                else if (word == "conpane")
                    vi.conPane = ParseTd(s.Rest());
                else if (word == "data") {
                    auto [td, v] = TypeAndValue(s.Rest());
                    vi.data.push_back({td, v, false});
                } else if (word == "subvi") {
                    // The type is optional; without it conPane keeps its default.
                    SubVICall c;
                    c.name = s.Ident();
                    c.dsOffset = U32Of(s);
                    const std::string rest = s.Rest();
                    if (!rest.empty()) c.conPane = ParseTd(rest);
                    vi.subVIs.push_back(std::move(c));
                } else if (word == "xfun") {
                    ExternalFunction f;
                    f.dataIndex = U32Of(s);
                    f.name = s.Quoted();
                    if (f.name.find(':') == std::string::npos) s.Fail("xfun names library:function");
                    vi.functions.push_back(std::move(f));
                } else if (word == "code") {
                    // "code add" with codeDir "out" loads out/add.bin, while "code @x/y.bin" loads
                    // x/y.bin, with neither the directory nor the extension added.
                    std::string ref = s.Rest();
                    const std::string path =
                        !ref.empty() && ref[0] == '@' ? ref.substr(1) : codeDir + "/" + ref + ".bin";
                    auto bytes = resfixture::LoadFile(path);
                    if (!bytes) throw std::invalid_argument("cannot read code " + path);
                    // The parsed result is dropped; only the exception matters, which ties a bad
                    // resource to this line instead of to "end".
                    ParseCode(*bytes); // refuse a malformed code resource here
                    vi.code = *bytes;
                } else if (word == "tag") {
                    Tag t;
                    t.name = s.Quoted();
                    auto [td, v] = TypeAndValue(s.Rest());
                    t.type = td;
                    // A tag without a value gets an empty Value, unlike a data line, which passes
                    // the missing value on.
                    t.value = v.value_or(Value{});
                    vi.tags.push_back(std::move(t));
                } else if (word == "binding") {
                    Binding b;
                    b.url = s.Quoted();
                    b.flags = U32Of(s);
                    b.key = static_cast<int32_t>(s.Int());
                    if (!s.AtEnd()) b.secondary = static_cast<int32_t>(s.Int());
                    vi.bindings.push_back(std::move(b));
                } else if (word == "description")
                    vi.description = s.Quoted();
                else if (word == "title")
                    vi.title = s.Quoted();
                else if (word == "helptag")
                    vi.helpTag = s.Quoted();
                else if (word == "helppath")
                    vi.helpPath = ParseValue(s.Rest(), PathTd());
                else if (word == "compatible")
                    vi.oldestCompatible = U32Of(s);
                else if (word == "instance") {
                    const auto n = static_cast<int32_t>(s.Int());
                    vi.instances[n] = fileOf(s.Rest());
                } else
                    s.Fail("unknown VI directive '" + word + "'");
            } else if (block == Block::Archive) {
                if (word != "member") s.Fail("an archive block holds member lines");
                ArchiveMember m;
                m.name = s.Ident();
                // The member's name is also the lookup key, so it must equal the name of an
                // earlier block. The bytes are copied into the member.
                m.contents = fileOf(m.name);
                const resfixture::ReadResult rr = resfixture::Read(m.contents);
                // Contents that cannot be read as a resource file are still accepted and keep the
                // default type, kTypeVI.
                if (rr.ok()) m.type = rr.contents.fileType;
                while (!s.AtEnd()) {
                    const std::string opt = s.Ident();
                    if (opt == "top")
                        m.flags |= 0x10;
                    else if (opt == "stored")
                        m.compressed = false;
                    else
                        s.Fail("member options are top and stored");
                }
                arc.members.push_back(std::move(m));
            } else {
                // Repeating a vers id replaces the earlier record. "noextl 0" switches off
                // writeExtl0, and any other number switches off writeExtl1.
                if (word == "vers") {
                    const auto id = static_cast<int32_t>(s.Int());
                    VersRecord v;
                    v.version = U32Of(s);
                    v.text = s.Quoted();
                    app.vers[id] = v;
                } else if (word == "token") {
                    const auto n = static_cast<size_t>(s.Int());
                    auto& list = app.stringLists[kTokenList];
                    // Token numbers start at 1. A negative number becomes a huge size_t and is
                    // refused by the upper limit.
                    if (n == 0 || n > 4000) s.Fail("token number out of range");
                    // Growing fills the gap with empty strings: token 3 on an empty list makes
                    // three entries and sets the last. Existing longer lists are not cut.
                    if (list.size() < n) list.resize(n);
                    list[n - 1] = s.Ident();
                } else if (word == "noextl") {
                    (s.Int() == 0 ? app.writeExtl0 : app.writeExtl1) = false;
                } else {
                    s.Fail("unknown app directive '" + word + "'");
                }
            }
        } catch (const std::exception& e) {
            // Only the message text survives here; the offset held by a FormatError is not passed
            // on.
            throw std::invalid_argument("line " + std::to_string(lineNo) + ": " + e.what());
        }
    }
    // Without this check an unclosed last block would be dropped silently, since files are built
    // only at "end".
    if (block != Block::None) throw std::invalid_argument("description ends inside a block (missing end)");
    return out;
}

} // namespace vifixture
