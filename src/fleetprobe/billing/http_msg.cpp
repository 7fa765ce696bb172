/*
 * Turns an HttpMsg's fields into HTTP/1.1 text in a caller's buffer and parses one complete
 * message back into those fields. Building writes the start line, then every entry of head_params
 * in map order, then the Content-Length line (and, for responses, Last-Modified), the blank line
 * and the body. Each piece goes through a bounds-checked append that moves one shared write
 * position forward and fails the whole dump when the piece does not fit. Parsing splits the text
 * at the first blank line and reads the start line and the field lines. It then reads either the
 * status code or the method, target, cgi_name and query parameters. A dump that asks for defaults
 * inserts them into head_params, where they stay for later dumps.
 */
#include "fleetprobe/billing/http_msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Folds only ASCII A to Z to lower case; every other byte passes through unchanged, so the result
// never depends on the locale.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Formats one text piece at pos; the piece must leave a spare byte (which
// receives vsnprintf's NUL). -1 when it does not.
int appendPiece(char* buf, uint32_t size, uint32_t& pos, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes at buf + pos with at most size - pos bytes. For example, size 10 and pos 4 leave 6, so a
// 5-character piece fits and pos becomes 9, while a 6-character piece is cut short by vsnprintf
// and reported as -1 with pos unchanged.
int appendPiece(char* buf, uint32_t size, uint32_t& pos, const char* format, ...) {
    // A position at or past the end leaves no room even for the NUL, and size - pos would wrap
    // below zero.
    if (pos >= size) {
        return -1;
    }
    uint32_t left = size - pos;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf + pos, left, format, args);
    va_end(args);
    // n is the full length the piece needed; n == left means vsnprintf dropped the last character
    // to make room for its NUL.
    if (n < 0 || static_cast<uint32_t>(n) >= left) {
        return -1;
    }
    pos += static_cast<uint32_t>(n);
    return 0;
}

// One "name: value\r\n" line at pos, byte for byte what appendPiece with
// "%s: %s\r\n" writes (each text up to its first NUL, the same spare byte and
// NUL), without a format call: a request has some twenty of them, and the
// formatting was most of the cost of writing one.
int appendHeadLine(char* buf,
                   uint32_t size,
                   uint32_t& pos,
                   const std::string& name,
                   const std::string& value) {
    // strlen stops at the first embedded NUL, as %s would, and never exceeds the string's size, so
    // the memcpy reads below stay inside each string.
    const size_t nameLen = strlen(name.c_str());
    const size_t valueLen = strlen(value.c_str());
    const size_t n = nameLen + 2 + valueLen + 2;
    // This is the same rule as appendPiece: the line needs n bytes plus one spare byte for the
    // NUL. Name "cmd" and value "20000" give n = 12, so at least 13 bytes must remain. The pos >=
    // size test comes first so that size - pos cannot wrap.
    if (pos >= size || n >= size - pos) {
        return -1;
    }
    char* out = buf + pos;
    memcpy(out, name.data(), nameLen);
    out += nameLen;
    *out++ = ':';
    *out++ = ' ';
    memcpy(out, value.data(), valueLen);
    out += valueLen;
    *out++ = '\r';
    *out++ = '\n';
    *out = '\0';
    pos += static_cast<uint32_t>(n);
    return 0;
}

// Writes the fields in std::map order, which is plain byte order of the exact names, so "Server"
// comes before "agent_id". It stops at the first line that does not fit.
int appendHeadLines(const std::map<std::string, std::string>& params,
                    char* buf,
                    uint32_t size,
                    uint32_t& pos) {
    for (const auto& field : params) {
        if (appendHeadLine(buf, size, pos, field.first, field.second) != 0) {
            return -1;
        }
    }
    return 0;
}

