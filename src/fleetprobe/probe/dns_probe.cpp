/*
 * Resolves names for the dns task type and reports the addresses found, the resolver in use and
 * the time taken. stoppableLookup runs getaddrinfo on a detached thread and polls the stop flag
 * every 100 ms, so a stop ends the wait while the resolver keeps going. LookupState, held by both
 * threads through a shared_ptr, carries the result back or tells the late thread to free it. DNS
 * wraps one lookup with its hints and result record, and the free functions build DNS objects for
 * one name, a list, or a single address. TypeParse_DNS reads its arguments from the task's JSON
 * items, runs them with cdns_parse and writes the JSON result text.
 */
#include "fleetprobe/probe/dns_probe.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/utils.h"
#include "fleetprobe/core/log_file.h"

namespace zel_dizu_boce {

const char* const DNS::kResolvConf = "/etc/resolv.conf";

namespace {

const auto kLookupPoll = std::chrono::milliseconds(100);

// One lookup on a thread of its own, shared with the thread that waits for it.
// The resolver is called without the lock.
struct LookupState {
    zel_ru2d::Mutex lock;
    zel_ru2d::CondVar ended;
    std::string name;
    // A copy, so the lookup thread does not point into the caller's hints.
    struct addrinfo hints;
    bool done GUARDED_BY(lock) = false;
    bool abandoned GUARDED_BY(lock) = false;  // the waiter has gone: the result is freed unread
    // Stays EAI_AGAIN until the lookup finishes.
    int rc GUARDED_BY(lock) = EAI_AGAIN;
    struct addrinfo* result GUARDED_BY(lock) = nullptr;
};

}  // namespace

int stoppableLookup(const std::string& name,
                    const struct addrinfo& hints,
                    struct addrinfo** out,
                    const BoceEnv& env) {
    *out = nullptr;
    // With no stop flag nothing can abandon the lookup, so it runs on this thread.
    if (env.stop == nullptr)
        return getaddrinfo(name.c_str(), nullptr, &hints, out);
    if (env.stopped())
        return EAI_AGAIN;  // a stopped run starts no lookup
    // The shared_ptr keeps the state alive for whichever of the two threads finishes last.
    auto state = std::make_shared<LookupState>();
    state->name = name;
    state->hints = hints;
    try {
        // The resolver gives no way to end a lookup: a stop leaves it to this
        // thread, which frees what it finds.
        std::thread([state] {
            struct addrinfo* result = nullptr;
            int rc = getaddrinfo(state->name.c_str(), nullptr, &state->hints, &result);
            zel_ru2d::MutexLock guard(state->lock);
            // Reading abandoned and setting done under one lock means exactly one side owns the
            // list: the waiter if it sees done, this thread if the waiter has already gone.
            if (state->abandoned) {
                if (result != nullptr)
                    freeaddrinfo(result);
            } else {
                state->rc = rc;
                state->result = result;
            }
            state->done = true;
            state->ended.notifyAll();
        }).detach();
    } catch (const std::system_error&) {
        // If no thread can be started, the lookup runs here without honouring the stop.
        return getaddrinfo(name.c_str(), nullptr, &hints, out);
    }
    zel_ru2d::MutexLock guard(state->lock);
    while (!state->done) {
        // Checked before each wait of at most 100 ms, so a stop is noticed within about one poll;
        // setting abandoned under the lock hands the list to the lookup thread.
        if (env.stopped()) {
            state->abandoned = true;
            return EAI_AGAIN;
        }
        state->ended.waitFor(state->lock, kLookupPoll,
                             [&state]() REQUIRES(state->lock) { return state->done; });
    }
    *out = state->result;
    return state->rc;
}

DNS::DNS(DNSARGS* args) : m_args(args) {
    memset(&m_hints, 0, sizeof(m_hints));
    m_hints.ai_flags = AI_PASSIVE;
    m_hints.ai_family = args->family;
    // One entry per address.
    m_hints.ai_socktype = SOCK_STREAM;
    m_hints.ai_protocol = 0;
    // ldnsserver starts as the task's ldns, but dns_parse replaces it.
    m_res.domain = args->domain;
    m_res.ldnsserver = args->ldns;
    m_res.boce_id = args->boce_id;
}

uint32_t DNS::dns_parse(const BoceEnv& env) {
    uint32_t start = zel_ru2d::Utils::getTickCount();
    // Replaced by the first nameserver in resolv.conf, or by "" if the file cannot be read or
    // lists none.
    m_res.ldnsserver = get_dns_servers();
    struct addrinfo* list = nullptr;
    // Holds getaddrinfo's code, or EAI_AGAIN when a stop ended the wait.
    m_res.err_code = stoppableLookup(m_args->domain, m_hints, &list, env);
    if (m_res.err_code != 0) {
        m_res.err_msg = "dns parse error!";
    } else {
        for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            char host[1025];
            // 1025 bytes is the usual NI_MAXHOST size; entries that fail to convert or come back
            // empty are skipped.
            if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), nullptr, 0,
                            NI_NUMERICHOST) != 0 ||
                host[0] == '\0') {
                continue;
            }
            if (ai->ai_family == AF_INET) {
                m_res.m_ipv4_res.push_back(host);
            } else if (ai->ai_family == AF_INET6) {
                m_res.m_ipv6_res.push_back(host);
            }
        }
        // Freed only on success; on failure the list is still null.
        freeaddrinfo(list);
    }
    // An unsigned difference of ticks, so a wrap between start and end still gives the elapsed
    // milliseconds.
    m_res.rsl_time = zel_ru2d::Utils::getTickCount() - start;
    return m_res.rsl_time;
}

