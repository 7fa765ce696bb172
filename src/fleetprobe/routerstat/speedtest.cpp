/*
 * Runs an upload speed test on a background thread. Each tick consumes a request flag; a test
 * cycle then loads a client configuration and a server list (cached as files in the setup
 * directory), keeps the nearest servers by great-circle distance, probes each for latency, and
 * posts generated bytes to the quickest one from several threads at once. The elapsed time and the
 * growth of the NIC's transmitted-byte counter give two kbit/s figures, stored under a mutex and
 * handed out once by getAndResetSpeedtestResult. One instance at a time is kept in an atomic
 * pointer managed by create, instance and release, and curl handles and header lists are freed
 * through unique_ptr deleters on every return path.
 */
#include "fleetprobe/routerstat/speedtest.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fleetprobe/core/log_file.h"
#include "fleetprobe/core/utils.h"

namespace zel_ru2d {
namespace fleetprobe {

// Out-of-class definitions give the static constexpr members storage, which pre-C++17 builds need
// when a member is odr-used, for example when it is bound to a const reference by std::max or
// std::min.
constexpr unsigned Speedtest::kIntervalMs;
constexpr uint64_t Speedtest::kMinTestGapMs;
constexpr time_t Speedtest::kCacheSeconds;
constexpr uint64_t Speedtest::kUploadSize;
constexpr int Speedtest::kUploadThreads;
constexpr int64_t Speedtest::kMaxStartTransferMs;
constexpr size_t Speedtest::kNearestServers;
constexpr double Speedtest::kBadLatencyUs;

// getUserAgent picks one of these for document and latency downloads; it indexes with a modulus of
// 2, so the array size and that modulus must change together.
const char* const Speedtest::agents[2] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/67.0.3396.62 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:63.0) Gecko/20100101 Firefox/63.0",
};

// The one live instance, or null before create and after release.
std::atomic<Speedtest*> Speedtest::s_instance{nullptr};

namespace {

// Every transfer's schemes, redirects included.
const char* const kProtocols = "http,https";
// Sent only with upload POSTs, by both runCurlPost and runCurlPost2.
const char* const kUploadAgent = "curl/7.47.0";
const char* const kConfigPath = "/speedtest-config.php";
const char* const kListPath = "/speedtest-servers-static.php";
// 368,640 kbit: three uploads of 15 MiB.
const double kUploadKbit = 368640.0;
// fgets returns at most this many characters per read, so a longer line arrives in pieces; only a
// piece that begins with "<client" is parsed.
const int kConfigLineChars = 254;
// A longer server line is split over several reads, and each piece is parsed on its own; a piece
// lacking a required field is skipped.
const int kServerLineChars = 1022;
// Used only to turn degrees into radians in getServerDisntance.
const double kPi = 3.14159265358979;
// Haversine distance is 2R·atan2(√a, √(1−a)); using the diameter folds the factor 2 into the
// constant.
const double kEarthDiameterKm = 12742.0;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Read-callback cursor for one upload: the bytes to send and those already handed to curl. It
// lives on runCurlPost2's stack for the length of curl_easy_perform.
struct UploadState {
    uint64_t total;
    uint64_t sent;
};

// One upload thread's block, owned by the test cycle.
struct UploadArgs {
    // The upload thread writes these fields and runTest reads them only after pthread_join, which
    // orders the accesses. startTransferMs stays 0 unless the POST succeeded.
    std::string url;
    uint64_t size = 0;
    int64_t startTransferMs = 0;
    bool ok = false;
};

// Applies to the first request and to every redirect target.
void restrictProtocols(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
}

// A URL whose scheme is outside kProtocols makes curl fail with CURLE_UNSUPPORTED_PROTOCOL; only
// that code gets this extra log line.
void logRefusedScheme(CURLcode code, const std::string& url) {
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        FP_LOG(TRANS_LOG_ERROR, "[speedtest] refused url %s: http and https only", url.c_str());
    }
}

