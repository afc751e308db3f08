"""Threaded HTTP(S) servers with bounded bodies, routing, fault rules and a clean stop."""

import hashlib
import http.server
import json
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
import urllib.parse

from . import signing, util

HANDSHAKE_TIMEOUT = 10.0
IDLE_TIMEOUT = 120.0
JSON_LIMIT = 1024 * 1024
# An answer given before the body was read first reads the body, up to this much, so that the
# client gets the answer instead of a reset connection (and the connection can be kept).
DRAIN_LIMIT = 64 * 1024 * 1024
CHUNK = 64 * 1024

_DEFAULT_CODES = {
    400: "InvalidParameter", 401: "NotAuthenticated", 403: "Forbidden",
    404: "NotAuthorizedOrNotFound", 405: "MethodNotAllowed", 409: "Conflict",
    411: "LengthRequired", 412: "PreconditionFailed", 413: "RequestEntityTooLarge",
    429: "TooManyRequests", 500: "InternalServerError", 502: "BadGateway",
    503: "ServiceUnavailable", 504: "GatewayTimeout",
}

_NO_BODY = (204, 304)


def default_code(status):
    return _DEFAULT_CODES.get(status, "Error")


class HttpError(Exception):
    """Ends a request with an error answer {"code": ..., "message": ...}."""

    def __init__(self, status, code, message, headers=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or {}


class Exchange:
    """One request and its answer, as the services see them."""

    def __init__(self, handler, service):
        self.handler = handler
        self.service = service
        self.method = handler.command
        self.target = handler.path
        # Split by hand: a target such as "//x" is a path here, not a network location.
        self.path, _, query = self.target.partition("?")
        self.query = urllib.parse.parse_qs(query, keep_blank_values=True)
        self.op = None
        self.status = None
        self.request_id = self._request_id()
        self.log = {}
        self._body_state = "unread"  # unread, read, failed
        self._hold = None  # (seconds, drop, stop event) for the answer, set by a fault rule

    def _request_id(self):
        given = self.header("zvk-request-id")
        own = util.request_id()
        return "%s/%s" % (given, own) if given else own

    def header(self, name):
        return self.handler.headers.get(name)

    def query_one(self, name):
        values = self.query.get(name)
        if not values:
            return None
        if len(values) > 1:
            raise HttpError(400, "InvalidParameter",
                            "Query parameter %s is given more than once." % name)
        return values[0]

    # --- request body -------------------------------------------------------------------------

    def declared_length(self):
        """Content-Length as an int, "chunked", or None when the request says nothing of a body."""
        te = (self.header("transfer-encoding") or "").strip().lower()
        if te:
            if te != "chunked":
                raise HttpError(501, "NotImplemented",
                                "Transfer-Encoding %s is not supported." % te)
            return "chunked"
        cl = self.header("content-length")
        if cl is None:
            return None
        if not cl.isdigit():
            raise HttpError(400, "InvalidParameter", "Invalid Content-Length header.")
        return int(cl)

    def body_reader(self, limit):
        """A reader of the request body (`readinto`), refusing more than `limit` bytes."""
        return BodyReader(self, limit)

    def body_chunks(self, limit):
        """The request body in pieces, refusing more than `limit` bytes."""
        reader = BodyReader(self, limit)
        buf = bytearray(CHUNK)
        while True:
            n = reader.readinto(buf)
            if not n:
                return
            yield bytes(buf[:n])

    def read_body(self, limit=JSON_LIMIT):
        return b"".join(self.body_chunks(limit))

    def body_pending(self):
        if self._body_state == "read":
            return False
        try:
            declared = self.declared_length()
        except HttpError:
            return True
        return declared not in (None, 0)

    def _finish_body(self):
        """Reads an unread body before answering; says whether the connection can be kept."""
        if not self.body_pending():
            return True
        if self._body_state != "unread":
            return False
        try:
            declared = self.declared_length()
            if declared != "chunked" and declared > DRAIN_LIMIT:
                return False
            for _ in self.body_chunks(DRAIN_LIMIT):
                pass
            return True
        except (HttpError, OSError):
            return False

    def _begin(self, status, headers):
        h = self.handler
        self.status = status
        if not self._finish_body():
            h.close_connection = True
        h.send_response(status)
        h.send_header("zvk-request-id", self.request_id)
        client_id = self.header("zvk-client-request-id")
        if client_id:
            h.send_header("zvk-client-request-id", client_id)
        for name, value in (headers or {}).items():
            h.send_header(name, value)

    # --- answer -------------------------------------------------------------------------------

    def hold(self, ms, drop_after, stop_event):
        """Makes the answer wait `ms` once the request has been served, then be sent, or with
        `drop_after` be replaced by a closed connection. A stopping cloud drops it at once."""
        self._hold = (ms / 1000.0, drop_after, stop_event)

    def _held(self, status):
        """Applies a hold to the answer `status`; whether the answer was dropped instead."""
        if self._hold is None:
            return False
        seconds, drop_after, stop_event = self._hold
        self._hold = None
        self.log["heldStatus"] = status
        stopped = seconds > 0 and stop_event.wait(seconds)
        if drop_after or stopped:
            self.drop()
            return True
        return False

    def send(self, status, body=b"", content_type=None, headers=None):
        h = self.handler
        if self._held(status):
            return
        self._begin(status, headers)
        if status in _NO_BODY or status < 200:
            body = b""
        else:
            if content_type:
                h.send_header("Content-Type", content_type)
            h.send_header("Content-Length", str(len(body)))
        if h.close_connection:
            h.send_header("Connection", "close")
        h.end_headers()
        if body and self.method != "HEAD":
            h.wfile.write(body)

    def send_json(self, status, obj, headers=None):
        self.send(status, util.dumps_bytes(obj), "application/json", headers)

    def send_error(self, status, code, message, headers=None):
        self.log["error"] = code
        self.send_json(status, {"code": code, "message": message}, headers)

    def send_file(self, status, fileobj, length, content_type, headers=None):
        h = self.handler
        if self._held(status):
            return
        self._begin(status, headers)
        h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(length))
        if h.close_connection:
            h.send_header("Connection", "close")
        h.end_headers()
        if self.method == "HEAD":
            return
        while True:
            piece = fileobj.read(CHUNK)
            if not piece:
                break
            h.wfile.write(piece)

    def drop(self):
        """Closes the connection without any answer, as a failing network would."""
        self.status = 0
        self.handler.close_connection = True
        try:
            self.handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class BodyReader:
    """Reads a request body, by Content-Length or chunked, into the caller's buffers.

    The exchange's body state is "failed" until the end of the body has been read, so that an
    answer given after a partial read closes the connection instead of reading the rest as the
    next request."""

    def __init__(self, ex, limit):
        self.ex = ex
        self.rfile = ex.handler.rfile
        self.limit = limit
        declared = ex.declared_length()
        if declared != "chunked" and declared is not None and declared > limit:
            # Refused before reading: the answer can still read (drain) the body and keep the
            # connection, so the client sees the answer instead of a reset.
            raise HttpError(413, "RequestEntityTooLarge", "The request body is too large.")
        ex._body_state = "failed"
        self.chunked = declared == "chunked"
        self.total = 0
        self.left = 0  # bytes left in the body (Content-Length) or in the current chunk
        self.done = False
        if declared is None or declared == 0:
            self._finish()
        elif not self.chunked:
            self.left = declared

    def _finish(self):
        self.done = True
        self.ex._body_state = "read"

    def _next_chunk(self):
        """Reads the next chunk's size line; False at the last chunk (trailers read too)."""
        rfile = self.rfile
        if self.total:
            rfile.readline(16)  # the line end after the previous chunk's data
        line = rfile.readline(1024)
        if not line.endswith(b"\n"):
            raise HttpError(400, "InvalidParameter", "Malformed chunked body.")
        try:
            size = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            raise HttpError(400, "InvalidParameter", "Malformed chunked body.") from None
        if size == 0:
            while rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                pass
            return False
        self.total += size
        if self.total > self.limit:
            raise HttpError(413, "RequestEntityTooLarge", "The request body is too large.")
        self.left = size
        return True

    def readinto(self, buf):
        """Fills `buf` (or what is left of the body, if less); 0 once the body has been read."""
        if self.done:
            return 0
        if not self.left:
            if not self.chunked or not self._next_chunk():
                self._finish()
                return 0
        view = memoryview(buf)
        n = self.rfile.readinto(view[:min(len(view), self.left)])
        if not n:
            raise HttpError(400, "InvalidParameter", "The request body ended early.")
        self.left -= n
        if not self.left and not self.chunked:
            self._finish()
        return n