std::string DNS::get_one_ip() const {
    // IPv4 is preferred, and the last address of that family listed is the one returned.
    if (!m_res.m_ipv4_res.empty())
        return m_res.m_ipv4_res.back();
    if (!m_res.m_ipv6_res.empty())
        return m_res.m_ipv6_res.back();
    return std::string();
}

std::string DNS::get_dns_servers(const char* path) {
    std::ifstream in(path);
    if (!in)
        return std::string();
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::string text = BoceUtil::Trim(line);
        // Nine characters or fewer cannot hold "nameserver" plus an address, and lines starting
        // with # or ; are comments.
        if (text.size() <= 9 || text[0] == '#' || text[0] == ';')
            continue;
        std::vector<std::string> words;
        BoceUtil::SplitPlus(text, &words);
        if (words.size() >= 2 && words[0] == "nameserver")
            return words[1];
    }
    return std::string();
}

int parse_ai_family(int32_t selector) {
    // Selector 1 asks for IPv6 only and 2 for either family; any other value, 0 included, means
    // IPv4.
    if (selector == 1)
        return AF_INET6;
    if (selector == 2)
        return AF_UNSPEC;
    return AF_INET;
}

std::string getonednsip(const std::string& name,
                        int32_t selector,
                        const std::string& ldns,
                        const BoceEnv& env) {
    DNSARGS args;
    args.domain = name;
    args.ldns = ldns;
    args.family = parse_ai_family(selector);
    // DNS keeps a pointer to args, which lives until this function returns.
    DNS dns(&args);
    dns.dns_parse(env);
    return dns.get_one_ip();
}

DNSRES getdnsresbyargs(DNSARGS args, const BoceEnv& env) {
    DNS dns(&args);
    dns.dns_parse(env);
    return dns.get_res();
}

DNSRES getdnsres(const std::string& name, int32_t selector, const std::string& ldns) {
    DNSARGS args;
    args.domain = name;
    args.ldns = ldns;
    args.family = parse_ai_family(selector);
    return getdnsresbyargs(args);
}