// Wall-clock microseconds, used only to time latency probes; unlike monotonicMs this follows clock
// steps.
uint64_t wallMicros() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// strtod yields 0 for text with no number, so a missing or empty coordinate puts the point at 0
// degrees.
double degrees(const std::string& text) {
    return strtod(text.c_str(), nullptr);
}

// The squared sine is the haversine term.
double squareSin(double x) {
    double s = sin(x);
    return s * s;
}

}  // namespace

// Only the first call's setup takes effect; later calls return the same object until release
// clears the pointer.
Speedtest* Speedtest::create(SpeedtestSetup setup) {
    Speedtest* current = s_instance.load();
    if (current != nullptr) {
        return current;
    }
    Speedtest* made = new Speedtest(std::move(setup));
    s_instance.store(made);
    return made;
}

Speedtest* Speedtest::instance() {
    return s_instance.load();
}

// The pointer is cleared before the delete so instance() stops handing out the object; a second
// release finds null and returns at once.
void Speedtest::release() {
    Speedtest* current = s_instance.load();
    if (current == nullptr) {
        return;
    }
    FP_LOG(TRANS_LOG_DEBUG, "Speedtest release");
    // The members stay whole until the thread (and a running test) has ended.
    current->stopThread();
    s_instance.store(nullptr);
    delete current;
}

// XThread calls onThreadRun every kIntervalMs once startThread has run; the file paths below are
// fixed here for the object's lifetime.
Speedtest::Speedtest(SpeedtestSetup setup)
    : XThread("Speedtest", kIntervalMs, false), m_setup(std::move(setup)) {
    const std::string& dir = m_setup.directory;
    m_configFile = dir + "/speedtest-config.php";
    m_serversFile = dir + "/speedtest-servers.php";
    m_uploadFile = dir + "/uploadfile";
    m_uploadResFile = dir + "/uploadres";
    m_latencyFile = dir + "/latenct.txt";
    // Every start fetches fresh documents.
    clean();
}

// Stops the worker before members are destroyed, since onThreadRun and runTest read them.
Speedtest::~Speedtest() {
    stopThread();
}

void Speedtest::setNICname(const std::string& name) {
    m_nicName = name;
}

// The NIC name is set before the thread starts because nicTxBytes reads it on the test thread.
void Speedtest::start(const std::string& nicName) {
    setNICname(nicName);
    startThread();
}

// Read-and-clear: each result is handed out once, and a second call returns 0 and 0 until a test
// stores another. runTest stores zeros as it begins, so a reader during a test also sees 0.
void Speedtest::getAndResetSpeedtestResult(double& uploadKbps, double& nicKbps) {
    MutexLock guard(m_resultLock);
    uploadKbps = m_uploadBW;
    nicKbps = m_netOutBW;
    m_uploadBW = 0;
    m_netOutBW = 0;
}

void Speedtest::setSpeedtestResult(double uploadKbps, double nicKbps) {
    MutexLock guard(m_resultLock);
    m_uploadBW = uploadKbps;
    m_netOutBW = nicKbps;
}

