"""Listeners whose TLS certificate a client must refuse, and what each connection to them did.

"wrongName": a certificate issued by the cloud's own root (which clients trust) for a name that
is not the listener's ("wrong-name.invalid", no addresses). "untrustedCa": a certificate with
every right name, issued by a root of its own that nobody trusts. A client that checks its peer
ends every connection in or right after the handshake; one that falls back to unverified TLS
sends its request, and one that falls back to plain text sends its request in the clear. Each
connection is counted as open until it ends, and then recorded: its handshake failure (OpenSSL's
reason, "HTTP_REQUEST" for plain text), or, after a completed handshake, the request line it sent
(method and path, the query left out) or none. A request gets a 503 answer.
"""

import os
import socketserver
import ssl
import threading

from . import pki

HANDSHAKE_TIMEOUT = 10.0
REQUEST_TIMEOUT = 5.0
WRONG_NAME = "wrong-name.invalid"
KINDS = ("wrongName", "untrustedCa")


def make_context(key, cert, directory, stem):
    """A server context for this key and certificate (written to <directory>/<stem>.{pem,key})."""
    cert_file = os.path.join(directory, stem + ".pem")
    key_file = os.path.join(directory, stem + ".key")
    with open(cert_file, "w") as out:
        out.write(pki.cert_pem(cert))
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(pki.key_pem(key, pkcs8=True))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_file, key_file)
    return context


def contexts(authority, tls_names, directory):
    """kind -> server context, for the two kinds of bad certificate."""
    key, cert = authority.issue_server_cert([WRONG_NAME], ())
    stranger = pki.Authority(tls_names=tls_names, root_common_name="Untrusted Stranger Root CA")
    return {
        "wrongName": make_context(key, cert, directory, "badtls-wrongname"),
        "untrustedCa": make_context(stranger.server_key, stranger.server_cert, directory,
                                    "badtls-untrusted"),
    }


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = False
    block_on_close = True
    allow_reuse_address = True

    def __init__(self, address, trap):
        self.trap = trap
        super().__init__(address, _Handler)


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.trap.serve(self.request)


class TlsTrap:
    """One listener with one bad certificate; start() listens, stop() ends it."""

    def __init__(self, kind, host, port, context):
        self.kind = kind
        self.context = context
        self._lock = threading.Lock()
        self._connections = []
        self._open = 0
        self._server = _Server((host, port), self)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1},
                                        name="localcloud-badtls-%s" % kind)

    @property
    def port(self):
        return self._server.server_address[1]

    def start(self):
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def serve(self, conn):
        record = {"handshake": False, "failure": None, "request": None}
        with self._lock:
            self._open += 1
        try:
            conn.settimeout(HANDSHAKE_TIMEOUT)
            try:
                tls = self.context.wrap_socket(conn, server_side=True)
            except ssl.SSLError as err:
                record["failure"] = err.reason or str(err)
                return
            except OSError as err:
                record["failure"] = "connection ended: %s" % (err.strerror or err)
                return
            record["handshake"] = True
            tls.settimeout(REQUEST_TIMEOUT)
            data = b""
            try:
                while b"\r\n" not in data and len(data) < 8192:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except (OSError, ssl.SSLError):
                pass
            if data:
                words = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
                record["request"] = {"method": words[0],
                                     "path": words[1].partition("?")[0] if len(words) > 1 else ""}
                try:
                    tls.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                b"Connection: close\r\n\r\n")
                except (OSError, ssl.SSLError):
                    pass
            try:
                tls.close()
            except (OSError, ssl.SSLError):
                pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            with self._lock:
                self._open -= 1
                self._connections.append(record)

    def view(self, url):
        with self._lock:
            conns = list(self._connections)
            still_open = self._open
        return {
            "address": url,
            "open": still_open,
            "connections": len(conns),
            "handshakes": sum(1 for c in conns if c["handshake"]),
            "failures": [c["failure"] for c in conns if c["failure"]],
            "requests": [c["request"] for c in conns if c["request"]],
        }