// The body may fill the buffer to its last byte.
int appendBody(const std::string& body, char* buf, uint32_t size, uint32_t& pos) {
    // No NUL follows a body, so pos == size is allowed with an empty body, and 2 remaining bytes
    // take a 2-byte body exactly.
    if (pos > size || body.size() > size - pos) {
        return -1;
    }
    if (!body.empty()) {
        memcpy(buf + pos, body.data(), body.size());
    }
    pos += static_cast<uint32_t>(body.size());
    return 0;
}

// Each row is a {name, value} pair; the capitalised names sort before the lower-case fields in
// head_params.
const char* const kDefaultHeaders[][2] = {
    {"Server", "vos-dizu"},
    {"Connection", "keep-alive"},
    {"Content-Type", "text/json"},
    {"Cache-Control", "max-age=292000"},
};

// insert leaves an entry of the same exact name alone, so a caller's "Server" survives, while a
// "server" entry does not block the default "Server". Always returns 0.
int setDefaults(std::map<std::string, std::string>& params) {
    for (const auto& field : kDefaultHeaders) {
        params.insert(std::make_pair(field[0], field[1]));
    }
    return 0;
}

}  // namespace

int HttpMsg::add_head_param(const std::string& name, const std::string& value) {
    head_params[name] = value;
    return 0;
}

int HttpMsg::add_head_param(const std::string& name, int32_t value) {
    return add_head_param(name, std::to_string(value));
}

int HttpMsg::add_head_param(const std::string& name, uint32_t value) {
    return add_head_param(name, std::to_string(value));
}

// Lower-cases the wanted name once and each stored name in turn, walking the map in byte order.
// With both "Msg_Seq" and "msg_seq" stored, the capitalised one is found first. The cost is linear
// in the number of fields.
const std::string* HttpMsg::findHead(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& field : head_params) {
        if (lower(field.first) == wanted) {
            return &field.second;
        }
    }
    return nullptr;
}

int HttpMsg::get_head_param(const std::string& name, std::string& value) const {
    const std::string* found = findHead(name);
    if (found == nullptr) {
        return -1;
    }
    value = *found;
    return 0;
}

int HttpMsg::get_head_param(const std::string& name, int& value) const {
    const std::string* found = findHead(name);
    if (found == nullptr) {
        return -1;
    }
    // strtoll stops at the first non-digit, so "12ab" gives 12. The value keeps only its low 32
    // bits through uint32_t before becoming int, so "4294967295" reads as -1 on two's-complement
    // targets.
    value = static_cast<int>(static_cast<uint32_t>(strtoll(found->c_str(), nullptr, 10)));
    return 0;
}

int HttpMsg::get_head_param(const std::string& name, unsigned& value) const {
    const std::string* found = findHead(name);
    if (found == nullptr) {
        return -1;
    }
    // With a 32-bit unsigned, only the low 32 bits of the 64-bit result survive, so "-1" reads as
    // 4294967295.
    value = static_cast<unsigned>(strtoll(found->c_str(), nullptr, 10));
    return 0;
}

int HttpMsg::add_url_param(const std::string& name, const std::string& value) {
    // Names are stored lower-cased so that get_url_param and the parsed query match regardless of
    // case. A second add under a name that differs only in case replaces the first, and the value
    // keeps its case.
    url_params[lower(name)] = value;
    return 0;
}

int HttpMsg::add_url_param(const std::string& name, int32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    return add_url_param(name, std::string(text));
}

int HttpMsg::add_url_param(const std::string& name, uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%u", value);
    return add_url_param(name, std::string(text));
}

int HttpMsg::add_url_param(const std::string& name, unsigned long long value) {
    // 32 bytes cover the 20 digits of the largest unsigned long long plus the NUL.
    char text[32];
    snprintf(text, sizeof(text), "%llu", value);
    return add_url_param(name, std::string(text));
}

int HttpMsg::get_url_param(const std::string& name, std::string& value) const {
    auto it = url_params.find(lower(name));
    if (it == url_params.end()) {
        return -1;
    }
    value = it->second;
    return 0;
}

