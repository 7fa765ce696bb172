// Test helper for peer serving: a node's worth of singletons (configuration,
// identity, statistics), a cache directory with files in it, and upload
// sources that record what would go to the peers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cache/file_local_mgr.h"
#include "cache/file_local_test_util.h"
#include "core/config_mgr.h"
#include "core/node/sdk_info.h"
#include "core/server_config.h"
#include "protocol/node/peer_msgs.h"
#include "stats/store/stats_mgr.h"
#include "upload/upload_services.h"

namespace zel_ru2d {
namespace servetest {

constexpr uint64_t kMyId = 0x1122334455ULL;

struct SentPacket {
    uint64_t to;
    uint32_t requestId;
    uint64_t offset;
    uint8_t flags;
    std::string data;
};

struct SentRsp {
    uint64_t to;
    uint32_t requestId;
    uint8_t result;
};

// What the sources saw; any thread.
struct Recorder {
    std::mutex lock;
    std::vector<SentPacket> packets;
    std::vector<SentRsp> rsps;
    std::vector<std::pair<std::string, int>> syncs;
    uint32_t now = 1000;
    // Packets counted per peer by the split send path, and route look-ups.
    std::map<uint64_t, uint32_t> counted;
    uint32_t routeLookups = 0;

    void wire(UploadServices& s, bool fixedClock) {
        // The workers' split send path: the peer's route names it by its id
        // (small ids in tests), packets on it are recorded like sendToPeer's.
        s.routeTo = [this](uint64_t peerId, PeerRoute& route) {
            std::lock_guard<std::mutex> g(lock);
            ++routeLookups;
            route.found = true;
            route.ip = static_cast<uint32_t>(peerId);
            route.port = 1;
            return true;
        };
        s.sendOnRoute = [this](const PeerRoute& route, BaseMsg& msg) {
            std::lock_guard<std::mutex> g(lock);
            if (auto* p = dynamic_cast<PeerPacketData*>(&msg))
                packets.push_back({route.ip, p->requestId, p->offset, p->m_flags, p->data});
        };
        s.countSent = [this](uint64_t peerId, uint32_t n) {
            std::lock_guard<std::mutex> g(lock);
            counted[peerId] += n;
        };
        s.sendToPeer = [this](uint64_t peerId, BaseMsg& msg) {
            std::lock_guard<std::mutex> g(lock);
            if (auto* p = dynamic_cast<PeerPacketData*>(&msg))
                packets.push_back({peerId, p->requestId, p->offset, p->m_flags, p->data});
            else if (auto* r = dynamic_cast<PeerRangeRsp*>(&msg))
                rsps.push_back({peerId, r->requestId, r->result});
        };
        s.fileSyncReq = [this](const std::string& id, int reason) {
            std::lock_guard<std::mutex> g(lock);
            syncs.emplace_back(id, reason);
        };
        if (fixedClock)
            s.clock = [this] { return now; };
    }
    size_t packetCount() {
        std::lock_guard<std::mutex> g(lock);
        return packets.size();
    }
};

class ServeEnv {
public:
    ServeEnv() {
        ConfigMgr::create();
        SdkInfo::create();
        SdkInfo::instance()->setPeerid(kMyId);
        StatsMgr::create();
        files.init(dir.path(), 2);
    }
    ~ServeEnv() {
        StatsMgr::release();
        SdkInfo::release();
        ConfigMgr::release();
    }
    void setKey(uint32_t key, uint32_t value) {
        ConfigMgr::instance()->getServerConfig()->setConfig(key, value);
    }
    // A complete cache file of `size` bytes of resource `seed`'s data.
    std::string addFile(unsigned seed, long long size) {
        std::string id = cachetest::resId(seed);
        std::string data = cachetest::dataOf(seed, 0, size);
        long long off = 0;
        while (off < size) {
            long long n = std::min<long long>(65536, size - off);
            EXPECT_EQ(files.writeData(id, data.data() + off, n, off, size, cachetest::digest('a')),
                      n);
            off += n;
        }
        return id;
    }
    // A file whose header cannot be read.
    std::string addBrokenFile(unsigned seed) {
        std::string id = cachetest::resId(seed);
        std::string path = files.getFilePath(id);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        cachetest::writeWhole(path, "not a cache file");
        return id;
    }
    std::map<int32_t, uint32_t> errors() { return StatsMgr::instance()->getErrorCodes(); }
    uint64_t stat(uint32_t id) { return StatsMgr::instance()->getPeerStat(id); }
    std::list<std::string> transferLines() { return StatsMgr::instance()->getUniLogs(); }

    cachetest::TempDir dir;
    FileLocalMgr files;
};

inline PeerRangeReq rangeReq(uint64_t peer,
                             uint32_t requestId,
                             const std::string& resId,
                             std::map<uint64_t, uint64_t> ranges) {
    PeerRangeReq req;
    req.srcPeerId = peer;
    req.m_requestId = requestId;
    req.m_taskId = 77;
    req.m_resId = resId;
    req.m_ranges = std::move(ranges);
    req.m_filename = "movie.mp4";
    return req;
}

}  // namespace servetest
}  // namespace zel_ru2d
