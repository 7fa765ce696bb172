/*
 * Tests the agent client mostly without its threads: the Quiet fixture builds the implementation
 * with fallback settings, and each test calls commit, dispatch_ack, dispatch_pkg and the public
 * operations directly with clock values it chooses. The last tests run the full client against a
 * loopback listener. Every commit packs what the previous commit moved from the back queues to the
 * front, so a record queued now lands in a package only at the second commit after it. The helpers
 * build wire bytes: big-endian and little-endian fields and 10-byte package heads, whose layout is
 * 'A', the type byte, the little-endian sequence number at offset 2 and the little-endian body
 * length at offset 6.
 */
#include "agent/agent_struct_client.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/run_log_test_util.h"
#include "support/sockets.h"
#include "support/wait.h"

namespace Storage {
namespace Agent {
namespace {

using zel_ru2d::support::acceptWithin;
using zel_ru2d::support::boundPort;
using zel_ru2d::support::deadTcpPort;
using zel_ru2d::support::JoiningThread;
using zel_ru2d::support::listenTcp;
using zel_ru2d::support::readExactly;
using zel_ru2d::support::SilentListener;
using zel_ru2d::support::waitUntil;
using zel_ru2d::support::writeAll;

// Four bytes, most significant first, as the key and body fields are written.
std::string be32(uint32_t v) {
    char b[4];
    put_be32(b, v);
    return std::string(b, 4);
}

// Eight bytes, least significant first, as statistic values and error counts are written.
std::string le64(uint64_t v) {
    char b[8];
    put_le64(b, v);
    return std::string(b, 8);
}

// A 10-byte head with no body. Type 0, the default, is the acknowledgement form: dispatch_ack
// ignores a head of type 4 for the same sequence.
std::string ack(uint32_t seq, int type = 0) {
    char b[10];
    fill_packet_head(b, 10, type, seq, 0);
    return std::string(b, 10);
}

// A configuration file in the test's temporary directory.
struct ConfFile {
    // mkstemp creates the file under a unique name. The descriptor is closed at once and the body
    // is written through a temporary ofstream, which flushes and closes it before the constructor
    // returns.
    explicit ConfFile(const std::string& body) {
        char name[] = "/tmp/agent_conf_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        ::close(fd);
        std::ofstream(path) << body;
    }
    ~ConfFile() { std::remove(path.c_str()); }
    std::string path;
};

// A client without threads: the test drives commit, dispatch and acks.
struct Quiet {
    // An empty path gives the fallback configuration, and false starts no threads. The port from
    // deadTcpPort means every send attempt finds no agent, which the give-up test relies on.
    Quiet() : impl("", false) { impl.agent_port = deadTcpPort(); }
    void pushAck(const std::string& bytes) {
        // Push2 returns 0 on success; the cast is needed because it takes a non-const buffer.
        ASSERT_EQ(impl.recv_queue.Push2(const_cast<char*>(bytes.data()), bytes.size(), 1), 0);
    }
    // Package types in sequence order.
    std::string types() const {
        std::string out;
        for (const auto& p : impl.packages)
            out += static_cast<char>('0' + p.second.bytes[1]);
        return out;
    }
    AgentStructClientImpl impl;
};

TEST(AgentClient, ConfigurationFallbacksAndMissingKeys) {
    // A readable file without the gap key must give a report gap of 2, unlike the missing file,
    // which gives 1.
    ConfFile partial("<root>\nagent_port 1234\nstat_report_mark my_mark\n</root>\n");
    // A zero gap is refused and falls back to 1, while the package cap of 77 is taken as written.
    ConfFile zeroGap("<root>\nstat_data_report_gap_sec 0\nmax_api_pkg_bytes 77\n</root>\n");
    // from_str skips the leading spaces and stops at the 'x', so "  9x" reads as 9.
    ConfFile gap("<root>\nstat_data_report_gap_sec  9x\nmax_api_save_bytes 500\n</root>\n");
    struct Case {
        std::string path;
        int reportGap, port;
        const char* mark;
        int saveCap, pkgCap;
    };
    const Case cases[] = {
        {"", 1, 49927, "73_43_agent_stat", 0x1400000, 0x100000},
        {"/nonexistent/agent.conf", 1, 49927, "73_43_agent_stat", 0x1400000, 0x100000},
        {partial.path, 2, 1234, "my_mark", 0x1400000, 0x100000},
        {zeroGap.path, 1, 49927, "73_43_agent_stat", 0x1400000, 77},
        {gap.path, 9, 49927, "73_43_agent_stat", 500, 0x100000},
    };
    for (const Case& c : cases) {
        AgentStructClientImpl impl(c.path, false);
        EXPECT_EQ(impl.report_gap.load(), c.reportGap) << c.path;
        EXPECT_EQ(impl.cycle_gap.load(), 5) << c.path;
        EXPECT_EQ(impl.agent_port, c.port) << c.path;
        EXPECT_EQ(impl.stat_report_mark, c.mark) << c.path;
        EXPECT_EQ(impl.max_api_save_bytes, c.saveCap) << c.path;
        EXPECT_EQ(impl.max_api_pkg_bytes, c.pkgCap) << c.path;
    }
}

TEST(AgentClient, GapSettersRefuseBadValues) {
    Quiet q;
    // 0 is not positive and is refused; 3 is accepted and stored.
    EXPECT_EQ(q.impl.set_report_gap(0), kErrReportGap);
    EXPECT_EQ(q.impl.set_report_gap(3), 0);
    EXPECT_EQ(q.impl.report_gap.load(), 3);
    // Only 5, 10 and 30 are accepted. The refused 15 leaves the earlier 5 in place.
    EXPECT_EQ(q.impl.set_cycle_gap(15), kErrCycleGap);
    EXPECT_EQ(q.impl.cycle_gap.load(), 5);
    EXPECT_EQ(q.impl.set_cycle_gap(30), 0);
    EXPECT_EQ(q.impl.cycle_gap.load(), 30);
}

TEST(AgentClient, KeyTextGoldenBytes) {
    ModuleCallInfo key;
    key.id = 1;
    key.sub_id = 2;
    key.mark = "a";
    // Layout: big-endian id, sub id and mark length, then the mark bytes, then 16 zero bytes for
    // the fields left empty.
    EXPECT_EQ(AgentStructClientImpl::to_str(key),
              be32(1) + be32(2) + be32(1) + "a" + std::string(16, '\0'));
    // One MiB of dimensions alone pushes the wire form past the limit, so the result is empty.
    key.dimensions.assign(0x100000, 'd');
    EXPECT_EQ(AgentStructClientImpl::to_str(key), "") << "above 1 MiB";
}

// The self-statistics record, byte for byte, as the agent receives it.
TEST(AgentClient, SelfStatisticsRecordGoldenBytes) {
    Quiet q;
    // The counters are set directly. log_string_commit is counted, but it is missing from the five
    // reported values.
    q.impl.curve_commit = 3;
    q.impl.call_commit = 1;
    q.impl.log_string_commit = 8;  // counted, never reported
    q.impl.report_self_stat();
    EXPECT_EQ(q.impl.curve_commit + q.impl.log_string_commit, 0u) << "counters reset";
    q.impl.commit(1000);  // the record waits in the back map until this swap
    EXPECT_TRUE(q.impl.packages.empty());
    // The second commit packs the record and stamps it with its now argument. Here 0x01020304
    // shows up big-endian as the body's second field.
    q.impl.commit(0x01020304);
    ASSERT_EQ(q.impl.packages.size(), 1u);
    const std::string& pkg = q.impl.packages.begin()->second.bytes;

    const std::string dims = "agent_ip=" + get_local_ip() + "|version=v4.3.8";
    // The attribute string "data_attr=stat_data#" is 20 bytes long, hence be32(20).
    std::string body = be32(0) + be32(0x01020304) + be32(20) + "data_attr=stat_data#";
    // Key fields: id 0, sub id 0, the 16-byte default mark, three zero fields, then the dimension
    // text with its length in front.
    body += be32(0) + be32(0) + be32(16) + "73_43_agent_stat" + be32(0) + be32(0) + be32(0) +
            be32(static_cast<uint32_t>(dims.size())) + dims;
    body += be32(0);  // no error codes
    body += be32(5);
    // The values come out in name order, as a std::map keyed by name would give.
    const std::pair<const char*, uint64_t> values[] = {{"call_commit", 1},
                                                       {"curve_commit", 3},
                                                       {"general_string_commit", 0},
                                                       {"stat_commit", 0},
                                                       {"struct_commit", 0}};
    for (const auto& v : values)
        body += be32(static_cast<uint32_t>(strlen(v.first))) + v.first + be32(1) + be32(1) +
                le64(v.second);
    // Head: 'A', type 4, sequence 1 in little-endian order, then the body length.
    std::string expected = std::string("A\x04", 2) + std::string("\x01\0\0\0", 4);
    char len[4];
    put_le32(len, static_cast<uint32_t>(body.size()));
    expected += std::string(len, 4) + body;
    EXPECT_EQ(pkg, expected);
    EXPECT_EQ(q.impl.stat_commit, 1u);
    // pending_bytes counts held body bytes only; the 10-byte head is left out.
    EXPECT_EQ(q.impl.pending_bytes, static_cast<int>(body.size()));
}

TEST(AgentClient, AggregationMethodsCombineByTheStoredMethod) {
    struct Case {
        CalMethod first, second;
        int64_t a, b, result;
    };
    const Case cases[] = {
        {kCalMax, kCalMax, 5, 9, 9},
        {kCalMin, kCalMin, 5, 9, 5},
        {kCalSum, kCalSum, 5, 9, 14},
        {kCalSum2, kCalSum2, 5, 9, 14},
        {kCalSum, kCalMin, 5, 9, 14},
        {kCalMax, kCalMax, -5, -9, -5},
        {static_cast<CalMethod>(7), kCalSum, 5, 9, 5},
    };
    for (const Case& c : cases) {
        Quiet q;
        ModuleCallInfo key;
        key.mark = "m";
        // The first add stores its method. Later adds for the same name combine by that stored
        // method and ignore their own.
        EXPECT_EQ(q.impl.add_stat(key, {{"v", {c.first, c.a}}}, 0x7FFFFFFF, false, false, 1), 0);
        q.impl.add_stat(key, {{"v", {c.second, c.b}}}, 0x7FFFFFFF, false, false, 1);
        const DataValue& dv = q.impl.stat_back[key].values["v"];
        EXPECT_EQ(dv.value, c.result) << c.first << "/" << c.second;
        // count grows by one with each add, whatever the method.
        EXPECT_EQ(dv.count, 2u);
        EXPECT_EQ(dv.method, c.first);
    }
}

TEST(AgentClient, ErrorCountsAndCycleAttribute) {
    AgentStructClient handle(new AgentStructClientImpl("", false));
    AgentStructClientImpl& impl = *handle.impl();
    MonitorArg arg;
    arg.id = 3;
    arg.mark = "mon";
    // A negative errCount adds nothing to the error entry: after -3 the count stays 0, and after 2
    // it reads 2.
    handle.add_stat_monitor(arg, {}, 7, true, true, -3);
    ModuleCallInfo key;
    key.id = 3;
    key.mark = "mon";
    ErrCodeKey ek;
    ek.code = 7;
    ek.flag = 1;
    EXPECT_EQ(impl.stat_back[key].errors[ek].value, 0);
    handle.add_stat_monitor(arg, {}, 7, true, true, 2);
    EXPECT_EQ(impl.stat_back[key].errors[ek].value, 2);
    // A cyclic add takes the current cycle gap, 5 by default.
    EXPECT_EQ(impl.stat_back[key].cycle, 5);

    ModuleCallArg call;
    call.caller = "a";
    // A module call needs both a caller and a callee. With the callee missing, the call is refused
    // and nothing is queued.
    EXPECT_EQ(handle.add_stat_module_call(call, {{"n", {kCalSum, 1}}}, 0x7FFFFFFF, false, 1),
              kErrModuleCall);
    call.callee = "b";
    EXPECT_EQ(handle.add_stat_module_call(call, {{"n", {kCalSum, 1}}}, 0x7FFFFFFF, false, 1), 0);

    // Two commits are needed: the first moves the entries to the front map, the second writes
    // them. The monitor entry and the call entry share one statistics package.
    impl.commit(100);
    impl.commit(101);
    ASSERT_EQ(impl.packages.size(), 1u);
    const std::string& pkg = impl.packages.begin()->second.bytes;
    EXPECT_NE(pkg.find("data_attr=cycle_stat#5"), std::string::npos);
    EXPECT_EQ(impl.call_commit, 1u);
    EXPECT_EQ(impl.stat_commit, 1u);
    // Error entry: code, flag (big-endian), count (little-endian).
    EXPECT_NE(pkg.find(be32(1) + be32(7) + be32(1) + le64(2)), std::string::npos);
}

TEST(AgentClient, EmptyEntriesAreRemovedAfterThreeHundredSeconds) {
    Quiet q;
    ModuleCallInfo key;
    key.mark = "m";
    q.impl.add_stat(key, {{"v", {kCalSum, 1}}}, 0x7FFFFFFF, false, false, 1);
    // Each check takes two commits, one for each map, so the entry is looked at in both.
    q.impl.commit(1000);
    q.impl.commit(1000);  // written: last_report 1000
    EXPECT_EQ(q.impl.stat_back.count(key), 1u) << "kept for reuse";
    // An entry with nothing new is kept while at most 300 s have passed since it was last written:
    // 1300 - 1000 is still within that.
    q.impl.commit(1300);
    q.impl.commit(1300);
    EXPECT_EQ(q.impl.stat_front.size() + q.impl.stat_back.size(), 1u) << "300 s is not yet idle";
    // 301 s without a report removes the entry.
    q.impl.commit(1301);
    q.impl.commit(1301);
    EXPECT_EQ(q.impl.stat_front.size() + q.impl.stat_back.size(), 0u);
    // An add without error code and values makes an entry that writes nothing.
    q.impl.add_stat(key, {}, 0x7FFFFFFF, false, false, 1);
    // The entry that writes nothing also makes no package, and it does not stay in either map.
    q.impl.commit(5000);
    const size_t before = q.impl.packages.size();
    q.impl.commit(5000);
    EXPECT_EQ(q.impl.packages.size(), before);
    EXPECT_EQ(q.impl.stat_front.size() + q.impl.stat_back.size(), 0u);
}

std::vector<FeatureData> curveRecords(size_t n, size_t sourceLen) {
    std::vector<FeatureData> records(n);
    for (auto& r : records)
        r.source.assign(sourceLen, 's');
    return records;
}

// 2,000 records of 1,000 bytes with the 1 MiB package limit: the first
// package closes with the record that reaches the limit.
TEST(AgentClient, CommitSplitsPackagesAtTheLimitWithoutSpanningRecords) {
    Quiet q;
    // Each record must be 1000 bytes once enqueue stamps its date: 20 fixed bytes, plus the
    // decimal digits of the current time, plus the source.
    auto records = curveRecords(2000, 1000 - 20 - std::to_string(time(nullptr)).size());
    EXPECT_EQ(q.impl.enqueue(records), 0);
    EXPECT_EQ(records[0].date.size() + records[0].source.size() + 20, 1000u) << "date stamped";
    q.impl.commit(1);
    EXPECT_TRUE(q.impl.packages.empty()) << "queued records wait for the second commit";
    q.impl.commit(2);
    ASSERT_EQ(q.impl.packages.size(), 2u);
    // With 1000-byte records and the 1,048,576-byte limit, 1048 records (1,048,000 bytes) stay
    // below it. The 1049th reaches 1,049,000 and closes the package, and the other 951 go into
    // package 2.
    EXPECT_EQ(q.impl.packages[1].bytes.size(), 10u + 1049000u);
    EXPECT_EQ(q.impl.packages[2].bytes.size(), 10u + 951000u);
    EXPECT_EQ(get_le32(&q.impl.packages[1].bytes[6]), 1049000u);
    // 2000 records times 1000 bytes, all held and unacknowledged.
    EXPECT_EQ(q.impl.pending_bytes, 2000000);
    EXPECT_EQ(q.impl.curve_commit, 2000u);
    EXPECT_LE(q.impl.send_buf.capacity(), 64u * 1024) << "assembly area given back";
}

TEST(AgentClient, ARefusedRecordIsLeftOutAndReportedForItsType) {
    Quiet q;
    auto records = curveRecords(3, 10);
    // A 1024-byte source must fail to serialise. The record is dropped and the other two are still
    // sent.
    records[2].source.assign(1024, 'x');  // the last record fails
    q.impl.enqueue(records);
    q.impl.commit(1);
    q.impl.commit(2);
    ASSERT_EQ(q.impl.packages.size(), 1u);
    // The body holds only the two 10-byte-source records, each 20 fixed bytes plus its date.
    EXPECT_EQ(get_le32(&q.impl.packages[1].bytes[6]), 2 * (20 + 10 + records[0].date.size()));
    std::vector<FeatureData> none;
    // The serialise failure waits in the curve type's slot, and even an empty enqueue of that type
    // returns it.
    EXPECT_EQ(q.impl.enqueue(none), kErrSerialize);
    EXPECT_EQ(q.impl.enqueue(none), 0) << "the slot is cleared by the call that returned it";
}

TEST(AgentClient, OneCommitNumbersItsPackagesInQueueOrder) {
    Quiet q;
    auto curves = curveRecords(1, 1);
    q.impl.enqueue(curves);
    std::vector<StructFeatureData> structs(1);
    q.impl.enqueue(structs, 0);
    q.impl.enqueue_general_string_data("g", {"a", "b"}, 1);
    q.impl.enqueue_log_string_data("l", {"a", "b"}, 1);
    // General string lines are joined with newlines; log lines are joined with no separator.
    EXPECT_EQ(q.impl.general_back[0].content, "a\nb");
    EXPECT_EQ(q.impl.log_back[0].content, "ab");
    q.impl.add_stat(ModuleCallInfo(), {{"v", {kCalSum, 1}}}, 0x7FFFFFFF, false, false, 1);
    q.impl.commit(1);
    q.impl.commit(2);
    // Curve and struct packages come first and the statistics package (type 4) last; the two
    // string types get 5 and 3, in that order.
    EXPECT_EQ(q.types(), "12534");
}

TEST(AgentClient, FullBackQueuesRefuseRecords) {
    Quiet q;
    q.impl.general_back.resize(AgentStructClientImpl::kMaxQueuedStrings);
    EXPECT_EQ(q.impl.enqueue_general_string_data("k", {}, 1), kErrQueueFull);
    EXPECT_EQ(q.impl.general_back.size(), AgentStructClientImpl::kMaxQueuedStrings);
    // One slot is left, so the first of the three records fits and the second is refused.
    q.impl.curve_back.resize(AgentStructClientImpl::kMaxQueuedRecords - 1);
    auto records = curveRecords(3, 1);
    EXPECT_EQ(q.impl.enqueue(records), kErrQueueFull);
    EXPECT_EQ(q.impl.curve_back.size(), AgentStructClientImpl::kMaxQueuedRecords)
        << "records before the full point stay queued";
}

// The save cap drops every held package at the next commit, then holds anew.
TEST(AgentClient, SaveCapDropsHeldPackages) {
    Quiet q;
    q.impl.max_api_save_bytes = 100;
    // Five records of about 80 bytes each make one package of about 400 bytes, well above the
    // 100-byte cap.
    auto records = curveRecords(5, 50);  // 5 x ~80 bytes: above the cap
    q.impl.enqueue(records);
    q.impl.commit(1);
    q.impl.commit(2);
    ASSERT_EQ(q.impl.packages.size(), 1u);
    EXPECT_GT(q.impl.pending_bytes, 100);
    auto more = curveRecords(1, 1);
    q.impl.enqueue(more);
    // Once held bytes exceed the cap, the next commit drops every held package and resets
    // pending_bytes before packing.
    q.impl.commit(3);  // drops package 1; nothing new yet
    EXPECT_TRUE(q.impl.packages.empty());
    EXPECT_EQ(q.impl.pending_bytes, 0);
    q.impl.commit(4);
    ASSERT_EQ(q.impl.packages.size(), 1u);
    // Sequence numbers go on from 1 and are not reused after the drop.
    EXPECT_EQ(q.impl.packages.begin()->first, 2u);
    EXPECT_EQ(q.impl.pending_bytes, static_cast<int>(q.impl.packages[2].bytes.size() - 10));
}

TEST(AgentClient, AcknowledgementsRemoveHeldPackagesOnly) {
    Quiet q;
    q.impl.add_stat(ModuleCallInfo(), {{"v", {kCalSum, 1}}}, 0x7FFFFFFF, false, false, 1);
    q.impl.commit(1);
    q.impl.commit(2);
    ASSERT_EQ(q.impl.packages.count(1), 1u);
    // Each of these three is ignored: a sequence that is not held, a type other than 0, and a head
    // whose first byte is not 'A'.
    q.pushAck(ack(9));     // not held
    q.pushAck(ack(1, 4));  // not an acknowledgement
    q.pushAck(std::string("B") + ack(1).substr(1));
    q.impl.dispatch_ack();
    EXPECT_EQ(q.impl.packages.count(1), 1u);
    q.pushAck(ack(1));
    q.impl.dispatch_ack();
    EXPECT_TRUE(q.impl.packages.empty());
    EXPECT_EQ(q.impl.pending_bytes, 0);
}

TEST(AgentClient, AFloodFromTheAgentIsBoundedCountedAndLogged) {
    zel_ru2d::logtest::RunLogCapture log;
    ASSERT_TRUE(log.ok());
    Quiet q;
    const unsigned int limit = AgentStructClientImpl::kMaxRecvPackets;
    // Seven more packets than the receive queue may hold; the oldest are dropped to make room.
    for (unsigned int i = 0; i < limit + 7; ++i)
        q.pushAck(ack(1000 + i));
    EXPECT_EQ(q.impl.recv_queue.GetDataNum(), static_cast<int>(limit));
    q.impl.report_drops();
    // The second call sees no new drops and must log nothing.
    q.impl.report_drops();  // nothing new: no second line
    // A wait of 0 drains the queued packets without waiting for more.
    q.impl.dispatch_ack(0);
    EXPECT_EQ(q.impl.recv_queue.GetDataNum(), 0);
    std::string text = log.finish();
    EXPECT_NE(text.find("agent queues full: dropped 7 blocks (received 7, to send 0 since start)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("agent queues full", text.find("agent queues full") + 1),
              std::string::npos);
}

TEST(AgentClient, TheLoopSleepsUntilTheNextSecondOrAnAnswer) {
    Quiet q;
    const auto t0 = std::chrono::steady_clock::now();
    q.pushAck(ack(1));
    // A queued answer makes the wait return at once.
    q.impl.wait_for_work();  // an answer waits: at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(zel_ru2d::support::scaledMs(500)));
    q.impl.dispatch_ack(0);
    timeval before;
    gettimeofday(&before, nullptr);
    // With nothing queued, the wait runs until the wall-clock second changes, so tv_sec differs
    // afterwards.
    q.impl.wait_for_work();
    timeval after;
    gettimeofday(&after, nullptr);
    EXPECT_NE(before.tv_sec, after.tv_sec) << "woke at the second's turn, not before";
}

// Without a connection every due moment records -50001; the 21st gives up.
TEST(AgentClient, AnUnsentPackageIsGivenUpAfterTwentySends) {
    Quiet q;
    q.impl.add_stat(ModuleCallInfo(), {{"v", {kCalSum, 1}}}, 0x7FFFFFFF, false, false, 1);
    q.impl.commit(1);
    q.impl.commit(2);
    long now = 100;
    // Due moments 5 s apart. The extra call at now + 4 is not due yet and must not count as a
    // send.
    for (int i = 0; i < 20; ++i, now += 5) {
        q.impl.dispatch_pkg(now);
        q.impl.dispatch_pkg(now + 4);  // not due again within 5 s
        ASSERT_EQ(q.impl.packages.size(), 1u);
        EXPECT_EQ(q.impl.packages[1].send_count, static_cast<unsigned int>(i + 1));
    }
    // Each failed send leaves kErrSend in the statistics type's slot.
    EXPECT_EQ(q.impl.take_error(kPackageStat), kErrSend);
    // After 20 sends, the next due moment gives the package up and records kErrSend again, which
    // the add below returns.
    q.impl.dispatch_pkg(now);
    EXPECT_TRUE(q.impl.packages.empty());
    EXPECT_EQ(q.impl.pending_bytes, 0);
    EXPECT_EQ(q.impl.add_stat(ModuleCallInfo(), {}, 0x7FFFFFFF, false, false, 1), kErrSend);
    // A clock set back makes nothing due.
    q.impl.add_stat(ModuleCallInfo(), {{"v", {kCalSum, 1}}}, 0x7FFFFFFF, false, false, 1);
    q.impl.commit(3);
    q.impl.commit(4);
    q.impl.dispatch_pkg(1000);
    // A time earlier than the last send makes nothing due, so only the send at 1000 is counted.
    q.impl.dispatch_pkg(990);
    EXPECT_EQ(q.impl.packages.begin()->second.send_count, 1u);
}

// An unacknowledged package is resent on a new connection each time.
TEST(AgentClient, ResendsGoOverAFreshConnection) {
    Quiet q;
    int listener = listenTcp();
    q.impl.agent_port = boundPort(listener);
    ASSERT_EQ(q.impl.transport.Start(), 0);
    // running is set as the client's thread would set it, since no thread is started here.
    q.impl.running = 1;
    q.impl.connect_agent();
    ASSERT_NE(q.impl.conn_id, 0u);
    int first = acceptWithin(listener);
    ASSERT_GE(first, 0);
    q.impl.add_stat(ModuleCallInfo(), {{"v", {kCalSum, 1}}}, 0x7FFFFFFF, false, false, 1);
    q.impl.commit(1);
    q.impl.commit(2);
    const std::string pkg = q.impl.packages[1].bytes;
    q.impl.dispatch_pkg(100);
    std::string got;
    ASSERT_TRUE(readExactly(first, &got, pkg.size()));
    EXPECT_EQ(got, pkg);
    const unsigned int oldId = q.impl.conn_id;
    // Five seconds later the package is still unacknowledged. It is due again, and the resend
    // opens a new connection with a new id.
    q.impl.dispatch_pkg(105);
    EXPECT_NE(q.impl.conn_id, oldId);
    int second = acceptWithin(listener);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(readExactly(second, &got, pkg.size()));
    EXPECT_EQ(got, pkg);
    // The old connection was closed, so the read on it fails.
    EXPECT_FALSE(readExactly(first, &got, 1)) << "the old connection was closed";
    ::close(first);
    ::close(second);
    ::close(listener);
}

// The whole client with its threads against a loopback agent: the first
// record arrives at once and is acknowledged while callers add statistics
// from their own thread; a rogue head announcing 2 GiB only costs the
// connection; destruction joins both threads.
TEST(AgentClient, RunsAgainstALoopbackAgentAndSurvivesAHugeHead) {
    int listener = listenTcp();
    ConfFile conf("<root>\nagent_port " + std::to_string(boundPort(listener)) + "\n</root>\n");
    // The full client: its thread connects at once to the listener's port taken from the file.
    auto client = std::make_unique<AgentStructClient>(conf.path, API_VERSION_1);
    AgentStructClientImpl& impl = *client->impl();
    int agent = acceptWithin(listener);
    ASSERT_GE(agent, 0);
    std::atomic<bool> stop{false};
    // Adds statistics from a separate thread while the client's thread packs and sends, which
    // exercises the stat queue's lock.
    JoiningThread caller([&] {
        MonitorArg arg;
        arg.mark = "caller";
        while (!stop) {
            client->add_stat_monitor(arg, {{"n", {kCalSum, 1}}}, 0x7FFFFFFF, false, false, 1);
            client->set_report_gap(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The callers' records may come first; the self-statistics follow within
    // a commit or two. Each package is acknowledged.
    bool sawSelf = false;
    // Up to five packages are read; each one is acknowledged by echoing the sequence number from
    // offset 2.
    for (int i = 0; i < 5 && !sawSelf; ++i) {
        std::string head, body;
        ASSERT_TRUE(readExactly(agent, &head, 10));
        EXPECT_EQ(head[0], 'A');
        // Only statistics are added in this test, so every package has type 4.
        EXPECT_EQ(head[1], 4);
        ASSERT_TRUE(readExactly(agent, &body, get_le32(&head[6])));
        sawSelf = body.find("73_43_agent_stat") != std::string::npos;
        writeAll(agent, ack(get_le32(&head[2])));
    }
    EXPECT_TRUE(sawSelf);
    char huge[10];
    // The head announces a body far beyond kAgentRecvBufSize. The client must drop the connection
    // rather than grow its buffer.
    fill_packet_head(huge, 10, 0, 1, 0x80000000u);
    writeAll(agent, std::string(huge, 10));
    EXPECT_TRUE(waitUntil([&] { return impl.transport.GetConnectNum() == 0; }))
        << "the connection was dropped";
    // The caller thread is joined before the client is destroyed, so no call can reach a destroyed
    // client.
    stop = true;
    caller.join();
    client.reset();
    ::close(agent);
    ::close(listener);
}

TEST(AgentClient, DestructionDoesNotWaitOutAConnectToASilentAgent) {
    const uint16_t port = deadTcpPort();
    SilentListener silent(port);
    ConfFile conf("<root>\nagent_port " + std::to_string(port) + "\n</root>\n");
    auto started = std::chrono::steady_clock::now();
    { AgentStructClient client(conf.path, API_VERSION_1); }
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(zel_ru2d::support::scaledMs(5000)));
}

TEST(AgentClient, LocalAddressSkipsOnlyTheLoopbackInterface) {
    const std::string ip = get_local_ip();
    EXPECT_NE(ip, "127.0.0.1");
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << ip;
}

}  // namespace
}  // namespace Agent
}  // namespace Storage