// The setup may supply its own clock; otherwise CLOCK_MONOTONIC is read and converted to
// milliseconds.
uint64_t Speedtest::monotonicMs() const {
    if (m_setup.monotonicMs) {
        return m_setup.monotonicMs();
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The interface's transmitted bytes are value 8 of its counters; with fewer than nine values this
// is 0, so netOut is 0 in runTest and the NIC figure falls back to the upload figure.
uint64_t Speedtest::nicTxBytes() const {
    std::vector<uint64_t> counters;
    Utils::getNICTrafficInfo(m_nicName, counters);
    return counters.size() > 8 ? counters[8] : 0;
}

// Removes every cached document and scratch file; a failing unlink, such as for a file that does
// not exist, is ignored.
void Speedtest::clean() {
    for (const std::string* file :
         {&m_configFile, &m_serversFile, &m_uploadFile, &m_uploadResFile, &m_latencyFile}) {
        unlink(file->c_str());
    }
}

// The exchange consumes the request even when a test is already running or the gap is too short,
// so a request dropped here is not retried.
void Speedtest::onThreadRun(unsigned int) {
    FP_LOG(TRANS_LOG_DEBUG, "Speedtest onThreadRun...");
    if (!m_testRequested.exchange(false)) {
        return;
    }
    if (m_testing.load()) {
        return;
    }
    uint64_t now = monotonicMs();
    // Without this reset the unsigned difference below would wrap to a huge value and let a test
    // start at once.
    if (now < m_lastTestStartMs) {
        m_lastTestStartMs = 0;  // the clock went back
    }
    if (now - m_lastTestStartMs < kMinTestGapMs) {
        return;
    }
    // The gap is measured from the start of the previous test, not its end.
    m_lastTestStartMs = now;
    runTest();
}

// Drops a run whose average or largest time to first byte exceeds kMaxStartTransferMs, subtracts
// the average from the span, and divides the fixed upload size by the remaining seconds. Example:
// spentMs 12500 and average 500 leave 12 s, giving 368640 / 12 = 30720 kbit/s; netOutBytes
// 50331648 gives 50331648 / 1024 × 8 / 12 = 32768 kbit/s.
bool Speedtest::computeResult(const int64_t startTransferMs[kUploadThreads],
                              uint64_t spentMs,
                              uint64_t netOutBytes,
                              double& uploadKbps,
                              double& nicKbps) {
    int64_t sum = 0;
    int64_t max = 0;
    for (int i = 0; i < kUploadThreads; ++i) {
        sum += startTransferMs[i];
        max = std::max(max, startTransferMs[i]);
    }
    // Integer division truncates: 100, 101 and 101 average to 100.
    int64_t avg = sum / kUploadThreads;
    FP_LOG(TRANS_LOG_DEBUG, "maxStartTransferTimeMs:%lld, avgStartTransferTimeMs:%lld",
           static_cast<long long>(max), static_cast<long long>(avg));
    if (avg > kMaxStartTransferMs || max > kMaxStartTransferMs) {
        return false;
    }
    uint64_t spent = spentMs;
    // An average of 0, or a span no longer than the average, leaves the span unchanged.
    if (avg > 0 && spent > static_cast<uint64_t>(avg)) {
        spent -= static_cast<uint64_t>(avg);
    }
    // A span the clock did not see move would divide by zero.
    double seconds = static_cast<double>(std::max<uint64_t>(spent, 1)) / 1000.0;
    double upload = kUploadKbit / seconds;
    double nic = static_cast<double>(netOutBytes) / 1024.0 * 8.0 / seconds;
    uploadKbps = upload;
    // The NIC figure is never reported below the upload figure.
    nicKbps = std::max(upload, nic);
    FP_LOG(TRANS_LOG_DEBUG,
           "uploadSize:%d, spenTime:%llu, netOutBytes:%llu, m_uploadBW:%f, m_netOutBW:%f",
           static_cast<int>(kUploadSize * kUploadThreads), static_cast<unsigned long long>(spent),
           static_cast<unsigned long long>(netOutBytes), uploadKbps, nicKbps);
    return true;
}

// A failing step does not stop the later ones: a missing configuration leaves the client empty,
// and an empty server list leaves best with an empty url, so the uploads cannot succeed and no
// result is stored.
void Speedtest::runTest() {
    m_testing.store(true);
    m_testsStarted.fetch_add(1);
    FP_LOG(TRANS_LOG_DEBUG, "upload speed test begin...");
    // Readers see zeros while the test runs, not the previous result.
    setSpeedtestResult(0, 0);

    ClientConfig client;
    getSpeedtestConfig(client);
    SpeedtestServerList list;
    getNearestServers(list, client);
    SpeedtestServerConfig best;
    getLowestLantencyServer(list, best);

    // The counter and clock readings surround thread creation and joining, so the span includes
    // start-up and connection time; computeResult subtracts the average time to first byte to
    // discount part of it.
    uint64_t before = nicTxBytes();
    uint64_t start = monotonicMs();
    UploadArgs args[kUploadThreads];
    pthread_t threads[kUploadThreads];
    // The explicit initializers allow kUploadThreads up to 3; any further elements would be
    // zero-filled.
    bool started[kUploadThreads] = {false, false, false};
    for (int i = 0; i < kUploadThreads; ++i) {
        args[i].url = best.url;
        args[i].size = kUploadSize;
        // args[i] outlives the thread because every started thread is joined below before runTest
        // returns.
        int rc = pthread_create(&threads[i], nullptr, &Speedtest::uploadThread, &args[i]);
        if (rc != 0) {
            FP_LOG(TRANS_LOG_ERROR, "Couldn't run thread number %d, errno %d", i, rc);
            continue;
        }
        started[i] = true;
        FP_LOG(TRANS_LOG_DEBUG, "Thread %d, gets %s", i, args[i].url.c_str());
    }
    int errors = 0;
    int64_t startTransfer[kUploadThreads] = {0, 0, 0};
    int64_t maxStartTransfer = 0;
    for (int i = 0; i < kUploadThreads; ++i) {
        // A thread that never started counts as an error, so any failed start prevents a stored
        // result.
        if (!started[i]) {
            ++errors;
            continue;
        }
        int rc = pthread_join(threads[i], nullptr);
        FP_LOG(TRANS_LOG_DEBUG, "Thread %d terminated, return:%d", i, rc);
        if (!args[i].ok) {
            FP_LOG(TRANS_LOG_ERROR, "Thread %d upload test error", i);
            ++errors;
        }
        startTransfer[i] = args[i].startTransferMs;
        maxStartTransfer = std::max(maxStartTransfer, startTransfer[i]);
    }
    uint64_t end = monotonicMs();
    uint64_t after = nicTxBytes();
    FP_LOG(TRANS_LOG_DEBUG, "all upload thread finish, error thread:%d", errors);
    // Published atomically so other threads can read the last run's outcome.
    m_lastErrorThreads.store(errors);
    m_lastMaxStartTransferMs.store(maxStartTransfer);
    if (errors == 0) {
        double upload = 0;
        double nic = 0;
        // A counter that went back, such as after an interface reset, gives 0 instead of an
        // unsigned wrap.
        uint64_t netOut = after > before ? after - before : 0;
        if (computeResult(startTransfer, end - start, netOut, upload, nic)) {
            setSpeedtestResult(upload, nic);
        }
    }
    // Cleared last; onThreadRun starts nothing while this is set.
    m_testing.store(false);
}

// pthread entry point; the return value is not used by runTest.
void* Speedtest::uploadThread(void* arg) {
    UploadArgs* args = static_cast<UploadArgs*>(arg);
    args->ok = runCurlPost2(args->url, args->size, args->startTransferMs) == 0;
    return nullptr;
}

// Streams size bytes produced by speedtestUploadCallback, so no upload file is needed; the body
// length is given both as a header and as POSTFIELDSIZE_LARGE. Returns 0 on success and -1
// otherwise, with startTransferMs set only on success.
int Speedtest::runCurlPost2(const std::string& url, uint64_t size, int64_t& startTransferMs) {
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        FP_LOG(TRANS_LOG_ERROR, "%s curl_easy_init() error.", "runCurlPost2");
        return -1;
    }
    // No 100-continue exchange: the body follows the headers at once.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    std::string length = "Content-Length: " + std::to_string(size);
    headers = curl_slist_append(headers, length.c_str());
    SlistPtr headerList(headers);
    UploadState state{size, 0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUploadAgent);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Speedtest::speedtestUploadCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, &state);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    // Keeps libcurl from using signals for timeouts, which is required when several threads run
    // transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 2L);
    restrictProtocols(h);
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        logRefusedScheme(code, url);
        FP_LOG(TRANS_LOG_ERROR, "curl_easy_perform() failed: %s", curl_easy_strerror(code));
        return -1;
    }
    double seconds = 0;
    // Seconds from the start of the request to the first response byte; 0.25 becomes 250 ms.
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME, &seconds);
    startTransferMs = static_cast<int64_t>(seconds * 1000);
    return 0;
}

