#pragma once
// The HTTP probe and the transfer wrapper every probe transfer goes through
// (the task fetch, the result post, the items of an "http" task and the live
// test's stream). CHttpClient runs one libcurl easy transfer: it looks the
// URL's host up itself and pins the connection to that address (so that it
// can report it), and reads libcurl's timing figures afterwards.
//
// Transfers speak http, https and ftp only, redirects included. Probe items
// measure their targets as they are: certificates are not checked. The task
// fetch and the result post check certificate and host name (verify_tls):
// whoever could answer for the task server could order any probe.
// A transfer of a run that can be stopped (BoceEnv::stop) ends early when
// it is (its progress callback); other callers keep the progress options to
// themselves.
//
// One thread per client and handle, from construction to destruction.

#include <curl/curl.h>
#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fleetprobe/probe/boce_util.h"

namespace zel_dizu_boce {

struct HTTPARGS {
    std::string url;
    // Numeric address to connect to; when empty, the wrapper looks the
    // URL's host up and writes the address it found back here. Anything but
    // a dotted IPv4 address fails the transfer.
    std::string host;
    // Empty: a GET; otherwise a POST with this body.
    std::string post_data;
    uint32_t connect_timeout = 4;  // seconds
    uint32_t timeout = 4;          // seconds, the whole transfer
    uint32_t boce_id = 0;
    // Check the server's certificate and host name (the task server's own
    // transfers); probe items leave it off.
    bool verify_tls = false;
};

struct HTTPRESPLUS {
    double namelookup_time = 0;
    double connect_time = 0;
    double appconnect_time = 0;
    double pretransfer_time = 0;
    double starttransfer_time = 0;
    double redirect_time = 0;
    int64_t redirect_count = 0;
    double speed_download = 0;
    double size_download = 0;
};

struct HTTPRES {
    double httptime = 0;        // seconds
    std::string err_msg;        // libcurl's text; empty on success
    int32_t err_code = -1;      // last HTTP status; 0 when none arrived
    std::string host;           // address of the last connection
    std::string domain;         // the URL's host, lower case
    std::string type = "http";  // the URL's scheme
    uint32_t boce_id = 0;
    HTTPRESPLUS resplus;
};

// A URL cut into scheme, host, port, path and query; the fragment is dropped.
class HTTPURL {
public:
    struct Parts {
        std::string scheme;
        std::string host;
        uint16_t port = 0;
        std::string path;
        std::string query;
    };

    explicit HTTPURL(const std::string& url);
    void parse();
    const Parts& parts() const { return *m_parts; }
    const std::string& url() const { return m_url; }
    // The port a transfer to the URL connects to: the URL's own, else its
    // scheme's (21 for ftp, whose parts() port is 80 like any other).
    uint16_t connectPort() const;

private:
    std::string m_url;
    std::unique_ptr<Parts> m_parts;
    bool m_portGiven = false;
};

// One easy handle; whoever makes it owns it.
class CHttpHandle {
public:
    CHttpHandle();
    ~CHttpHandle();
    CHttpHandle(const CHttpHandle&) = delete;
    CHttpHandle& operator=(const CHttpHandle&) = delete;

    bool check() const { return m_curl != nullptr; }
    void reset();
    void close();
    CURL* get() const { return m_curl; }

private:
    CURL* m_curl;
};

class CHttpClient {
public:
    // The body kept in the content text (more is received and dropped).
    static const size_t kContentCap = 102400;
    // A reply announcing more than this fails ("Maximum file size exceeded").
    static const long kMaxFileSize = 512000;

    // Borrows the handle and the arguments until destruction.
    CHttpClient(CURL* curl, HTTPARGS* args, const BoceEnv& env = defaultEnv());
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // One transfer: libcurl's result code. Never retries.
    int32_t Run();
    void setparams();
    void getresinfo();
    std::string get_content() const { return m_content; }
    // True: the caller sets its own body sink (and no size limit) on the handle.
    void set_callback_tag(bool tag) { callback_tag = tag; }
    const HTTPRES& res() const { return *m_httpres; }
    int32_t code() const { return m_code; }

    static size_t writeCallback(void* data, size_t size, size_t count, std::string* content);

private:
    static int progressCallback(void* owner, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    HTTPARGS* m_args;
    std::unique_ptr<HTTPRES> m_httpres;
    CURL* m_curl;
    std::unique_ptr<HTTPURL> m_url;
    std::string m_content;
    int32_t m_code = 0;
    struct curl_slist* m_resolve = nullptr;
    bool callback_tag = false;
    // The caller's pin is not an address: the transfer is not made.
    bool m_pinRefused = false;
    const BoceEnv& m_env;
};

// Runs the transfers in order, appending each one's findings. False when no
// handle could be made (the rest is not run) or the run was stopped.
bool chttpclient_parse(std::vector<HTTPARGS> args,
                       std::vector<HTTPRES>* res,
                       const BoceEnv& env = defaultEnv());

// True for a dotted IPv4 address (the only pin a transfer takes).
bool isNumericIpv4(const std::string& text);

// The runner of an "http" task.
class TypeParse_HTTP : public TypeParseBase<HTTPARGS, HTTPRES> {
public:
    TypeParse_HTTP(uint32_t taskId, json_object* data, const BoceEnv& env = defaultEnv());

    void data_to_vector();
    void hanld_to_string();
};

}  // namespace zel_dizu_boce
