// Publishing URLs: the parsed record a connection hands its protocol, the
// client options Open strips from a URL, and the tables that map a scheme to
// a protocol class and a format word to a parser class.
//
// Parsing is plain text work on the caller's thread: no lock, no state
// beyond the record. The tables are constant.

#include <cstring>

#include "commlibs/kqcom/kqtl/kqtlint.h"

namespace {

using Str = std::string;
constexpr size_t npos = Str::npos;

// Only ASCII A to Z change, whatever the locale, so bytes of multi-byte characters pass through
// untouched.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
Str ToLower(Str s) {
    for (char& c : s)
        c = Lower(c);
    return s;
}
// Only a is folded, so b must already be lower case or the two can't match.
bool SameNoCase(const Str& a, const char* b) {
    return ToLower(a) == b;
}
bool StartsWith(const Str& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A port is 1 to 5 decimal digits naming 1..65535; anything else makes the
// URL invalid rather than aiming a protocol at port 0 or a wrapped number.
bool ParsePort(const Str& text, int32* port) {
    // The five-digit cap also keeps n at 99999 or less, so the sum below can't overflow; "65536"
    // passes here and fails the range test.
    if (text.empty() || text.size() > 5) return false;
    int32 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
    *port = n;
    return true;
}

// Also serves as the row type of the format table, where scheme holds the format word.
struct SchemeRow {
    const char* scheme;
    uInt32 classIndex;
};
constexpr SchemeRow kSchemes[] = {
    {"", kKQClassNoProtocol},
    {"test", kKQClassNoProtocol},
    {"file", kKQClassFileProtocol},
    {"tltp", kKQClassTLTPProtocol},
    {"tcpip", kKQClassTCPIPProtocol},
    {"demofeed", kKQClassDemoProtocol},
    {"sentrel", kKQClassSentrelProtocol},
    {"quillon", kKQClassSentrelProtocol},
    {"gridpost", kKQClassSentrelProtocol},
};

constexpr KQTLProtocolListEntry kProtocolList[] = {
    {65, "gridpost"}, {66, "file"}, {68, "tcpip"}, {69, "demofeed"}, {77, "tltp"},
};

// Matched exactly, and Parse does not fold the format's case: "a.HTML" yields "HTML", which finds
// no row.
constexpr SchemeRow kFormats[] = {
    {"tll", kKQClassLinkParser},    {"tld", kKQClassTLDParser},       {"html", kKQClassRawTextParser},
    {"htm", kKQClassRawTextParser}, {"text", kKQClassRawTextParser},  {"text/html", kKQClassRawTextParser},
    {"txt", kKQClassTabTextParser}, {"ttext", kKQClassTabTextParser}, {"flexpacket", kKQClassFlexPacketParser},
};

} // namespace

// Works on locals and stores every field at the end, on failure too, so nothing of an earlier
// parse survives. After a failure the fields hold whatever was split off so far, and only mValid
// tells the difference.
bool CTLURL::Parse(const char* text) {
    Str u = text ? text : "";
    Str host, path, fragment, format, user, password;
    int32 port = 0;
    int32 formatGiven = 0;
    int32 valid = 0;
    const size_t colon = u.find(':');
    // Without a colon this takes the whole text; the colon == npos branch below clears it again.
    // Only this copy is lowered, u keeps its case.
    Str scheme = ToLower(u.substr(0, colon));
    bool stop = false;

    // An "opc" URL keeps its brackets and "#" as part of the text.
    if (scheme != "opc") {
        if (!u.empty() && u.back() == ']') {
            const size_t b = u.rfind('[');
            if (b == npos || b < 1) {
                stop = true;
            } else {
                // The count leaves out both brackets: "ab[txt]" has size 7 and b 2, giving 3
                // characters. An empty "[]" still sets formatGiven, which suppresses the guess
                // from the extension.
                format = u.substr(b + 1, u.size() - b - 2);
                u.erase(b);
                formatGiven = 1;
            }
        }
        if (!stop && !formatGiven) {
            const size_t question = u.find('?');
            if (question != npos && question >= 2 && u[question - 1] == ']') {
                const size_t q = question - 1;
                const size_t b = u.rfind('[');
                // A "[" after the "]" gives no format part: the text is
                // as malformed as one without any "[".
                if (b == npos || b < 1 || b > q) {
                    stop = true;
                } else {
                    format = u.substr(b + 1, q - b - 1);
                    u = u.substr(0, b) + u.substr(question);
                    formatGiven = 1;
                }
            }
        }
        if (!stop) {
            // Runs after the format part is cut, so "a#b[txt]" yields the fragment "b". A
            // "quillon" URL keeps its "#" in the text.
            const size_t h = u.rfind('#');
            if (h != npos && h > 0 && scheme != "quillon") {
                fragment = u.substr(h + 1);
                u.erase(h);
            }
        }
    }

    if (!stop) {
        if (colon == 1 && scheme.size() == 1 && scheme[0] >= 'a' && scheme[0] <= 'z') {
            scheme = "file";
            u = "file:" + u;
        } else if (StartsWith(u, "www.")) {
            scheme = "http";
            u = "http://" + u;
        } else if (StartsWith(u, "\\\\")) {
            scheme = "file";
            u = "file:" + u;
        } else if (colon == npos) {
            scheme.clear();
            stop = true;
        }
    }

    if (!stop) {
        // Searched afresh, because a prefix may have been added or the colon cut away with the
        // format part: "abc[x:y]" is now "abc", which gets an empty path and is rejected below.
        const size_t c = u.find(':');
        path = c == npos ? Str() : u.substr(c + 1);
        const Str t = path.substr(0, 2);
        const bool authority = t == "\\\\" || t == "//";
        // Only "file" and "opc" may go without "//" or "\\" after the colon; their path is then
        // everything after it.
        if (scheme != "file" && scheme != "opc" && !authority) stop = true;
        if (!stop && authority) {
            host = path.substr(2);
            const size_t slash = host.find_first_of("/\\");
            if (slash != npos) {
                path = host.substr(slash);
                host.erase(slash);
            } else {
                path.clear();
            }
            // The last "@" ends the user part and the first ":" inside it ends the name, so
            // "u:p@q@h" gives user "u", password "p@q" and host "h".
            const size_t at = host.rfind('@');
            if (at != npos) {
                user = host.substr(0, at);
                host.erase(0, at + 1);
                const size_t uc = user.find(':');
                if (uc != npos) {
                    password = user.substr(uc + 1);
                    user.erase(uc);
                }
            }
            // Must follow the removal of the user part, whose own colon would otherwise be taken
            // for the port's. "h:" has an empty port and is invalid; without a colon the port
            // stays 0.
            const size_t hc = host.find(':');
            bool portOk = true;
            if (hc != npos) {
                portOk = ParsePort(host.substr(hc + 1), &port);
                host.erase(hc);
            }
            if (host == "localhost" || (host.empty() && scheme == "tltp")) host = "127.0.0.1";
            if (!portOk) stop = true;
        }
    }

    if (!stop) {
        if (scheme != "quillon" && !formatGiven) {
            if (path.find('?') == npos) {
                const size_t d = u.rfind('.');
                const size_t last = u.find_last_of(":#?[]/\\");
                if (d != npos && d > 0 && (last == npos || d > last)) format = u.substr(d + 1);
            } else {
                // With a query, only the text before "?" is searched, so in "a.tll?d=1.5" the dot
                // of the value is ignored.
                const Str x = u.substr(0, u.find('?'));
                const size_t d = x.rfind('.');
                if (d != npos && d > 0) format = x.substr(d + 1);
            }
        }
        valid = 1;
    }

    mUrl = u.c_str();
    mScheme = scheme.c_str();
    mHost = host.c_str();
    mPath = path.c_str();
    mFragment = fragment.c_str();
    mFormat = format.c_str();
    mUser = user.c_str();
    mPassword = password.c_str();
    mPort = port;
    mFormatGiven = formatGiven;
    mValid = valid;
    return valid != 0;
}

// Needs a parsed url, as it reads the query left in mPath. The first "delimiter" pair wins, and
// one without "=" answers true with an empty string; out is untouched on false.
bool KQTLGetDelimiter(const CTLURL& url, CKQStr* out) {
    if (!(url.mFormat == "text")) return false;
    const Str& path = url.mPath.Str();
    const size_t q = path.find('?');
    if (q == npos) return false;
    size_t at = q + 1;
    for (;;) {
        const size_t amp = path.find('&', at);
        const Str pair = path.substr(at, amp == npos ? npos : amp - at);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == "delimiter") {
            *out = (eq == npos ? Str() : pair.substr(eq + 1)).c_str();
            return true;
        }
        if (amp == npos) return false;
        at = amp + 1;
    }
}

