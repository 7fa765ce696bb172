"""A LAN gateway stand-in for the node's UPnP port mapping, recording every request.

  * SSDP responder: UDP on the search port (1900 by default), joined to the multicast group
    239.255.255.250 on loopback when it can be (inside tests/lab/netns-run, with a route of
    the group to lo); answers an M-SEARCH for the gateway device type with a LOCATION on its
    own HTTP port.
  * HTTP description server: GET of the description path answers an XML device description
    (with or without URLBase, offering WANIPConnection, WANPPPConnection or both).
  * SOAP endpoint: AddPortMapping (200, or 500 while refusals are set), GetExternalIPAddress,
    GetSpecificPortMappingEntry (the lease, or 500 for an unknown mapping) and
    DeletePortMapping. The mapping table follows the requests.

Every answer goes out in one send, as the node reads it with one receive. start() binds and
returns; stop() closes and joins. requests() lists (kind, text) in arrival order, kind being
"M-SEARCH", "GET" or the SOAP action. on_add, when set, is called with the external and the
internal port of every accepted AddPortMapping before its answer goes out, so a test can
prepare what lies behind the new mapping before the node can use it.
"""

import re
import socket
import struct
import threading

from standin.servers import log

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
SEARCH_TARGET = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
SERVICE_URN = "urn:schemas-upnp-org:service:%s:1"


def arg(text, name):
    """The text of the element `name` in a request, or None."""
    m = re.search("<%s>(.*?)</%s>" % (name, name), text, re.S)
    return m.group(1) if m else None