// Fills up to the buffer's room with 'a' and returns 0 once total bytes are sent, which ends the
// body. Example: total 10 and room 4 give reads of 4, 4, 2 and then 0.
size_t Speedtest::speedtestUploadCallback(char* buffer, size_t size, size_t count, void* arg) {
    UploadState* state = static_cast<UploadState*>(arg);
    size_t room = size * count;
    if (state->sent >= state->total || room == 0) {
        return 0;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(room, state->total - state->sent));
    memset(buffer, 'a', n);
    state->sent += n;
    fprintf(stderr, "%s readSize:%u \n", "speedtestUploadCallback", static_cast<unsigned>(n));
    return n;
}

// libcurl passes size 1, so the item count fwrite returns equals the bytes written; any shorter
// count makes curl abort the transfer.
size_t Speedtest::write_data(void* data, size_t size, size_t count, void* file) {
    return fwrite(data, size, count, static_cast<FILE*>(file));
}

// Seeding with time and random_device xored lets threads started in the same second draw
// differently.
std::string Speedtest::getUserAgent() {
    // A generator of the thread's own: reseeding the C library's shared one
    // would disturb every other user of rand() in the process.
    thread_local std::minstd_rand generator(
        static_cast<std::minstd_rand::result_type>(time(nullptr)) ^
        static_cast<std::minstd_rand::result_type>(std::random_device{}()));
    return agents[generator() % 2];
}

