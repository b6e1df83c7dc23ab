"""The stand-in service: an HTTPS server on 127.0.0.1:443 and 127.0.0.2:443
that plays the hosted web app and the other service hosts inside the sandbox.

Requests are answered, in this order, by: the harness's own endpoints
(/__report and /__harness.js on every host), the routes (the most recently
added matching route first), the hooks' handle(request), the static folders,
the fallback page of the host, and otherwise 404.
"""

from __future__ import annotations

import base64
import email.message
import fnmatch
import http.server
import importlib.util
import json
import mimetypes
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable

import sandbox

# The nominal deadline of the harness's waits; every deadline is stretched by
# the time scale (sandbox.time_scale()).
WAIT = 30.0

REPORT_PATH = "/__report"
# What http.server reads of a request line at most.
MAX_REQUEST_LINE = 65536
HARNESS_SCRIPT_PATH = "/__harness.js"

DEFAULT_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora stand-in</title></head>
<body><h1>Velmora stand-in</h1><p id="path">{path}</p></body></html>
"""

HARNESS_SCRIPT = """\
window.__report = function (key, value) {
  return fetch("/__report", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify({key: String(key), value: value === undefined ? null : value}),
    keepalive: true,
  });
};
window.addEventListener("error", function (event) {
  window.__report("page-error", {message: String(event.message), source: String(event.filename || ""),
                                 line: event.lineno || 0});
});
window.addEventListener("unhandledrejection", function (event) {
  window.__report("page-error", {message: String(event.reason)});
});
"""


@dataclass
class Request:
    """One request as the stand-in received it."""

    scheme: str
    method: str
    host: str
    target: str  # path and query as sent
    headers: email.message.Message
    body: bytes
    client: str
    time: float

    @property
    def path(self) -> str:
        return urllib.parse.urlsplit(self.target).path

    @property
    def query(self) -> dict[str, list[str]]:
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.target).query, keep_blank_values=True)

    def header(self, name: str, default: str | None = None) -> str | None:
        return self.headers.get(name, default)

    @property
    def cookies(self) -> dict[str, str]:
        jar = {}
        for header in self.headers.get_all("Cookie") or []:
            for part in header.split(";"):
                name, sep, value = part.strip().partition("=")
                if sep:
                    jar[name] = value
        return jar

    def text(self) -> str:
        return self.body.decode("utf-8", errors="replace")

    def json(self) -> Any:
        return json.loads(self.body)


@dataclass
class Response:
    """An answer. A body that is an iterable of bytes is sent chunked, as it comes."""

    status: int = 200
    body: bytes | str | Iterable[bytes] = b""
    headers: dict[str, str] | list[tuple[str, str]] = field(default_factory=list)
    content_type: str | None = None
    cookies: list[str] = field(default_factory=list)  # Set-Cookie values
    close: bool = False  # close the connection after this answer

    def header_list(self) -> list[tuple[str, str]]:
        pairs = list(self.headers.items()) if isinstance(self.headers, dict) else list(self.headers)
        if self.content_type and not any(k.lower() == "content-type" for k, _ in pairs):
            pairs.append(("Content-Type", self.content_type))
        pairs += [("Set-Cookie", cookie) for cookie in self.cookies]
        return pairs


Handler = Callable[[Request], "Response | tuple | None"]


@dataclass
class Route:
    host: str = "*"
    path: str = "*"
    method: str | None = None
    handler: Handler | None = None
    response: Response | None = None
    delay: float = 0.0
    times: int | None = None  # answers this many times, then lets requests fall through
    hits: int = 0

    def matches(self, request: Request) -> bool:
        if self.times is not None and self.hits >= self.times:
            return False
        if self.method and self.method.upper() != request.method:
            return False
        return fnmatch.fnmatchcase(request.host, self.host.lower()) and fnmatch.fnmatchcase(request.path, self.path)


def _as_response(answer) -> Response | None:
    if answer is None or isinstance(answer, Response):
        return answer
    if isinstance(answer, tuple):
        return Response(*answer)
    if isinstance(answer, (str, bytes)):
        return Response(body=answer)
    raise TypeError(f"a handler returned {answer!r}; expected a Response, a tuple, a str, bytes or None")


def _route_from_table(entry: dict, base: Path) -> Route:
    known = {"host", "path", "method", "status", "headers", "body", "body_file", "json",
             "content_type", "cookies", "delay", "times", "close"}
    unknown = set(entry) - known
    if unknown:
        raise ValueError(f"unknown keys in route {entry!r}: {sorted(unknown)}")
    content_type = entry.get("content_type")
    if "json" in entry:
        body: bytes | str = json.dumps(entry["json"])
        content_type = content_type or "application/json"
    elif "body_file" in entry:
        body_file = base / entry["body_file"]
        body = body_file.read_bytes()
        content_type = content_type or mimetypes.guess_type(body_file.name)[0]
    else:
        body = entry.get("body", "")
    response = Response(status=int(entry.get("status", 200)), body=body, headers=entry.get("headers", {}),
                        content_type=content_type, cookies=list(entry.get("cookies", [])),
                        close=bool(entry.get("close", False)))
    return Route(host=entry.get("host", "*"), path=entry.get("path", "*"), method=entry.get("method"),
                 response=response, delay=float(entry.get("delay", 0)), times=entry.get("times"))


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, stand_in: StandIn, tls: ssl.SSLContext | None):
        self.stand_in = stand_in
        self.tls = tls
        super().__init__(address, _RequestHandler)

    def finish_request(self, request, client_address):
        connection = request
        if self.tls:
            connection = self.tls.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        self.stand_in._connections.add(connection)
        try:
            if self.tls:
                try:
                    connection.do_handshake()
                except (ssl.SSLError, OSError) as error:
                    self.stand_in._tls_error(client_address, error)
                    return
            _RequestHandler(connection, client_address, self)
        finally:
            self.stand_in._connections.discard(connection)
            try:
                connection.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


class _RequestHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmora-stand-in"
    sys_version = ""
    # Headers and body go out in separate writes: with Nagle each answer would
    # wait ~40 ms for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_one_request(self):
        super().handle_one_request()
        # The base class answers 414 to a request line too long to read, before
        # any of ours runs; the request is still logged, as far as it was read.
        line = getattr(self, "raw_requestline", b"")
        if len(line) > MAX_REQUEST_LINE:
            self._log_unread(line, 414, f"request line longer than {MAX_REQUEST_LINE} bytes")

    def _log_unread(self, line: bytes, status: int, error: str):
        server: _Server = self.server  # type: ignore[assignment]
        method, _, target = line.decode("latin-1").partition(" ")
        request = Request(scheme="https" if server.tls else "http", method=method, host=self._server_name(),
                          target=target, headers=email.message.Message(), body=b"",
                          client="%s:%d" % self.client_address[:2], time=time.time())
        record = server.stand_in._received(request)
        record["status"] = status
        record["error"] = error
        server.stand_in._answered(record)

    def _server_name(self) -> str:
        """The host the client asked for without a Host header: its TLS server name, or the address."""
        return (getattr(self.connection, "velmora_server_name", None) or self.connection.getsockname()[0]).lower()

    def _handle(self):
        server: _Server = self.server  # type: ignore[assignment]
        host = (self.headers.get("Host") or self._server_name()).lower()
        if host.startswith("["):
            host = host[: host.find("]") + 1]
        else:
            host = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
        request = Request(scheme="https" if server.tls else "http", method=self.command, host=host,
                          target=self.path, headers=self.headers, body=self._read_body(),
                          client="%s:%d" % self.client_address[:2], time=time.time())
        record = server.stand_in._received(request)
        try:
            response = server.stand_in._answer(request)
        except Exception:  # a handler of a test failed: answer 500 and say why
            message = traceback.format_exc()
            print(f"stand-in: handler for {request.method} {host}{request.target} failed:\n{message}",
                  file=sys.stderr, flush=True)
            record["error"] = message
            response = Response(500, message, content_type="text/plain; charset=utf-8")
        record["status"] = response.status
        try:
            self._send(response)
        finally:
            server.stand_in._answered(record)

    def _send(self, response: Response):
        body = response.body.encode("utf-8") if isinstance(response.body, str) else response.body
        headers = response.header_list()
        names = {name.lower() for name, _ in headers}
        self.send_response(response.status)
        for name, value in headers:
            self.send_header(name, value)
        if "content-type" not in names and response.status not in (204, 304) and body:
            self.send_header("Content-Type", "text/html; charset=utf-8")
        if response.close:
            self.send_header("Connection", "close")
            self.close_connection = True
        if isinstance(body, (bytes, bytearray)):
            if "content-length" not in names and response.status not in (204, 304):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        else:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for chunk in body:
                if chunk:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = _handle


class StandIn:
    """The stand-in service. Use as a context manager inside the sandbox:

        with StandIn(static={"app.velmora.io": "pages"}) as service:
            service.route("/api/me", host="app.velmora.io", json={"name": "x"})
            ...
            value = service.wait_for_report("loaded")
    """

    def __init__(self, *, routes: str | os.PathLike | list | dict | None = None,
                 static: dict[str, str | os.PathLike] | None = None,
                 hooks: str | os.PathLike | Handler | None = None,
                 fallback: dict[str, str | None] | None = None,
                 hosts: Iterable[str] = (), plain_http: bool = False, name: str = "stand-in"):
        """routes: a JSON route table (file, or its parsed list/dict); static: a folder
        of files per host; hooks: a Python file defining handle(request), or a callable;
        fallback: the page per host for paths nothing else answers (default: a small
        page on the app host); hosts: extra hosts besides the sandbox's; plain_http:
        also answer http:// on port 80; name: prefix of the log files."""
        sandbox.require()
        self.name = name
        self.app_host = sandbox.app_host()
        self._routes: list[Route] = []
        self._static: dict[str, Path] = {}
        self._fallback: dict[str, str | None] = {self.app_host: DEFAULT_PAGE} if fallback is None else dict(fallback)
        self._hooks: Handler | None = None
        self._lock = threading.Condition()
        self._requests: list[dict] = []
        self._reports: list[dict] = []
        self._tls_errors: list[dict] = []
        self._connections: set = set()
        self._servers: list[_Server] = []
        self._threads: list[threading.Thread] = []
        self._hosts = list(hosts)
        self._plain_http = plain_http
        self._log = None
        self._tmp: Path | None = None
        # Certificates other than the trusted one: kind -> context, and which
        # (host, client pid) is shown which kind.
        self._other_certs: dict[str, ssl.SSLContext] = {}
        self._presented: dict[tuple[str, int | None], str] = {}
        self._certs_tmp: Path | None = None

        if routes is not None:
            self.load_routes(routes)
        for host, folder in (static or {}).items():
            self.static(host, folder)
        if hooks is not None:
            self._hooks = hooks if callable(hooks) else _load_hooks(Path(hooks))

    # --- configuration -------------------------------------------------------

    def route(self, path: str = "*", *, host: str = "*", method: str | None = None,
              handler: Handler | None = None, status: int = 200, body: bytes | str = b"",
              json: Any = None, headers: dict[str, str] | list[tuple[str, str]] | None = None,
              content_type: str | None = None, cookies: Iterable[str] = (), delay: float = 0.0,
              times: int | None = None, close: bool = False) -> Route:
        """Answers requests whose path and host match (shell-style patterns) with a fixed
        response, or with handler(request) (a Response, (status, body, headers), a str,
        or None to fall through). The newest matching route answers first."""
        if json is not None:
            body = _json_dumps(json)
            content_type = content_type or "application/json"
        response = None if handler else Response(status=status, body=body, headers=headers or [],
                                                 content_type=content_type, cookies=list(cookies), close=close)
        new = Route(host=host, path=path, method=method, handler=handler, response=response,
                    delay=delay, times=times)
        with self._lock:
            self._routes.append(new)
        return new

    def remove_route(self, route: Route) -> None:
        with self._lock:
            self._routes.remove(route)

    def load_routes(self, table: str | os.PathLike | list | dict) -> None:
        """A route table: a list of routes, or {"routes": [...], "static": {host: folder},
        "fallback": {host: html or null}}. Paths in it are relative to its file."""
        base = Path.cwd()
        if isinstance(table, (str, os.PathLike)):
            base = Path(table).resolve().parent
            table = json.loads(Path(table).read_text(encoding="utf-8"))
        if isinstance(table, list):
            table = {"routes": table}
        unknown = set(table) - {"routes", "static", "fallback"}
        if unknown:
            raise ValueError(f"unknown keys in the route table: {sorted(unknown)}")
        for entry in table.get("routes", []):
            with self._lock:
                self._routes.append(_route_from_table(entry, base))
        for host, folder in table.get("static", {}).items():
            self.static(host, base / folder)
        self._fallback.update(table.get("fallback", {}))

    def static(self, host: str, folder: str | os.PathLike) -> None:
        """Serves the files of folder on host (index.html for a folder)."""
        folder = Path(folder).resolve()
        if not folder.is_dir():
            raise FileNotFoundError(f"no folder {folder} to serve on {host}")
        self._static[host.lower()] = folder

    def fallback(self, host: str, page: str | None) -> None:
        """The page for paths nothing else answers on host ({path} is replaced); None: 404."""
        self._fallback[host.lower()] = page

    # --- lifetime ------------------------------------------------------------

    def __enter__(self) -> StandIn:
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        artifacts = sandbox.artifacts_dir()
        self.log_path = artifacts / f"{self.name}-requests.jsonl"
        self.reports_path = artifacts / f"{self.name}-reports.jsonl"
        self._log = open(self.log_path, "a", encoding="utf-8")
        self._reports_log = open(self.reports_path, "a", encoding="utf-8")
        cert, key = sandbox.server_certificate()
        sandbox.add_hosts(self._hosts)
        # The sandbox's certificate covers only the hosts it was started with.
        if set(sandbox.hosts()) - set(sandbox.initial_hosts()):
            self._tmp = Path(sandbox.make_temp_dir("stand-in-"))
            subprocess.run([str(sandbox.HERE / "mkcert"), str(sandbox.SANDBOX_DIR), str(self._tmp / "server"),
                            *sandbox.hosts()], check=True)
            cert, key = self._tmp / "server.pem", self._tmp / "server.key"
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        tls.set_alpn_protocols(["http/1.1"])
        tls.sni_callback = self._on_server_name
        try:
            for address in ("127.0.0.1", "127.0.0.2"):
                self._servers.append(_Server((address, 443), self, tls))
                if self._plain_http:
                    self._servers.append(_Server((address, 80), self, None))
        except OSError as error:
            self.stop()
            raise RuntimeError(f"the stand-in cannot listen ({error}); is another StandIn running?") from error
        for server in self._servers:
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                      name=f"stand-in {server.server_address}", daemon=True)
            thread.start()
            self._threads.append(thread)

    def stop(self) -> None:
        stopping = [threading.Thread(target=server.shutdown) for server in self._servers]
        for thread in stopping:
            thread.start()
        for thread in stopping:
            thread.join()
        for server in self._servers:
            server.server_close()
        for connection in list(self._connections):
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in self._threads:
            thread.join(timeout=sandbox.scaled(5))
        self._servers.clear()
        self._threads.clear()
        for log in (self._log, getattr(self, "_reports_log", None)):
            if log:
                log.close()
        self._log = None
        if self._tmp:
            sandbox.remove_tree(self._tmp)
            self._tmp = None
        if self._certs_tmp:
            sandbox.remove_tree(self._certs_tmp)
            self._certs_tmp = None

    def present_certificate(self, kind: str, *, host: str, pid: int | None = None) -> None:
        """The certificate that new connections to host get (from process pid only,
        when given): "wrong-host" (by the trusted authority, for another host),
        "untrusted-ca" (for the right host, by an authority nobody trusts) or
        "trusted" (the usual one). A client that refuses it in the handshake shows
        in tls_errors(); libcurl judges the host name only after the handshake."""
        if kind not in ("trusted", "wrong-host", "untrusted-ca"):
            raise ValueError(f"unknown certificate kind {kind!r}")
        if kind != "trusted" and kind not in self._other_certs:
            self._other_certs[kind] = self._make_other_certificate(kind)
        with self._lock:
            if kind == "trusted":
                self._presented.pop((host.lower(), pid), None)
            else:
                self._presented[(host.lower(), pid)] = kind

    def _make_other_certificate(self, kind: str) -> ssl.SSLContext:
        if self._certs_tmp is None:
            self._certs_tmp = Path(sandbox.make_temp_dir("stand-in-certs-"))
        if kind == "wrong-host":
            ca_dir, names = sandbox.SANDBOX_DIR, ["wrong-host.invalid"]
        else:
            ca_dir, names = self._certs_tmp, sandbox.hosts()
        out = self._certs_tmp / kind
        subprocess.run([str(sandbox.HERE / "mkcert"), str(ca_dir), str(out), *names], check=True)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(f"{out}.pem", f"{out}.key")
        tls.set_alpn_protocols(["http/1.1"])
        return tls

    def _on_server_name(self, connection, name, context):
        connection.velmora_server_name = name
        with self._lock:
            presented = dict(self._presented)
        if not name or not presented:
            return
        kind = presented.get((name.lower(), None))
        wanted = {pid for (host, pid) in presented if host == name.lower() and pid is not None}
        if wanted:
            owner = _client_pid(connection, wanted)
            kind = presented.get((name.lower(), owner), kind)
        if kind:
            connection.context = self._other_certs[kind]

    # --- what was asked ------------------------------------------------------

    def requests(self, *, host: str | None = None, path: str | None = None,
                 method: str | None = None) -> list[dict]:
        """Requests received so far (oldest first), as logged: time, scheme, method,
        host, target (path and query), path, headers ([name, value] pairs), body (text,
        or {"base64": ...}), client, status (None while being answered)."""
        with self._lock:
            records = list(self._requests)
        return [r for r in records
                if (host is None or r["host"] == host.lower())
                and (path is None or fnmatch.fnmatchcase(r["path"], path))
                and (method is None or r["method"] == method.upper())]

    def wait_for_request(self, *, host: str | None = None, path: str | None = None,
                         method: str | None = None, where: Callable[[dict], bool] | None = None,
                         timeout: float = WAIT) -> dict:
        """The first request that matches (and satisfies where(record)), waiting for it."""
        def probe():
            found = [r for r in self.requests(host=host, path=path, method=method) if where is None or where(r)]
            return found[0] if found else None
        what = f"a request to {host or '*'}{path or '*'}" + (f" ({method})" if method else "")
        return self._wait(what, probe, timeout, lambda: [f"{r['method']} {r['host']}{r['target']}"
                                                         for r in self.requests()[-5:]])

    def reports(self, key: str | None = None) -> list[dict]:
        """Reports received so far: {"key", "value", "host", "time"}."""
        with self._lock:
            return [r for r in self._reports if key is None or r["key"] == key]

    def wait_for_report(self, key: str, timeout: float = WAIT) -> Any:
        """The value of the first report with this key, waiting for it."""
        def probe():
            found = self.reports(key)
            return found if found else None
        return self._wait(f"a report {key!r}", probe, timeout,
                          lambda: [(r["key"], r["value"]) for r in self.reports()[-5:]])[0]["value"]

    def tls_errors(self) -> list[dict]:
        """Handshakes that failed (a client that refused the certificate shows here)."""
        with self._lock:
            return list(self._tls_errors)

    def _wait(self, what, probe, timeout, last_seen):
        timeout = sandbox.scaled(timeout)
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = probe()
                if found:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"timed out after {timeout:g} s waiting for {what}; "
                                       f"last seen: {last_seen()}")
                self._lock.wait(min(remaining, 0.5))

    # --- serving -------------------------------------------------------------

    def _received(self, request: Request) -> dict:
        try:
            body: Any = request.body.decode("utf-8")
        except UnicodeDecodeError:
            body = {"base64": base64.b64encode(request.body).decode("ascii")}
        record = {"time": request.time, "scheme": request.scheme, "method": request.method,
                  "host": request.host, "target": request.target, "path": request.path,
                  "headers": [[k, v] for k, v in request.headers.items()], "body": body,
                  "client": request.client, "status": None}
        with self._lock:
            self._requests.append(record)
            self._lock.notify_all()
        return record

    def _answered(self, record: dict) -> None:
        with self._lock:
            if self._log:
                self._log.write(_json_dumps(record) + "\n")
                self._log.flush()
            self._lock.notify_all()

    def _tls_error(self, client, error) -> None:
        with self._lock:
            self._tls_errors.append({"time": time.time(), "client": "%s:%d" % client[:2], "error": str(error)})

    def _answer(self, request: Request) -> Response:
        if request.path == REPORT_PATH:
            return self._report(request)
        if request.path == HARNESS_SCRIPT_PATH and request.method in ("GET", "HEAD"):
            return Response(body=HARNESS_SCRIPT, content_type="text/javascript; charset=utf-8")
        with self._lock:
            routes = [r for r in reversed(self._routes) if r.matches(request)]
        for route in routes:
            with self._lock:
                if route.times is not None and route.hits >= route.times:
                    continue
                route.hits += 1
            if route.delay:
                time.sleep(route.delay)
            answer = _as_response(route.handler(request)) if route.handler else route.response
            if answer is not None:
                return answer
        if self._hooks:
            answer = _as_response(self._hooks(request))
            if answer is not None:
                return answer
        if request.method in ("GET", "HEAD"):
            folder = self._static.get(request.host)
            if folder:
                answer = _static_file(folder, request.path)
                if answer:
                    return answer
            page = self._fallback.get(request.host)
            if page is not None:
                return Response(body=page.replace("{path}", _html_escape(request.target)),
                                content_type="text/html; charset=utf-8")
        return Response(404, "not found\n", content_type="text/plain; charset=utf-8")

    def _report(self, request: Request) -> Response:
        cors = [("Access-Control-Allow-Origin", "*"), ("Access-Control-Allow-Methods", "GET, POST, OPTIONS"),
                ("Access-Control-Allow-Headers", "Content-Type")]
        if request.method == "OPTIONS":
            return Response(204, headers=cors)
        if request.method == "POST":
            try:
                message = request.json()
                key, value = message["key"], message.get("value")
            except (ValueError, KeyError, TypeError):
                return Response(400, 'expected {"key": ..., "value": ...}\n', headers=cors)
        else:
            params = request.query
            if "key" not in params:
                return Response(400, "expected ?key=...&value=...\n", headers=cors)
            key, value = params["key"][0], params.get("value", [None])[0]
        report = {"time": request.time, "key": str(key), "value": value, "host": request.host}
        with self._lock:
            self._reports.append(report)
            self._reports_log.write(_json_dumps(report) + "\n")
            self._reports_log.flush()
            self._lock.notify_all()
        return Response(204, headers=cors)