int HttpMsg::set_default_req_header() {
    return setDefaults(head_params);
}

int HttpMsg::set_default_rsp_header() {
    return setDefaults(head_params);
}

// Only HTTP_TYPE_REQ dumps as a request; any other http_type dumps as a response. Defaults added
// here stay in head_params, so a later dump of the same object carries them even with
// with_default_headers false.
int HttpMsg::dump_http_data(char* buf, uint32_t size, uint32_t& len, bool with_default_headers) {
    if (http_type == HTTP_TYPE_REQ) {
        if (with_default_headers) {
            set_default_req_header();
        }
        return dump_http_req_data(buf, size, len, true, 0);
    }
    if (with_default_headers) {
        set_default_rsp_header();
    }
    return dump_http_rsp_data(buf, size, len, true, 0);
}

int HttpMsg::dump_http_data_without_body(char* buf,
                                         uint32_t size,
                                         uint32_t& len,
                                         uint32_t content_length,
                                         bool with_default_headers) {
    if (http_type == HTTP_TYPE_REQ) {
        if (with_default_headers) {
            set_default_req_header();
        }
        return dump_http_req_data(buf, size, len, false, content_length);
    }
    if (with_default_headers) {
        set_default_rsp_header();
    }
    return dump_http_rsp_data(buf, size, len, false, content_length);
}

int HttpMsg::dump_http_req_data(char* buf,
                                uint32_t size,
                                uint32_t& len,
                                bool with_body,
                                uint32_t content_length) {
    // An act outside the three cases leaves the method empty, so the line starts with a space.
    const char* method = "";
    switch (act) {
        case HTTP_ACT_GET:
            method = "GET";
            break;
        case HTTP_ACT_POST:
            method = "POST";
            break;
        case HTTP_ACT_HEAD:
            method = "HEAD";
            break;
    }
    std::string query;
    // Builds "?name=value&..." in byte order of the lower-cased names, and an empty value yields
    // the bare name: a=1 and b="" give "?a=1&b". pop_back drops the trailing '&' that the loop
    // always leaves.
    if (!url_params.empty()) {
        query = "?";
        for (const auto& param : url_params) {
            query += param.first;
            if (!param.second.empty()) {
                query += "=" + param.second;
            }
            query += "&";
        }
        query.pop_back();
    }
    uint32_t pos = 0;
    if (appendPiece(buf, size, pos, "%s /%s%s HTTP/1.1\r\n", method, cgi_name.c_str(),
                    query.c_str()) != 0 ||
        appendHeadLines(head_params, buf, size, pos) != 0) {
        return -1;
    }
    // Only POST gets a Content-Length, written after all map fields, so a "Content-Length" entry
    // in head_params appears as well, earlier. with_body picks between the real body size and
    // content_length.
    if (act == HTTP_ACT_POST &&
        appendPiece(buf, size, pos, "Content-Length: %lu\r\n",
                    static_cast<unsigned long>(with_body ? body.size() : content_length)) != 0) {
        return -1;
    }
    // The blank line is a text piece, so it needs a spare byte even when no body follows.
    if (appendPiece(buf, size, pos, "\r\n") != 0) {
        return -1;
    }
    if (act == HTTP_ACT_POST && with_body && appendBody(body, buf, size, pos) != 0) {
        return -1;
    }
    // len is set only on success; after a failure buf may hold a partial message and len keeps its
    // old value.
    len = pos;
    return 0;
}