// Any stat failure counts as outdated; a file older than kCacheSeconds is also deleted so the
// caller downloads a fresh copy.
bool Speedtest::checkFileOutdated(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return true;
    }
    if (time(nullptr) - st.st_mtime > kCacheSeconds) {
        unlink(path.c_str());
        return true;
    }
    return false;
}

// Always returns 0; callers learn the outcome from the file instead. fopen truncates an existing
// file, and a failed transfer deletes the partial one, so the path then holds either a complete
// body or nothing.
int Speedtest::runCurlGet(const std::string& url, const std::string& path, long timeoutMs) {
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        FP_LOG(TRANS_LOG_ERROR, "%s curl_easy_init() error.", "runCurlGet");
        return 0;
    }
    CURL* h = curl.get();
    std::string agent = getUserAgent();
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Speedtest::write_data);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, m_setup.connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    restrictProtocols(h);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        FP_LOG(TRANS_LOG_ERROR, "[speedtest] cannot open %s: %s", path.c_str(), strerror(errno));
        return 0;
    }
    curl_easy_setopt(h, CURLOPT_WRITEDATA, file);
    CURLcode code = curl_easy_perform(h);
    fclose(file);
    if (code != CURLE_OK) {
        logRefusedScheme(code, url);
        FP_LOG(TRANS_LOG_ERROR, "[speedtest] download of %s failed: %s", url.c_str(),
               curl_easy_strerror(code));
        unlink(path.c_str());
    }
    return 0;
}

// Finds the first occurrence of name preceded by a space, skips name plus one character (the '='),
// and returns the text between the next two quotes. Example: in ` x="1" lat="52.1"` with name
// "lat", from lands on the first quote and "52.1" is returned. A missing name, an empty value or
// missing quotes all give "".
std::string Speedtest::getStr(const std::string& name, const std::string& line) {
    if (line.size() < 2) {
        return "";
    }
    size_t p = std::string::npos;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i - 1] == ' ' && line.compare(i, name.size(), name) == 0) {
            p = i;
            break;
        }
    }
    if (p == std::string::npos) {
        return "";
    }
    // Guards a name that ends the line, where from would pass the end.
    size_t from = p + name.size() + 1;
    if (from > line.size()) {
        return "";
    }
    size_t open = line.find('"', from);
    if (open == std::string::npos) {
        return "";
    }
    size_t close = line.find('"', open + 1);
    if (close == std::string::npos) {
        return "";
    }
    return line.substr(open + 1, close - open - 1);
}