bool cdns_parse(const std::vector<DNSARGS>& args, std::vector<DNSRES>* res, const BoceEnv& env) {
    // A stop before a name skips the rest and returns false; results already pushed stay in res.
    for (const DNSARGS& a : args) {
        if (env.stopped())
            return false;
        res->push_back(getdnsresbyargs(a, env));
    }
    // A stop during the last lookup also gives false, so a cut run is never reported as completed.
    return !env.stopped();
}

// {"a","b"} gives "a,b", and an empty list gives "".
std::string join_vec_str(std::vector<std::string> items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ",";
        out += items[i];
    }
    return out;
}

TypeParse_DNS::TypeParse_DNS(uint32_t taskId, json_object* data, const BoceEnv& env)
    : TypeParseBase(taskId, data, env) {}

void TypeParse_DNS::data_to_vector() {
    // A null data array gives no arguments.
    size_t n = m_data != nullptr ? json_object_array_length(m_data) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(m_data, i);
        if (item == nullptr)
            continue;
        DNSARGS args;
        json_object* v = nullptr;
        if (!json_object_object_get_ex(item, "domain", &v) ||
            !json_object_is_type(v, json_type_string)) {
            // Items without a string domain are logged and skipped; ldns and boce_id are optional.
            FP_LOG(TRANS_LOG_ERROR, "%s get url from data error in data。 index: %d", "[boce]",
                   static_cast<int>(i));
            continue;
        }
        args.domain = json_object_get_string(v);
        if (json_object_object_get_ex(item, "ldns", &v) && json_object_is_type(v, json_type_string))
            args.ldns = json_object_get_string(v);
        if (json_object_object_get_ex(item, "boce_id", &v) && json_object_is_type(v, json_type_int))
            args.boce_id = static_cast<uint32_t>(json_object_get_int64(v));
        m_args.push_back(args);
    }
}

void TypeParse_DNS::hanld_to_string() {
    // Every lookup runs first. The text is then built from whatever m_res holds, even after a
    // stop, and m_completed records whether the run ended by itself.
    m_completed = cdns_parse(m_args, &m_res, m_env);
    json_object* root = json_object_new_object();
    json_object* list = json_object_new_array();
    for (const DNSRES& r : m_res) {
        json_object* o = json_object_new_object();
        json_object_object_add(o, "boce_id", json_object_new_int64(r.boce_id));
        json_object_object_add(o, "domain", json_object_new_string(r.domain.c_str()));
        json_object_object_add(o, "ldnsserver", json_object_new_string(r.ldnsserver.c_str()));
        json_object_object_add(o, "rsl_time", json_object_new_int64(r.rsl_time));
        json_object_object_add(o, "err_code", json_object_new_int(r.err_code));
        json_object_object_add(o, "m_ipv4_res",
                               json_object_new_string(join_vec_str(r.m_ipv4_res).c_str()));
        json_object_object_add(o, "m_ipv6_res",
                               json_object_new_string(join_vec_str(r.m_ipv6_res).c_str()));
        if (!r.err_msg.empty()) {
            FP_LOG(TRANS_LOG_ERROR, "%s err_msg: %s", "[boce]", r.err_msg.c_str());
            json_object_object_add(o, "err_msg", json_object_new_string(r.err_msg.c_str()));
        }
        json_object_array_add(list, o);
    }
    json_object_object_add(root, "data", list);
    json_object_object_add(root, "task_id", json_object_new_int64(m_task_id));
    json_object_object_add(root, "type", json_object_new_string("dns"));
    json_object_object_add(root, "mac", json_object_new_string(m_mac.c_str()));
    // Copied out before json_object_put frees root, which also frees the text
    // json_object_to_json_string returned.
    m_res_str = json_object_to_json_string(root);
    FP_LOG(TRANS_LOG_DEBUG, "%s http res: %s ", "[boce]", m_res_str.c_str());
    json_object_put(root);
}

}  // namespace zel_dizu_boce
