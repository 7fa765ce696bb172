#include "agent/lib/network_multi_base.h"

#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include "agent/lib/log.h"

namespace gosk_lib {

int SendAsnBufData(const std::atomic<unsigned int>& running,
                   int fd,
                   const std::string& ip,
                   unsigned short port,
                   char*& data,
                   unsigned int& len,
                   unsigned int& pos,
                   CDataBufferSTLDeque& owner,
                   CNetflowTokenBucket* bucket) {
    if (data == nullptr)
        return 0;
    const unsigned int remaining = len - pos;
    unsigned int amount = remaining;
    if (bucket != nullptr) {
        amount = bucket->GetToken(remaining);
        if (amount == 0) {
            bucket->GenNewToken();
            amount = bucket->GetToken(remaining);
        }
        if (amount == 0) {
            Log(kLogDebug, "SendAsnBufData(no valid token)");
            return -2;
        }
    }
    while (running.load() != 0) {
        ssize_t sent = send(fd, data + pos, amount, MSG_NOSIGNAL);
        if (sent > 0 && static_cast<unsigned int>(sent) < amount) {
            Log(kLogLowest, "SendAsnBufData(need send size: %u, token size: %u, real send size: %d)", remaining,
                amount, static_cast<int>(sent));
            if (bucket != nullptr)
                bucket->ReturnSomeToken(amount - static_cast<unsigned int>(sent));
            pos += static_cast<unsigned int>(sent);
            return -1;
        }
        if (sent > 0) {
            if (amount == remaining) {
                owner.FreePopData(data);
                data = nullptr;
                len = 0;
                pos = 0;
                Log(kLogLowest, "SendAsnData(send is ok, size: %u, ip: %s, port: %hu)", remaining, ip.c_str(), port);
                return 0;
            }
            Log(kLogLowest, "SendAsnBufData(need send size: %u, token size: %u, real send size: %d)", remaining,
                amount, static_cast<int>(sent));
            pos += amount;
            return -2;
        }
        if (sent == 0 || errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Log(kLogDebug, "SendAsnBufData(need send size: %u, again)", remaining);
            return -1;
        }
        int err = errno;
        Log(kLogError, "SendAsnData(the connect occur some error, errno: %d, ip: %s, port: %hu)", err, ip.c_str(),
            port);
        return err;
    }
    return 0;
}

unsigned int NextConnectID(unsigned int& counter) {
    if (counter == 0)
        counter = static_cast<unsigned int>(time(nullptr));
    counter += (counter == 0xFFFFFFFFu) ? 2 : 1;
    return counter;
}

}  // namespace gosk_lib
