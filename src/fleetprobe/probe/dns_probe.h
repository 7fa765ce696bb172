#pragma once
// The DNS probe: a "dns" task's items are names looked up through the system
// resolver (getaddrinfo), one after another, each reported with its IPv4 and
// IPv6 addresses, the time the lookup took, its result code and the first
// name server of resolv.conf. The one-address lookup getonednsip also serves
// the HTTP wrapper (to pin a host) and the ping probe.
// Probe thread (getonednsip: any thread); blocks while the resolver works.

#include <json-c/json.h>
#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fleetprobe/probe/boce_util.h"

namespace zel_dizu_boce {

struct DNSARGS {
    std::string domain;
    std::string ldns;  // carried along, not used by the lookup
    int32_t family = AF_INET;
    uint32_t boce_id = 0;
};

struct DNSRES {
    std::string domain;
    std::string ldnsserver;  // first name server of resolv.conf
    int32_t err_code = 0;    // getaddrinfo's result
    std::vector<std::string> m_ipv4_res;
    std::vector<std::string> m_ipv6_res;
    std::string err_msg;    // "dns parse error!" on a failed lookup
    uint32_t rsl_time = 0;  // ms, the whole lookup
    uint32_t boce_id = 0;
};

// One lookup; `args` must outlive the object.
class DNS {
public:
    static const char* const kResolvConf;  // "/etc/resolv.conf"

    explicit DNS(DNSARGS* args);
    ~DNS() = default;

    // Looks the name up into the result; the milliseconds it took. A run
    // that can be stopped waits for the resolver only until it is.
    uint32_t dns_parse(const BoceEnv& env = defaultEnv());
    DNSRES get_res() const { return m_res; }
    // The last IPv4 address found, else the last IPv6 address, else "".
    std::string get_one_ip() const;
    // The first "nameserver" of resolv.conf, or "".
    static std::string get_dns_servers(const char* path = kResolvConf);

private:
    struct addrinfo m_hints;
    DNSARGS* m_args;
    DNSRES m_res;
};

// 1: IPv6, 2: unspecified, anything else IPv4.
int parse_ai_family(int32_t selector);
std::string getonednsip(const std::string& name,
                        int32_t selector,
                        const std::string& ldns,
                        const BoceEnv& env = defaultEnv());
DNSRES getdnsresbyargs(DNSARGS args, const BoceEnv& env = defaultEnv());
DNSRES getdnsres(const std::string& name, int32_t selector, const std::string& ldns);
// getaddrinfo(name, no service, hints): for a run that can be stopped on a
// thread of its own, so that a stop ends the wait (EAI_AGAIN; the lookup
// still under way finishes on that thread and its answer is dropped).
int stoppableLookup(const std::string& name,
                    const struct addrinfo& hints,
                    struct addrinfo** out,
                    const BoceEnv& env);
// Looks every name up in order; stops early (false) when the run is stopped.
bool cdns_parse(const std::vector<DNSARGS>& args,
                std::vector<DNSRES>* res,
                const BoceEnv& env = defaultEnv());
std::string join_vec_str(std::vector<std::string> items);

// The runner of a "dns" task.
class TypeParse_DNS : public TypeParseBase<DNSARGS, DNSRES> {
public:
    TypeParse_DNS(uint32_t taskId, json_object* data, const BoceEnv& env = defaultEnv());

    void data_to_vector();
    void hanld_to_string();
};

}  // namespace zel_dizu_boce