int HttpMsg::dump_http_rsp_data(char* buf,
                                uint32_t size,
                                uint32_t& len,
                                bool with_body,
                                uint32_t content_length) {
    uint32_t pos = 0;
    // The reason phrase is "OK" for 200 and "Bad Request" for any other code, such as 404. Unlike
    // a request, a response always carries Content-Length and a Last-Modified line stamped with
    // the current time, so two dumps of one object can differ.
    if (appendPiece(buf, size, pos, "HTTP/1.1 %d %s\r\n", errcode,
                    errcode == 200 ? "OK" : "Bad Request") != 0 ||
        appendHeadLines(head_params, buf, size, pos) != 0 ||
        appendPiece(buf, size, pos, "Content-Length: %lu\r\n",
                    static_cast<unsigned long>(with_body ? body.size() : content_length)) != 0 ||
        appendPiece(buf, size, pos, "Last-Modified: %s\r\n",
                    get_http_date(static_cast<int64_t>(time(nullptr))).c_str()) != 0 ||
        appendPiece(buf, size, pos, "\r\n") != 0) {
        return -1;
    }
    if (with_body && appendBody(body, buf, size, pos) != 0) {
        return -1;
    }
    len = pos;
    return 0;
}

std::string HttpMsg::get_http_date(int64_t seconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    // gmtime_r fills the local struct in UTC rather than shared static storage; a time it cannot
    // convert gives an empty string.
    if (gmtime_r(&t, &parts) == nullptr) {
        return std::string();
    }
    char text[64];
    // The % 7 and % 12 keep the table indexes in range; even an 11-character year leaves the text
    // well under 64 bytes.
    snprintf(text, sizeof(text), "%s, %02d %s %d %02d:%02d:%02d %s", kDays[parts.tm_wday % 7],
             parts.tm_mday, kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour,
             parts.tm_min, parts.tm_sec, "GMT");
    return std::string(text);
}

int HttpMsg::install_data(const char* data, uint32_t n) {
    // A null data pointer is read as empty input, which then fails with -1 because there is no
    // blank line.
    const std::string text = data != nullptr ? std::string(data, n) : std::string();
    if (get_http_head_body(text, head, body) != 0) {
        return -1;
    }
    std::string startLine;
    // Parsed fields join head_params through insert, so entries already present, and the first of
    // any repeated name, are kept.
    int result = parse_http_head(head, startLine, head_params);
    if (result != 0) {
        return result;
    }
    // Any type other than HTTP_TYPE_REQ is read as a response: only the status code is taken, and
    // url, cgi_name and url_params keep their previous values.
    if (http_type != HTTP_TYPE_REQ) {
        return parse_errcode(startLine);
    }
    result = parse_act(startLine);
    if (result != 0) {
        return result;
    }
    result = get_url(startLine, url);
    if (result != 0) {
        return result;
    }
    get_cgi_name(url, cgi_name);
    return parse_url_param(url, url_params);
}

int HttpMsg::get_http_head_body(const std::string& text, std::string& head, std::string& body) {
    // The first blank line ends the head. head keeps the "\r\n\r\n", and body is everything after
    // it, including bytes of any following message.
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        return -1;
    }
    head = text.substr(0, end + 4);
    body = text.substr(end + 4);
    return 0;
}

int HttpMsg::parse_http_head(const std::string& head,
                             std::string& start_line,
                             std::map<std::string, std::string>& params) {
    // Unreachable from install_data, whose head always ends with "\r\n\r\n".
    size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string::npos) {
        start_line = head;
        return 0;
    }
    start_line = head.substr(0, lineEnd);
    size_t pos = lineEnd + 2;
    for (;;) {
        // The closing blank line holds no colon, so the loop normally ends here with 0 once the
        // last field is read.
        size_t colon = head.find(':', pos);
        if (colon == std::string::npos) {
            return 0;
        }
        std::string name = head.substr(pos, colon - pos);
        size_t valueStart = colon + 1;
        // Only one space after the colon is dropped: "msg_seq:7" and "msg_seq: 7" both give "7",
        // but a second space stays in the value.
        if (valueStart < head.size() && head[valueStart] == ' ') {
            ++valueStart;
        }
        size_t eol = head.find("\r\n", valueStart);
        if (eol == std::string::npos) {
            return -2;
        }
        // The first of two fields of one exact name wins.
        params.insert(std::make_pair(name, head.substr(valueStart, eol - valueStart)));
        pos = eol + 2;
    }
}

