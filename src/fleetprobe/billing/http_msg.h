#pragma once
// One HTTP/1.1-formatted request or response: the billing-log upload builds
// every request as one (a POST whose parameters travel as header fields) and
// reads every reply of the log server through one. It writes the message into
// a buffer the caller owns and parses one complete message from a byte range;
// it opens nothing, keeps no state outside the object and takes no lock. One
// object per message, used by one thread at a time.
//
// Header names keep their case and sort in plain byte order (capitalised
// names first); a look-up by name ignores case and takes the first match in
// that order. Parsing keeps the first of two fields of the same exact name.

#include <cstdint>
#include <map>
#include <string>

enum HTTP_TYPE : int32_t {
    HTTP_TYPE_REQ = 0,
    HTTP_TYPE_RSP = 1,
};

enum HTTP_ACT : int32_t {
    HTTP_ACT_GET = 0,
    HTTP_ACT_POST = 1,
    HTTP_ACT_HEAD = 2,
};

class HttpMsg {
public:
    HttpMsg() = default;

    void set_http_type(HTTP_TYPE type) { http_type = type; }
    HTTP_TYPE get_http_type() const { return http_type; }

    // ---- header fields ----
    // Stores the value under exactly `name` (replacing one of that name);
    // integers as their decimal text. Always 0.
    int add_head_param(const std::string& name, const std::string& value);
    int add_head_param(const std::string& name, int32_t value);
    int add_head_param(const std::string& name, uint32_t value);
    // The first field, in name order, whose name equals `name` ignoring case:
    // 0 and the value, or -1 with the output untouched. The integer forms read
    // the value as strtoll does in base 10 (white space and a sign first,
    // digits up to the first other character, none gives 0), cut to 32 bits.
    int get_head_param(const std::string& name, std::string& value) const;
    int get_head_param(const std::string& name, int& value) const;
    int get_head_param(const std::string& name, unsigned& value) const;

    // ---- URL parameters (names in lower case) ----
    int add_url_param(const std::string& name, const std::string& value);
    int add_url_param(const std::string& name, int32_t value);
    int add_url_param(const std::string& name, uint32_t value);
    int add_url_param(const std::string& name, unsigned long long value);
    int get_url_param(const std::string& name, std::string& value) const;

    // ---- building ----
    // Writes head and body into the first `size` bytes of buf; 0 with `len`
    // the bytes written, or -1 when the message does not fit (buf and len
    // then hold nothing of use). Every text piece must leave one spare byte
    // (it gets a NUL); the body may fill the buffer exactly. Never writes
    // past buf + size. The defaults join head_params when asked for.
    int dump_http_data(char* buf, uint32_t size, uint32_t& len, bool with_default_headers);
    // The same without the body, announcing content_length instead.
    int dump_http_data_without_body(char* buf,
                                    uint32_t size,
                                    uint32_t& len,
                                    uint32_t content_length,
                                    bool with_default_headers);
    // Each default field whose exact name is absent joins head_params. 0.
    int set_default_req_header();
    int set_default_rsp_header();
    int dump_http_req_data(char* buf,
                           uint32_t size,
                           uint32_t& len,
                           bool with_body,
                           uint32_t content_length);
    int dump_http_rsp_data(char* buf,
                           uint32_t size,
                           uint32_t& len,
                           bool with_body,
                           uint32_t content_length);
    // "Tue, 03 Mar 2020 07:05:09 GMT" for t seconds since 1970, in UTC.
    static std::string get_http_date(int64_t seconds);

    // ---- parsing ----
    // Parses one complete message as http_type says: 0, or the negative code
    // of the first failing step (-1 no blank line / no status code space / no
    // method; -2 a target neither "/" nor "http://", or an unterminated
    // field line; -3 no "/" after "http://"; -4 no " HTTP/1" after the target).
    int install_data(const char* data, uint32_t n);
    static int get_http_head_body(const std::string& text, std::string& head, std::string& body);
    static int parse_http_head(const std::string& head,
                               std::string& start_line,
                               std::map<std::string, std::string>& params);
    int parse_errcode(const std::string& start_line);
    int parse_act(const std::string& start_line);
    static int get_url(const std::string& start_line, std::string& url);
    static int get_cgi_name(const std::string& url, std::string& cgi_name);
    static int parse_url_param(const std::string& url, std::map<std::string, std::string>& params);
    static int get_req_param(const std::string& query, std::map<std::string, std::string>& params);

    HTTP_TYPE http_type = HTTP_TYPE_REQ;
    HTTP_ACT act = HTTP_ACT_GET;
    std::map<std::string, std::string> head_params;
    std::string head;
    std::string body;
    std::string url;
    std::string cgi_name;
    std::map<std::string, std::string> url_params;
    int32_t errcode = 0;

private:
    // The entry found by a case-blind look-up, or null.
    const std::string* findHead(const std::string& name) const;
};