std::string KQTLApplyClientOptions(const char* text, KQTLClientOptions* options) {
    *options = KQTLClientOptions{};
    const Str s = text ? text : "";
    const size_t q = s.find('?');
    Str out = s.substr(0, q);
    if (q == npos) return out;
    bool first = true;
    size_t at = q + 1;
    for (;;) {
        const size_t amp = s.find('&', at);
        const Str token = s.substr(at, amp == npos ? npos : amp - at);
        const size_t eq = token.find('=');
        const Str name = token.substr(0, eq);
        const Str value = eq == npos ? Str() : token.substr(eq + 1);
        if (SameNoCase(name, "maxpackets") || SameNoCase(name, "clientbuffermaxpackets")) {
            options->hasMaxPackets = true;
            options->maxPackets = CKQStr(value.c_str()).ToLong();
        } else if (SameNoCase(name, "maxbytes") || SameNoCase(name, "clientbuffermaxbytes")) {
            options->hasMaxBytes = true;
            options->maxBytes = CKQStr(value.c_str()).ToLong();
        } else if (SameNoCase(name, "lossywrites")) {
            // The value must be exactly "true" or "false"; another value leaves the setting as it
            // was, yet the option is still removed from the URL.
            if (value == "true") options->lossyWrites = 1;
            if (value == "false") options->lossyWrites = 0;
        } else {
            // first tracks tokens kept, not tokens read, so the "?" goes before the first survivor
            // and disappears when none is left.
            out += first ? "?" : "&";
            out += token;
            first = false;
        }
        if (amp == npos) break;
        at = amp + 1;
    }
    return out;
}

// The comparison is case-sensitive and relies on the lowered scheme Parse stores. Null counts as
// "", which has a row and answers true; an unknown scheme gets the same class, so only the result
// tells them apart.
bool KQTLSchemeClass(const char* scheme, uInt32* classIndex) {
    for (const SchemeRow& row : kSchemes)
        if (std::strcmp(row.scheme, scheme ? scheme : "") == 0) {
            *classIndex = row.classIndex;
            return true;
        }
    *classIndex = kKQClassNoProtocol;
    return false;
}

// The caller gets a pointer to the constant table itself and must not free it.
const KQTLProtocolListEntry* KQTLProtocolList(int32* count) {
    *count = int32(sizeof kProtocolList / sizeof kProtocolList[0]);
    return kProtocolList;
}

// Unlike the scheme lookup, a miss leaves classIndex unwritten, so callers must check the result
// or preset it. Null and "" match no row.
bool KQTLFormatClass(const char* format, uInt32* classIndex) {
    for (const SchemeRow& row : kFormats)
        if (std::strcmp(row.scheme, format ? format : "") == 0) {
            *classIndex = row.classIndex;
            return true;
        }
    return false;
}