def parse_json(data):
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise HttpError(400, "InvalidParameter", "The request body is not valid JSON.") from None


def logged_key_id(key_id):
    """A key id as the request log shows it: a security token only by a short digest."""
    if key_id.startswith("ST$"):
        return "ST$~" + hashlib.sha256(key_id[3:].encode("utf-8")).hexdigest()[:12]
    return key_id


class Service:
    """Routes requests of one server to handler methods; applies fault rules first."""

    name = "service"

    def __init__(self, cloud):
        self.cloud = cloud
        self.routes = []  # (method, compiled regex, op, function)

    def route(self, method, pattern, op, fn):
        self.routes.append((method, re.compile(pattern), op, fn))

    def handle(self, ex):
        try:
            self._dispatch(ex)
        except (ConnectionError, socket.timeout, ssl.SSLError):
            raise
        except Exception as err:
            if ex.status is not None:  # the answer has begun; only the connection can end now
                raise
            if isinstance(err, HttpError):
                ex.send_error(err.status, err.code, err.message, err.headers)
            elif isinstance(err, signing.AuthError):
                ex.send_error(401, "NotAuthenticated", str(err))
            else:  # a fault of the double itself: answer 500 and say why on stderr
                traceback.print_exc(file=sys.stderr)
                ex.send_error(500, "InternalServerError", "The local cloud failed on this request.")

    def _dispatch(self, ex):
        path_known = False
        for method, regex, op, fn in self.routes:
            match = regex.match(ex.path)
            if match is None:
                continue
            path_known = True
            if method != ex.method:
                continue
            ex.op = op
            if self.cloud.apply_fault(self.name, ex):
                fn(ex, *[None if g is None else urllib.parse.unquote(g) for g in match.groups()])
            return
        ex.op = "unknown"
        if not self.cloud.apply_fault(self.name, ex):
            return
        if path_known:
            raise HttpError(405, "MethodNotAllowed", "Method %s is not allowed here." % ex.method)
        raise HttpError(404, "NotFound", "There is no such resource.")

    def authenticate(self, ex, body=None, hash_body=None, required=signing.GENERIC_HEADERS,
                     key_lookup=None):
        if hash_body is None:
            hash_body = ex.method in signing.HASHED_METHODS
        # Logged before the check, so that refused requests show which key they claimed.
        try:
            ex.log["keyId"] = logged_key_id(
                signing.parse_authorization(ex.header("authorization")).key_id)
        except signing.AuthError:
            pass
        verified = signing.verify(
            ex.method, ex.target, ex.header,
            key_lookup=key_lookup or self.cloud.lookup_key,
            required=required, hash_body=hash_body, body=body, now=util.utc_now(),
            max_skew=self.cloud.setting("maxClockSkewSeconds"))
        ex.log["principal"] = verified.principal.get("type")
        return verified


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    server_version = "ZembraLocalCloud/1.0"

    def version_string(self):
        return self.server_version

    def _serve(self):
        service = self.server.service
        ex = Exchange(self, service)
        started = time.monotonic()
        service.cloud.begin_request(service.name, ex)
        try:
            service.handle(ex)
        finally:
            if ex.status is None:
                self.close_connection = True
            service.cloud.record_request(service.name, ex, time.monotonic() - started)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("localcloud %s: %s\n" % (self.server.service.name, fmt % args))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """One service on one loopback port; HTTPS when given a TLS context.

    The TLS handshake runs on the connection's own thread, so a slow client never holds up accept.
    Open connections are remembered so that stop can end them instead of waiting for idle clients.
    """

    daemon_threads = False
    block_on_close = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, service, ssl_context=None, verbose=False):
        self.service = service
        self.ssl_context = ssl_context
        self.verbose = verbose
        self._conns = set()
        self._conns_lock = threading.Lock()
        self._closing = False
        super().__init__(address, Handler)

    @property
    def port(self):
        return self.server_address[1]

    def finish_request(self, request, client_address):
        conn = request
        if self.ssl_context is not None:
            try:
                request.settimeout(HANDSHAKE_TIMEOUT)
                conn = self.ssl_context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError) as err:
                if self.verbose:
                    sys.stderr.write("localcloud %s: TLS handshake failed: %s\n"
                                     % (self.service.name, err))
                request.close()
                return
        with self._conns_lock:
            if self._closing:
                conn.close()
                return
            self._conns.add(conn)
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            with self._conns_lock:
                self._conns.discard(conn)
            if conn is not request:
                conn.close()

    def handle_error(self, request, client_address):
        if self.verbose:
            traceback.print_exc(file=sys.stderr)

    def close_connections(self):
        with self._conns_lock:
            self._closing = True
            conns = list(self._conns)
        for conn in conns:
            try:
                # The plain socket call, also for TLS sockets: it only wakes the reader up.
                socket.socket.shutdown(conn, socket.SHUT_RDWR)
            except OSError:
                pass


class Runner:
    """Runs a server's accept loop on a thread and stops it completely."""

    def __init__(self, server):
        self.server = server
        self.thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                       name="localcloud-%s" % server.service.name)

    def start(self):
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.finish()

    def finish(self):
        """The rest of stop, once the accept loop has ended."""
        self.server.close_connections()
        self.server.server_close()  # joins the connection threads
        self.thread.join()


def stop_all(runners):
    """Stops several servers; their accept loops end in parallel, not one after the other."""
    ending = [threading.Thread(target=r.server.shutdown, name="localcloud-stop") for r in runners]
    for thread in ending:
        thread.start()
    for thread in ending:
        thread.join()
    for runner in runners:
        runner.finish()
