"""Debian's nginx for the lab's stand-ins, with a configuration of its own in a directory
of its own: its pid, logs and temporary paths lie there, nothing of the system's is read
or written, and it runs in the foreground until stop().

    srv = Nginx(d, http, addr, port).start()

`http` is the part of the http block after the shared prologue (servers, log formats),
already formatted; start() returns once addr:port accepts connections.
"""

import os
import shutil
import socket
import subprocess

from labwait import expect

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

PROLOGUE = """
{user}
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
{http}
}}
"""


def configuration(d, http):
    """The whole nginx.conf for directory d around the http block's own part."""
    # Workers as root when the master is: they read the test's private directory
    # (mkdtemp's 0700) and reach Unix sockets there.
    user = "user root;" if os.geteuid() == 0 else ""
    return PROLOGUE.format(user=user, d=d, http=http)


def listening(addr, port):
    try:
        socket.create_connection((addr, port), 0.5).close()
        return True
    except OSError:
        return False


class Nginx:
    """One nginx in directory d, waited for on addr:port. Not thread-safe."""

    def __init__(self, d, http, addr="127.0.0.1", port=80):
        self.d, self.http, self.addr, self.port = d, http, addr, port
        self.proc = None

    def start(self):
        os.makedirs(os.path.join(self.d, "tmp"), exist_ok=True)
        conf = os.path.join(self.d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(configuration(self.d, self.http))
        self.proc = subprocess.Popen([NGINX, "-p", self.d, "-e", os.path.join(self.d, "error.log"),
                                      "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        expect(lambda: self.listening() or self.proc.poll() is not None, 20, "nginx")
        if self.proc.poll() is not None:
            raise AssertionError("nginx ended: %s" % self.proc.stderr.read().decode())
        return self

    def listening(self):
        return listening(self.addr, self.port)

    def access(self):
        """The access log as it stands ("" before the first request)."""
        path = os.path.join(self.d, "access.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        self.proc = None
