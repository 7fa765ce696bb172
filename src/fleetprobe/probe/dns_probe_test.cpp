/*
 * Unit tests for the DNS probe: the text helpers, the resolv.conf reader, the family selector,
 * lookups of IP literals, the JSON a "dns" task produces, and how a stop flag in the environment
 * cuts lookups short. IP literals are answered without asking a name server, so these lookups need
 * no network.
 */
#include "fleetprobe/probe/dns_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fleetprobe/probe/boce_parse_test_util.h"

namespace zel_dizu_boce {
namespace {

// SplitPlus appends to what the vector already holds and splits on spaces and tabs only: the
// embedded newline keeps "x\ny" as one word.
TEST(BoceUtil, TrimAndSplitPlus) {
    EXPECT_EQ("a b", BoceUtil::Trim(" \t\r\na b\n\r\t "));
    EXPECT_EQ("", BoceUtil::Trim(" \t\n"));
    std::vector<std::string> words = {"kept"};
    EXPECT_TRUE(BoceUtil::SplitPlus("  nameserver\t\t1.2.3.4 x\ny ", &words));
    EXPECT_EQ((std::vector<std::string>{"kept", "nameserver", "1.2.3.4", "x\ny"}), words);
}

// Lines opening with # or ; are skipped, a nameserver word without an address is passed over, and
// the first address found wins; a file that cannot be opened gives "".
TEST(DnsProbe, NameServerIsTheFirstNameserverLineOfResolvConf) {
    struct Case {
        const char* what;
        const char* text;
        const char* want;
    } cases[] = {
        {"comments and tabs",
         "# nameserver 9.9.9.9\n; nameserver 8.8.8.8\n\n   nameserver\t127.0.0.53  \nnameserver "
         "1.1.1.1\n",
         "127.0.0.53"},
        {"the word alone", "nameserver\nnameserver 10.0.0.1\n", "10.0.0.1"},
        {"no nameserver", "search lab\noptions timeout:2\n", ""},
    };
    const std::string dir = test::makeTempDir();
    for (const auto& c : cases) {
        const std::string path = dir + "/resolv.conf";
        // The stream is a temporary, so the text is flushed and the file closed at the end of this
        // statement, before it is read back.
        std::ofstream(path) << c.text;
        EXPECT_EQ(c.want, DNS::get_dns_servers(path.c_str())) << c.what;
    }
    EXPECT_EQ("", DNS::get_dns_servers((dir + "/missing").c_str()));
    std::system(("rm -rf " + dir).c_str());
}

TEST(DnsProbe, FamilySelectorAndJoin) {
    EXPECT_EQ(AF_INET6, parse_ai_family(1));
    EXPECT_EQ(AF_UNSPEC, parse_ai_family(2));
    for (int s : {0, 3, -1})
        EXPECT_EQ(AF_INET, parse_ai_family(s)) << s;
    EXPECT_EQ("", join_vec_str({}));
    EXPECT_EQ("a", join_vec_str({"a"}));
    EXPECT_EQ("a,b,c", join_vec_str({"a", "b", "c"}));
}

TEST(DnsProbe, LiteralsResolveToThemselvesAndFailuresKeepTheirPlace) {
    EXPECT_EQ("127.0.0.7", getonednsip("127.0.0.7", 0, ""));
    DNSRES ok = getdnsres("127.0.0.7", 0, "given");
    EXPECT_EQ(0, ok.err_code);
    EXPECT_EQ((std::vector<std::string>{"127.0.0.7"}), ok.m_ipv4_res);
    EXPECT_TRUE(ok.err_msg.empty());
    // An empty name fails in getaddrinfo; the result still carries the error message and no
    // addresses.
    DNSRES bad = getdnsres("", 0, "");
    EXPECT_NE(0, bad.err_code);
    EXPECT_EQ("dns parse error!", bad.err_msg);
    EXPECT_TRUE(bad.m_ipv4_res.empty());
}

// The null item and the one whose domain is not a string are dropped; the empty domain is kept and
// becomes a failed lookup, and a missing boce_id stays 0.
TEST(DnsProbe, ItemsWithoutADomainAreSkippedAndKeysKeepTheirOrder) {
    json_object* data = json_tokener_parse(
        R"([null, {"domain": 5}, {"domain": "127.0.0.9", "ldns": "8.8.8.8"}, {"domain": "", "boce_id": 3}])");
    BoceEnv env;
    // A fixed MAC makes the "mac" key of the output predictable.
    env.macText = [] { return std::string("aa:bb:cc:dd:ee:ff"); };
    TypeParse_DNS runner(42, data, env);
    runner.data_to_vector();
    ASSERT_EQ(2u, runner.m_args.size());
    EXPECT_EQ("8.8.8.8", runner.m_args[0].ldns);
    EXPECT_EQ(0u, runner.m_args[0].boce_id);
    EXPECT_EQ(3u, runner.m_args[1].boce_id);
    runner.hanld_to_string();
    EXPECT_TRUE(runner.completed());
    const std::string& out = runner.m_res_str;
    // json-c's spaced form; the keys in the order they were added.
    EXPECT_EQ(
        0u,
        out.find("{ \"data\": [ { \"boce_id\": 0, \"domain\": \"127.0.0.9\", \"ldnsserver\": \""))
        << out;
    // The name server comes from this host's resolv.conf, so the checks match around it rather
    // than the whole text.
    EXPECT_NE(std::string::npos,
              out.find("\"err_code\": 0, \"m_ipv4_res\": \"127.0.0.9\", \"m_ipv6_res\": \"\" }"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("\"m_ipv6_res\": \"\", \"err_msg\": \"dns parse error!\" } ]"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("], \"task_id\": 42, \"type\": \"dns\", \"mac\": \"aa:bb:cc:dd:ee:ff\" }"))
        << out;
    json_object_put(data);
}

TEST(DnsProbe, AStoppableLookupAnswersLikeTheResolverUntilTheStop) {
    std::atomic<bool> stop{false};
    BoceEnv env;
    env.stop = &stop;
    DNSARGS args;
    args.domain = "127.0.0.8";
    DNSRES res = getdnsresbyargs(args, env);
    EXPECT_EQ(0, res.err_code);
    EXPECT_EQ((std::vector<std::string>{"127.0.0.8"}), res.m_ipv4_res);
    args.domain = "";
    // An empty name gives the same error code whether or not the lookup goes through the stoppable
    // path.
    EXPECT_EQ(getdnsresbyargs(args).err_code, getdnsresbyargs(args, env).err_code);
    stop.store(true);
    args.domain = "127.0.0.8";
    // Once the flag is set, even a literal that resolved a moment ago comes back as a failed
    // lookup.
    EXPECT_EQ("dns parse error!", getdnsresbyargs(args, env).err_msg);
}

TEST(DnsProbe, AStoppedRunLooksNothingMoreUp) {
    std::atomic<bool> stop{true};
    BoceEnv env;
    env.stop = &stop;
    std::vector<DNSRES> res;
    // With the flag set before the start, not even the first name is looked up, so no result is
    // pushed.
    EXPECT_FALSE(cdns_parse({DNSARGS(), DNSARGS()}, &res, env));
    EXPECT_TRUE(res.empty());
}

}  // namespace
}  // namespace zel_dizu_boce