def _client_pid(connection, candidates: set[int]) -> int | None:
    """Which of the candidate processes holds the client end of a local connection."""
    client_port = connection.getpeername()[1]
    server_port = connection.getsockname()[1]
    inode = None
    for row in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = row.split()
        local_port = int(fields[1].split(":")[1], 16)
        remote_port = int(fields[2].split(":")[1], 16)
        # Established only: a closed connection on the same ports may linger, with no owner.
        if local_port == client_port and remote_port == server_port and fields[3] == "01" and fields[9] != "0":
            inode = fields[9]
            break
    if inode is None:
        return None
    for pid in candidates:
        try:
            for fd in Path(f"/proc/{pid}/fd").iterdir():
                if os.readlink(fd) == f"socket:[{inode}]":
                    return pid
        except OSError:
            continue
    return None


def _static_file(folder: Path, path: str) -> Response | None:
    relative = urllib.parse.unquote(path).lstrip("/")
    candidate = (folder / relative).resolve()
    if candidate != folder and folder not in candidate.parents:
        return None
    if candidate.is_dir():
        candidate = candidate / "index.html"
    if not candidate.is_file():
        return None
    content_type = mimetypes.guess_type(candidate.name)[0] or "application/octet-stream"
    if content_type.startswith("text/") or content_type in ("application/javascript", "application/json"):
        content_type += "; charset=utf-8"
    return Response(body=candidate.read_bytes(), content_type=content_type)


def _load_hooks(path: Path) -> Handler:
    spec = importlib.util.spec_from_file_location(f"stand_in_hooks_{path.stem}", path)
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot load hooks from {path}")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if not callable(getattr(module, "handle", None)):
        raise AttributeError(f"{path} defines no handle(request)")
    return module.handle


def _json_dumps(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _html_escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
