#pragma once
// A framed TCP connection to the login server, a tracker or the dispatcher.
// After a failed attempt (refused, broken or timed out) it reports the port
// to its owner's failed-port bookkeeping and tries the next port once; the
// second failure since open or ready ends the retries, whatever ports are
// left, and the owner hears onChannelClosed.
// Protocol thread only; sends from any thread (see LinkBase).

#include "net/link_base.h"

namespace zel_ru2d {

class TcpLink : public LinkBase {
public:
    static constexpr uint32_t kConnectTimeoutMs = 3000;
    // Failures since open or ready after which no further attempt starts.
    static constexpr uint8_t kMaxFailures = 2;

    TcpLink(ILinkHandler* linkHandler, IDataHandler* dataHandler);

    using LinkBase::open;
    // Clears the failure count and opens with fixed-range local ports.
    virtual bool open(uint32_t ip, const std::vector<uint16_t>& ports);

    void onError() override;
    void onReady() override;
    void createConnAtrr() override;
    bool connect() override;

    // Puts the ports the owner marked as failed first, so the port taken next
    // (the last) is one it has not marked while one is left.
    void processPorts();
    uint8_t getErrorCount() const { return m_errorCount; }

private:
    uint8_t m_errorCount;
};

}  // namespace zel_ru2d