int HttpMsg::parse_errcode(const std::string& start_line) {
    size_t space = start_line.find(' ');
    if (space == std::string::npos) {
        return -1;
    }
    // strtol reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404; a
    // non-numeric code sets 0 and still returns 0.
    errcode = static_cast<int32_t>(strtol(start_line.c_str() + space + 1, nullptr, 10));
    return 0;
}

int HttpMsg::parse_act(const std::string& start_line) {
    // The tokens are searched anywhere in the line, POST first, so a line containing both "POST "
    // and "GET " counts as POST; "PUT / HTTP/1.1" matches none and gives -1.
    if (start_line.find("POST ") != std::string::npos) {
        act = HTTP_ACT_POST;
    } else if (start_line.find("GET ") != std::string::npos) {
        act = HTTP_ACT_GET;
    } else if (start_line.find("HEAD ") != std::string::npos) {
        act = HTTP_ACT_HEAD;
    } else {
        return -1;
    }
    return 0;
}

int HttpMsg::get_url(const std::string& start_line, std::string& url) {
    size_t pos = std::string::npos;
    // The order here is GET, HEAD, POST, unlike parse_act's; the target starts just after the
    // first token found.
    for (const char* token : {"GET ", "HEAD ", "POST "}) {
        size_t found = start_line.find(token);
        if (found != std::string::npos) {
            pos = found + strlen(token);
            break;
        }
    }
    if (pos == std::string::npos) {
        return -1;
    }
    size_t start;
    if (pos < start_line.size() && start_line[pos] == '/') {
        start = pos + 1;
    } else {
        if (start_line.compare(pos, 7, "http://") != 0) {
            return -2;
        }
        size_t slash = start_line.find('/', pos + 7);
        if (slash == std::string::npos) {
            return -3;
        }
        start = slash + 1;
    }
    // The target ends at " HTTP/1", so "GET /a HTTP/2" fails with -4 while an HTTP/1.0 line
    // passes.
    size_t end = start_line.find(" HTTP/1", start);
    if (end == std::string::npos) {
        return -4;
    }
    url = start_line.substr(start, end - start);
    return 0;
}

int HttpMsg::get_cgi_name(const std::string& url, std::string& cgi_name) {
    // Takes the part before the first '?', or all of url when there is none, in lower case:
    // "Path?X=1" gives "path" and "?A=1" gives "".
    cgi_name = lower(url.substr(0, url.find('?')));
    return 0;
}

int HttpMsg::parse_url_param(const std::string& url, std::map<std::string, std::string>& params) {
    size_t mark = url.find('?');
    if (mark == std::string::npos) {
        return 0;
    }
    // Only the text between the first '?' and any second '?' counts, so "q?x=1?y=2" yields x=1
    // alone.
    std::string query = url.substr(mark + 1);
    size_t second = query.find('?');
    if (second != std::string::npos) {
        query.resize(second);
    }
    return get_req_param(query, params);
}

int HttpMsg::get_req_param(const std::string& query, std::map<std::string, std::string>& params) {
    size_t pos = 0;
    for (;;) {
        size_t amp = query.find('&', pos);
        size_t eq = query.find('=', pos);
        // Parsing stops, still returning 0, at the first item with no '=' before the next '&':
        // "a=1&b&c=2" keeps a=1 and drops c=2.
        if (eq == std::string::npos || (amp != std::string::npos && amp < eq)) {
            return 0;
        }
        std::string value =
            amp == std::string::npos ? query.substr(eq + 1) : query.substr(eq + 1, amp - eq - 1);
        // Names are lower-cased and a later duplicate overwrites, so "A=1&a=2" leaves a=2. A value
        // keeps its case and any further '=' it contains.
        params[lower(query.substr(pos, eq - pos))] = value;
        if (amp == std::string::npos) {
            return 0;
        }
        pos = amp + 1;
    }
}