// Refreshes the cached document when stale, then reads the first line beginning with "<client".
// Every field is required: the first empty one stops the loop with -1, leaving later fields
// untouched. A missing file returns its errno; a document with no client line returns 0 with the
// client unchanged.
int Speedtest::getSpeedtestConfig(ClientConfig& client) {
    if (checkFileOutdated(m_configFile)) {
        runCurlGet("http://" + m_setup.configHost + kConfigPath, m_configFile,
                   m_setup.documentTimeoutMs);
    }
    FILE* file = fopen(m_configFile.c_str(), "r");
    if (file == nullptr) {
        int err = errno;
        perror("fopen speedtest-config.php");
        FP_LOG(TRANS_LOG_ERROR, "[speedtest] no configuration document: %s", strerror(err));
        return err;
    }
    char buf[kConfigLineChars + 1];
    int result = 0;
    while (fgets(buf, sizeof(buf), file) != nullptr) {
        std::string line(buf);
        if (line.compare(0, 7, "<client") != 0) {
            continue;
        }
        struct Field {
            const char* name;
            std::string ClientConfig::*value;
        } fields[] = {
            {"ip", &ClientConfig::ip},
            {"lat", &ClientConfig::lat},
            {"lon", &ClientConfig::lon},
            {"isp", &ClientConfig::isp},
            {"isprating", &ClientConfig::isprating},
            {"ispdlavg", &ClientConfig::ispdlavg},
            {"ispulavg", &ClientConfig::ispulavg},
            {"loggedin", &ClientConfig::loggedin},
        };
        for (const Field& f : fields) {
            client.*f.value = getStr(f.name, line);
            if ((client.*f.value).empty()) {
                printf("get client %s error!\n", f.name);
                FP_LOG(TRANS_LOG_ERROR, "[speedtest] the client line has no %s", f.name);
                result = -1;
                break;
            }
        }
        // Only the first client line is considered.
        break;
    }
    fclose(file);
    return result;
}

// Each line is parsed on its own, and lines without every required field, header lines included,
// are skipped; url2 may be empty. Returns 0 even when no server was complete, so the caller finds
// out only from an empty list.
int Speedtest::getNearestServers(SpeedtestServerList& list, ClientConfig& client) {
    if (checkFileOutdated(m_serversFile)) {
        runCurlGet("http://" + m_setup.listHost + kListPath, m_serversFile,
                   m_setup.documentTimeoutMs);
    }
    FILE* file = fopen(m_serversFile.c_str(), "r");
    if (file == nullptr) {
        int err = errno;
        perror("fopen speedtest-servers.php");
        FP_LOG(TRANS_LOG_ERROR, "[speedtest] no server list: %s", strerror(err));
        return err;
    }
    struct Field {
        const char* name;
        std::string SpeedtestServerConfig::*value;
        bool required;
    } fields[] = {
        {"url", &SpeedtestServerConfig::url, true},
        {"url2", &SpeedtestServerConfig::url2, false},
        {"lat", &SpeedtestServerConfig::lat, true},
        {"lon", &SpeedtestServerConfig::lon, true},
        {"name", &SpeedtestServerConfig::name, true},
        {"country", &SpeedtestServerConfig::country, true},
        {"cc", &SpeedtestServerConfig::cc, true},
        {"sponsor", &SpeedtestServerConfig::sponsor, true},
        {"id", &SpeedtestServerConfig::id, true},
    };
    char buf[kServerLineChars + 1];
    int complete = 0;
    while (fgets(buf, sizeof(buf), file) != nullptr) {
        std::string line(buf);
        SpeedtestServerConfig server;
        bool ok = true;
        for (const Field& f : fields) {
            server.*f.value = getStr(f.name, line);
            if (f.required && (server.*f.value).empty()) {
                printf("get server %s error!\n", f.name);
                ok = false;
                break;
            }
        }
        if (!ok) {
            continue;
        }
        ++complete;
        server.distance = getServerDisntance(client, server);
        maintainNearestServers(list, server);
    }
    fclose(file);
    if (complete == 0) {
        FP_LOG(TRANS_LOG_ERROR, "[speedtest] the server list holds no complete server");
    }
    return 0;
}