class UpnpGateway:
    def __init__(self, host="127.0.0.1", ssdp_port=SSDP_PORT, http_port=0,
                 services=("WANIPConnection",), url_base=False, join_group=True):
        self.host = host
        self.ssdp_port = ssdp_port
        self.http_port = http_port
        self.services = services
        self.url_base = url_base
        self.join_group = join_group
        self.add_refusals = 0
        self.lease = 86400
        self.mappings = {}  # external port -> internal port
        self.on_add = None  # f(external port, internal port), both int
        self._requests = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        self._udp = None
        self._tcp = None

    # ---- set-up ----

    def start(self):
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._udp.bind(("0.0.0.0" if self.join_group else self.host, self.ssdp_port))
        self.ssdp_port = self._udp.getsockname()[1]
        if self.join_group:
            mreq = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(self.host))
            try:
                self._udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
            except OSError as e:
                log("upnp", "cannot join %s: %s" % (SSDP_GROUP, e))
        self._udp.settimeout(0.05)
        self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._tcp.bind((self.host, self.http_port))
        self._tcp.listen(16)
        self._tcp.settimeout(0.05)
        self.http_port = self._tcp.getsockname()[1]
        for fn in (self._ssdp_loop, self._http_loop):
            t = threading.Thread(target=fn, daemon=True)
            t.start()
            self._threads.append(t)
        log("upnp", "ssdp %d http %s:%d" % (self.ssdp_port, self.host, self.http_port))
        return self

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        for s in (self._udp, self._tcp):
            if s is not None:
                s.close()

    def requests(self, kind=None):
        with self._lock:
            return [r for r in self._requests if kind is None or r[0] == kind]

    def location(self):
        return "http://%s:%d/desc.xml" % (self.host, self.http_port)

    def description(self):
        services = "".join(
            "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s"
            "</serviceId><controlURL>/ctl/%s</controlURL><eventSubURL>/evt/%s</eventSubURL>"
            "</service>" % (SERVICE_URN % s, s, s, s) for s in self.services)
        base = "<URLBase>http://%s:%d</URLBase>" % (self.host, self.http_port) \
            if self.url_base else ""
        return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">%s"
                "<device><deviceType>%s</deviceType><friendlyName>Lab Gateway</friendlyName>"
                "<modelName>lab</modelName><deviceList><device><serviceList>%s</serviceList>"
                "</device></deviceList></device></root>" % (base, SEARCH_TARGET, services))

    # ---- SSDP ----

    def _ssdp_loop(self):
        while not self._stop.is_set():
            try:
                data, peer = self._udp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode("latin-1")
            with self._lock:
                self._requests.append(("M-SEARCH", text))
            if not text.startswith("M-SEARCH") or SEARCH_TARGET not in text:
                continue
            answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                      "USN: uuid:lab::%s\r\nLOCATION: %s\r\nSERVER: lab\r\n\r\n"
                      % (SEARCH_TARGET, SEARCH_TARGET, self.location()))
            self._udp.sendto(answer.encode(), peer)

    # ---- HTTP and SOAP ----

    def _http_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(1.0)
                text = self._read_request(conn)
                if text is None:
                    continue
                conn.sendall(self._answer(text))

    @staticmethod
    def _read_request(conn):
        data = b""
        while True:
            end = data.find(b"\r\n\r\n")
            if end >= 0:
                m = re.search(rb"Content-Length: *(\d+)", data[:end], re.I)
                if len(data) >= end + 4 + (int(m.group(1)) if m else 0):
                    return data.decode("latin-1")
            try:
                chunk = conn.recv(4096)
            except OSError:
                return None
            if not chunk:
                return data.decode("latin-1") if data else None
            data += chunk

    @staticmethod
    def _http(status, body):
        reason = "OK" if status == 200 else "Internal Server Error"
        return ("HTTP/1.1 %d %s\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s"
                % (status, reason, len(body), body)).encode()

    @staticmethod
    def _soap(action, elements):
        return ("<?xml version=\"1.0\"?><s:Envelope><s:Body><u:%sResponse>%s</u:%sResponse>"
                "</s:Body></s:Envelope>" % (action, elements, action))

    def _answer(self, text):
        if text.startswith("GET "):
            kind = "GET"
        else:
            m = re.search(r'SOAPAction: *"[^"#]*#([^"]+)"', text)
            kind = m.group(1) if m else "?"
        with self._lock:
            self._requests.append((kind, text))
            if kind == "GET":
                return self._http(200, self.description())
            port = arg(text, "NewExternalPort")
            if kind == "AddPortMapping":
                if self.add_refusals > 0:
                    self.add_refusals -= 1
                    return self._http(500, "<UPnPError><errorCode>718</errorCode></UPnPError>")
                self.mappings[port] = arg(text, "NewInternalPort")
                if self.on_add is not None:
                    self.on_add(int(port), int(self.mappings[port]))
                return self._http(200, self._soap(kind, ""))
            if kind == "GetExternalIPAddress":
                return self._http(200, self._soap(
                    kind, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"))
            if kind == "GetSpecificPortMappingEntry":
                if port not in self.mappings:
                    return self._http(500, "<UPnPError><errorCode>714</errorCode></UPnPError>")
                return self._http(200, self._soap(
                    kind, "<NewInternalPort>%s</NewInternalPort><NewLeaseDuration>%d"
                          "</NewLeaseDuration>" % (self.mappings[port], self.lease)))
            if kind == "DeletePortMapping":
                self.mappings.pop(port, None)
                return self._http(200, self._soap(kind, ""))
            return self._http(500, "")


def main():
    """Runs the stand-in until SIGTERM or SIGINT, appending each request to --log as a JSON
    line {"kind": ..., "text": ...}; prints "ready" once it listens."""
    import argparse
    import json
    import signal
    import time

    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--ssdp-port", type=int, default=SSDP_PORT)
    ap.add_argument("--http-port", type=int, default=5000)
    ap.add_argument("--service", action="append",
                    help="WANIPConnection or WANPPPConnection (default: the first)")
    ap.add_argument("--url-base", action="store_true", help="describe with a URLBase")
    ap.add_argument("--refuse", type=int, default=0, help="AddPortMapping refusals first")
    ap.add_argument("--lease", type=int, default=86400)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()

    gw = UpnpGateway(host=args.host, ssdp_port=args.ssdp_port, http_port=args.http_port,
                     services=tuple(args.service or ["WANIPConnection"]),
                     url_base=args.url_base)
    gw.add_refusals = args.refuse
    gw.lease = args.lease
    written = [0]
    out = open(args.log, "a")

    def flush():
        reqs = gw.requests()
        for kind, text in reqs[written[0]:]:
            out.write(json.dumps({"kind": kind, "text": text}) + "\n")
        written[0] = len(reqs)
        out.flush()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    gw.start()
    print("ready", flush=True)
    while not stop.is_set():
        flush()
        time.sleep(0.02)
    gw.stop()
    flush()
    out.close()


if __name__ == "__main__":
    main()
