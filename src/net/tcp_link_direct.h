#pragma once
// An unframed TCP byte stream for the HTTP clients and the billing-log
// upload: the connection carries the raw-stream layer, so every chunk read
// reaches the data handler as it came. Each failed attempt moves on to the
// next port of the list; the owner hears onChannelClosed when none is left.
// Protocol thread only; sends from any thread (see LinkBase).

#include "net/link_base.h"

namespace zel_ru2d {

class TcpLinkDirect : public LinkBase {
public:
    static constexpr uint32_t kConnectTimeoutMs = 5000;

    TcpLinkDirect(ILinkHandler* linkHandler, IDataHandler* dataHandler);

    void createConnAtrr() override;
    bool connect() override;
    // The engine's congestion-window figure of the connection; -1 when the
    // engine does not hold it.
    int getTcpCwnd();
    // The stream of the current connection runs to at least byte `end`,
    // counted from its first received byte: the engine may read it in fewer,
    // larger pieces until then. No effect without a connection.
    void expectStream(uint64_t end);
    // Protocol thread, once connected: the protocol thread reads the stream
    // itself from now on (a range fetched after another then wakes one
    // thread, not two). False, and the network thread reads as before,
    // when the protocol thread takes no streams or the connection cannot
    // move.
    bool readOnProtocolThread();
};

}  // namespace zel_ru2d