// Haversine distance in km, or -1 for a server without url, which maintainNearestServers rejects.
// Example: two points on the equator 1 degree apart give a ≈ 7.615e-5 and 12742 × 0.0087266 ≈
// 111.2 km.
double Speedtest::getServerDisntance(const ClientConfig& client, SpeedtestServerConfig& server) {
    if (server.url.empty()) {
        return -1;
    }
    double lat1 = degrees(client.lat);
    double lon1 = degrees(client.lon);
    double lat2 = degrees(server.lat);
    double lon2 = degrees(server.lon);
    double rad = kPi / 180.0;
    double a = squareSin(fabs(lat2 - lat1) * rad * 0.5) +
               cos(lat1 * rad) * cos(lat2 * rad) * squareSin(fabs(lon2 - lon1) * rad * 0.5);
    return kEarthDiameterKm * atan2(sqrt(a), sqrt(1 - a));
}

// Keeps the list sorted by ascending distance with at most kNearestServers entries. A server goes
// before the first entry strictly farther away, so ties keep file order. With a limit of 3 and
// distances 10, 20 and 30, a server at 15 drops 30 and gives 10, 15, 20, while one at 30 is
// refused; the negated comparison also refuses a NaN distance.
void Speedtest::maintainNearestServers(SpeedtestServerList& list,
                                       const SpeedtestServerConfig& server) {
    if (server.url.empty() || server.distance < 0) {
        return;
    }
    if (list.size() >= kNearestServers) {
        if (!(server.distance < list.back().distance)) {
            return;
        }
        list.pop_back();
    }
    auto at = std::find_if(list.begin(), list.end(), [&](const SpeedtestServerConfig& s) {
        return s.distance > server.distance;
    });
    list.insert(at, server);
}

// Probes latency.txt beside each server's url three times and stores the mean in server.latency;
// each sample is the wall time of the whole download, or kBadLatencyUs when the reply is missing
// or wrong. The lowest mean wins and ties keep the earlier, nearer server. Returns -1 on an empty
// list, and leaves best unchanged if every url is empty.
int Speedtest::getLowestLantencyServer(SpeedtestServerList& list, SpeedtestServerConfig& best) {
    if (list.empty()) {
        fprintf(stderr, "server list is empty!\n");
        FP_LOG(TRANS_LOG_ERROR, "[speedtest] server list is empty");
        return -1;
    }
    const SpeedtestServerConfig* chosen = nullptr;
    for (SpeedtestServerConfig& server : list) {
        if (server.url.empty()) {
            continue;
        }
        size_t slash = server.url.rfind('/');
        // A url with no slash gives an empty base, so the probe URL is then only the path.
        std::string base = slash == std::string::npos ? std::string() : server.url.substr(0, slash);
        // The current time in the query makes each second's probe URL differ.
        std::string url =
            base + "/latency.txt?x=" + std::to_string(static_cast<long long>(getCurrentUnixtime()));
        double total = 0;
        for (int sample = 0; sample < 3; ++sample) {
            uint64_t t0 = wallMicros();
            runCurlGet(url, m_latencyFile, m_setup.latencyTimeoutMs);
            uint64_t t1 = wallMicros();
            double us = kBadLatencyUs;
            FILE* file = fopen(m_latencyFile.c_str(), "r");
            if (file != nullptr) {
                char text[20] = {0};
                size_t n = fread(text, 1, 19, file);
                // At most 19 bytes go into the zeroed 20-byte buffer, so the reply only has to
                // start with "test=test".
                if (n >= 9 && memcmp(text, "test=test", 9) == 0) {
                    us = static_cast<double>(t1 - t0);
                } else {
                    FP_LOG(TRANS_LOG_ERROR, "[speedtest] latency reply of %s is not test=test",
                           url.c_str());
                }
                fclose(file);
                // Removing the reply keeps a later failed sample from reading this one.
                unlink(m_latencyFile.c_str());
            } else {
                perror(m_latencyFile.c_str());
            }
            total += us;
        }
        // One failed sample pulls the mean up by a third of kBadLatencyUs, so a server with a
        // failure rarely wins.
        server.latency = total / 3;
        if (chosen == nullptr || server.latency < chosen->latency) {
            chosen = &server;
        }
    }
    if (chosen != nullptr) {
        best = *chosen;
    }
    return 0;
}

