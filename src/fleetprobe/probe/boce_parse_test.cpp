/*
 * Checks BoceParse and BoceTask against tables of task texts and against test::TaskServerProcess,
 * a local task server that records each request it gets as one line. labEnv fixes the MAC text and
 * points the task and upload URLs at that server, so each line can be matched against what the box
 * sent. The tests cover text checking, dispatch by type, one post per run, what the fetch refuses,
 * and certificate checking across a redirect.
 */
#include "fleetprobe/probe/boce_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleetprobe/probe/boce_parse_test_util.h"
#include "fleetprobe/probe/boce_util.h"

namespace zel_dizu_boce {
namespace {

// Every request made under this env carries a fixed MAC and goes to the given server base.
BoceEnv labEnv(const std::string& base) {
    BoceEnv env;
    env.macText = [] { return std::string("00:11:22:33:44:55"); };
    env.serverBase = base;
    return env;
}

// parses is the result of string_to_json, and passes is the result of type_check. tryNum is 5 when
// try_num is absent or given as text, and an explicit 0 is kept.
TEST(BoceParse, ChecksTheTaskTextAsTheServerSendsIt) {
    struct Case {
        const char* what;
        std::string text;
        bool parses;
        bool passes;
        uint32_t tryNum;
    } cases[] = {
        {"a whole task", R"({"type":"dns","task_id":7,"try_num":3,"data":[]})", true, true, 3},
        {"a final line break", "{\"type\":\"dns\",\"task_id\":7,\"data\":[]}\n", true, true, 5},
        {"five bytes", "{\"a\":1", false, false, 5},
        {"six spaces", "      ", false, false, 5},
        {"trailing garbage", R"({"type":"dns","task_id":7,"data":[]}x)", false, false, 5},
        {"a second value", R"({"type":"dns","task_id":7,"data":[]}{})", false, false, 5},
        {"cut in the middle", R"({"type":"dns","task_id":7,"da)", false, false, 5},
        {"an array", R"([{"type":"dns","task_id":7,"data":[]}])", false, false, 5},
        {"task_id as text", R"({"type":"dns","task_id":"7","data":[]})", true, false, 5},
        {"data as object", R"({"type":"dns","task_id":7,"data":{}})", true, false, 5},
        {"type missing", R"({"task_id":7,"data":[]})", true, false, 5},
        {"try_num absent", R"({"type":"ping","task_id":7,"data":[]})", true, true, 5},
        {"try_num as text", R"({"type":"ping","task_id":7,"try_num":"3","data":[]})", true, true,
         5},
        {"try_num 0", R"({"type":"ping","task_id":7,"try_num":0,"data":[]})", true, true, 0},
        {"an unknown type", R"({"type":"trace","task_id":7,"try_num":2,"data":[]})", true, true, 2},
    };
    for (const auto& c : cases) {
        // Default env: these steps make no request.
        BoceParse bp(c.text);
        bool parses = bp.string_to_json() == 0;
        EXPECT_EQ(c.parses, parses) << c.what;
        // type_check runs only on text that parsed.
        if (parses) {
            EXPECT_EQ(c.passes, bp.type_check() == 0) << c.what;
        }
        // Every passing row carries task_id 7.
        if (c.passes) {
            EXPECT_EQ(c.tryNum, bp.get_try_num()) << c.what;
            EXPECT_EQ(7u, bp.task_id()) << c.what;
        }
    }
}

// An unknown type makes parse_main return -1, posts nothing and leaves the server without a
// request line.
TEST(BoceParse, AnUnknownTypeRunsNothingAndPostsNothing) {
    test::TaskServerProcess server({});
    ASSERT_TRUE(server.ok());
    BoceEnv env = labEnv(server.base());
    BoceParse bp("{\"type\":\"trace\",\"task_id\":9,\"data\":[{\"url\":\"x\"}]}", env);
    ASSERT_EQ(0, bp.string_to_json());
    ASSERT_EQ(0, bp.type_check());
    EXPECT_EQ(-1, bp.parse_main());
    EXPECT_EQ(0u, bp.posted());
    EXPECT_TRUE(server.lines().empty());
}

TEST(BoceParse, ALiveTaskRunsItsItemsAndPostsOneResult) {
    test::TaskServerProcess server({});
    ASSERT_TRUE(server.ok());
    BoceEnv env = labEnv(server.base());
    // Protocol 0 (the default): refused by the test, reported, nothing fetched.
    BoceParse bp(
        "{\"type\":\"live\",\"task_id\":9,\"data\":[{\"url\":\"http://x/l.flv\",\"boce_id\":4}]}",
        env);
    ASSERT_EQ(0, bp.string_to_json());
    ASSERT_EQ(0, bp.type_check());
    EXPECT_EQ(0, bp.parse_main());
    EXPECT_EQ(1u, bp.posted());
    EXPECT_NE(std::string::npos, bp.result().find("\"nResult\": 5")) << bp.result();
    // The post's line may be recorded after parse_main returns, so the test waits for it.
    EXPECT_TRUE(zel_ru2d::support::waitUntil([&] { return server.lines().size() == 1; }));
}

// Each case starts a server with one queued answer. Every case sends exactly one request, refused
// or not, and only the first case yields the task.
TEST(BoceTask, FetchesTheDecodedTaskAndRefusesEveryOtherAnswer) {
    const std::string task = R"({"type": "dns", "task_id": 3, "data": []})";
    struct Case {
        const char* what;
        std::string answer;  // queued entry
        std::string want;    // decoded task text, "" for none
    } cases[] = {
        {"a task", R"({"type":"dns","task_id":3,"data":[]})", task},
        {"status 500", R"({"mode":"status","status":500})", ""},
        {"an empty body", R"({"mode":"empty"})", ""},
        {"garbage", R"({"mode":"raw","body":"%%%% not base64"})", ""},
        // The Base64 text ends at the line break: what comes before it is the task text.
        {"a line break inside", R"({"mode":"raw","body":"eyJh\nYmMi"})", "{\"a"},
    };
    for (const auto& c : cases) {
        // The answer entry tells the server how to reply: a task, a status, an empty body, raw
        // bytes or a redirect.
        test::TaskServerProcess server({c.answer});
        ASSERT_TRUE(server.ok()) << c.what;
        BoceEnv env = labEnv(server.base());
        EXPECT_EQ(c.want, get_boce_task(env)) << c.what;
        std::vector<std::string> lines = server.lines();
        ASSERT_EQ(1u, lines.size()) << c.what;
        // The request names the box: "11", "01" and its MAC text.
        EXPECT_NE(std::string::npos, lines[0].find("\"request\": \"110100:11:22:33:44:55\""))
            << lines[0];
    }
}

// The https server's certificate is self-signed, so the fetch must fail both directly and when a
// plain server redirects to it.
TEST(BoceTask, AnHttpsTaskServerMustProveItsNameAlsoAfterARedirect) {
    test::TaskServerProcess tls({R"({"type":"dns","task_id":3,"data":[]})"}, true);
    ASSERT_TRUE(tls.ok()) << "openssl req or the https stand-in failed";
    // Self-signed: the task is refused, whatever it holds.
    EXPECT_EQ("", get_boce_task(labEnv(tls.base("https"))));
    // A plain task server redirecting the fetch to it: refused as well.
    test::TaskServerProcess plain(
        {R"({"mode":"redirect","location":")" + tls.base("https") + "task/task_get\"}"});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ("", get_boce_task(labEnv(plain.base())));
    // The plain server saw the first request; the https server must see none, so the refusal
    // happens before any request bytes reach it.
    EXPECT_EQ(1u, plain.lines().size());
    EXPECT_TRUE(tls.lines().empty()) << "no request may have reached it";
}

// The data holds null, a number as domain, and an empty domain with boce_id 4. The run still
// produces and posts one result.
TEST(BoceParse, PostsEachRunAsBase64Json) {
    test::TaskServerProcess server({});
    ASSERT_TRUE(server.ok());
    BoceEnv env = labEnv(server.base());
    // A name that fails at once (no resolver answer needed): the run still posts.
    BoceParse bp(
        R"({"type":"dns","task_id":11,"data":[null,{"domain":5},{"domain":"","boce_id":4}]})", env);
    ASSERT_EQ(0, bp.string_to_json());
    ASSERT_EQ(0, bp.type_check());
    EXPECT_EQ(0, bp.parse_main());
    EXPECT_EQ(1u, bp.posted());
    std::vector<std::string> lines = server.lines();
    ASSERT_EQ(1u, lines.size());
    // The result is a JSON string inside the server's JSON line, so its quotes appear escaped; the
    // item with boce_id 4 opens the data array.
    EXPECT_NE(std::string::npos,
              lines[0].find("\"result\": \"{ \\\"data\\\": [ { \\\"boce_id\\\": 4,"))
        << lines[0];
    // The result ends with the task id, the type and the env's MAC.
    EXPECT_NE(std::string::npos, lines[0].find("\\\"task_id\\\": 11, \\\"type\\\": \\\"dns\\\", "
                                               "\\\"mac\\\": \\\"00:11:22:33:44:55\\\" }"))
        << lines[0];
}

}  // namespace
}  // namespace zel_dizu_boce
