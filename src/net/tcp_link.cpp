/*
 * Implements TcpLink's bounded retry. Each error marks the server port as failed with the link
 * handler and counts toward kMaxFailures, after which connect refuses. Connect tries unmarked
 * ports first.
 */
#include "net/tcp_link.h"

#include <algorithm>

namespace zel_ru2d {

TcpLink::TcpLink(ILinkHandler* linkHandler, IDataHandler* dataHandler)
    : LinkBase(linkHandler, dataHandler), m_errorCount(0) {
    m_udpLink = false;
    m_connectTimeoutMs = kConnectTimeoutMs;
}

bool TcpLink::open(uint32_t ip, const std::vector<uint16_t>& ports) {
    m_errorCount = 0;
    return LinkBase::open(ip, ports, false);
}

void TcpLink::onError() {
    ZEL_CHECK_PROTOCOL_THREAD();
    if (m_linkHandler != nullptr) {
        m_linkHandler->addFailPort(m_serverPort.load());
    }
    // Saturating at 255 keeps the uint8_t from wrapping back to 0, which would allow attempts
    // again.
    if (m_errorCount < 0xFF) {
        ++m_errorCount;
    }
    LinkBase::onError();
}

void TcpLink::onReady() {
    LinkBase::onReady();
    m_errorCount = 0;
}

void TcpLink::createConnAtrr() {
    LinkBase::createConnAtrr();
}

bool TcpLink::connect() {
    if (m_ports.empty() || m_errorCount >= kMaxFailures) {
        return false;
    }
    processPorts();
    takeLastPort();
    return innerConnect();
}

void TcpLink::processPorts() {
    if (m_linkHandler == nullptr || m_ports.empty() ||
        !m_linkHandler->findFailPort(m_ports.back())) {
        return;
    }
    // For example, ports {80, 443, 8080} with 8080 marked become {8080, 80, 443}, and 443 is taken
    // next; stable_partition keeps the unmarked ports in their order.
    std::stable_partition(m_ports.begin(), m_ports.end(),
                          [this](uint16_t port) { return m_linkHandler->findFailPort(port); });
}

}  // namespace zel_ru2d