// Posts the contents of fileName and writes the response to resFileName; with no read callback
// set, curl reads the body from the FILE* given as READDATA. Returns 0 only on success; the time
// and counter outputs are set only once the handle exists and the size is known.
int Speedtest::runCurlPost(const std::string& url,
                           const std::string& fileName,
                           const std::string& resFileName,
                           uint64_t& startMs,
                           uint64_t& endMs,
                           uint64_t& netOutBefore,
                           uint64_t& netOutAfter) {
    if (fileName.empty()) {
        printf("file name NULL");
        return -1;
    }
    if (url.empty()) {
        printf("url NULL");
        return -1;
    }
    FILE* in = fopen(fileName.c_str(), "rb");
    if (in != nullptr) {
        printf("file opened %s\n", fileName.c_str());
    }
    FILE* out = fopen(resFileName.c_str(), "wb");
    if (in == nullptr || out == nullptr) {
        printf("file open ERR ");
        if (in != nullptr)
            fclose(in);
        if (out != nullptr)
            fclose(out);
        return -1;
    }
    printf("URL: %s\n", url.c_str());
    printf("filename: %s\n", fileName.c_str());
    int64_t size = getFileSize(fileName);
    int result = -1;
    CurlPtr curl(curl_easy_init());
    // A file whose size cannot be found fails before any transfer.
    if (size < 0) {
        result = -1;
    } else if (!curl) {
        fprintf(stderr, "curl_easy_init() error.\n");
    } else {
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        std::string length = "Content-Length: " + std::to_string(size);
        headers = curl_slist_append(headers, length.c_str());
        SlistPtr headerList(headers);
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, kUploadAgent);
        curl_easy_setopt(h, CURLOPT_READDATA, in);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Speedtest::write_data);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
        restrictProtocols(h);
        // The counter and clock readings surround only curl_easy_perform, not the setup.
        netOutBefore = nicTxBytes();
        startMs = monotonicMs();
        CURLcode code = curl_easy_perform(h);
        endMs = monotonicMs();
        netOutAfter = nicTxBytes();
        if (code != CURLE_OK) {
            logRefusedScheme(code, url);
            fprintf(stderr, "curl_easy_perform[%d] error.\n", static_cast<int>(code));
        } else {
            result = 0;
        }
    }
    fclose(in);
    fclose(out);
    return result;
}

// Measures the size by seeking to the end; -1 if the file cannot be opened or seeked.
int64_t Speedtest::getFileSize(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        perror("open");
        return -1;
    }
    off_t len = lseek(fd, 0, SEEK_END);
    if (len < 0) {
        perror("lseek");
        close(fd);
        return -1;
    }
    close(fd);
    printf("file_len=%d\n", static_cast<int>(len));
    return static_cast<int64_t>(len);
}

// Writes count copies of the 36-character chunk, excluding its terminator: count 1000 gives 36000
// bytes. Any old file is removed first.
int Speedtest::generateUploadFile(const std::string& path, int count) {
    unlink(path.c_str());
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return -1;
    }
    static const char kChunk[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 0; i < count; ++i) {
        fwrite(kChunk, 1, sizeof(kChunk) - 1, file);
    }
    fclose(file);
    return 0;
}

// Reads the first number of /proc/uptime, the seconds since boot; returns the errno when the file
// cannot be opened, -1 when no number parses, and 0 otherwise.
int Speedtest::getUptime(double& seconds) {
    FILE* file = fopen("/proc/uptime", "r");
    if (file == nullptr) {
        int err = errno;
        perror("fopen /proc/uptime");
        return err;
    }
    int n = fscanf(file, "%lf", &seconds);
    fclose(file);
    return n == 1 ? 0 : -1;
}

}  // namespace fleetprobe
}  // namespace zel_ru2d
