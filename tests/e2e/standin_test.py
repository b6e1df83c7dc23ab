"""The stand-in service's routing, logging and reports, over real HTTPS in the sandbox."""

import http.client
import json
import os
import ssl
import sys
import tempfile
import time
from pathlib import Path

from e2e import Checks, Response, StandIn, app_host, scaled, wait_for

checks = Checks()
check = checks.check
context = ssl.create_default_context()


def fetch(method, host, target, body=None, headers=None):
    connection = http.client.HTTPSConnection(host, 443, context=context, timeout=scaled(30))
    try:
        connection.request(method, target, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.getheader("Set-Cookie"), answer.read()
    finally:
        connection.close()


def main():
    app = app_host()
    with tempfile.TemporaryDirectory() as scratch:
        base = Path(scratch)
        (base / "site" / "docs").mkdir(parents=True)
        (base / "site" / "docs" / "index.html").write_text("<p>docs</p>")
        (base / "site" / "app.js").write_text("console.log(1)")
        (base / "secret.txt").write_text("outside the folder")
        (base / "manifest.json").write_text('{"version": "9.9.9"}')
        (base / "table.json").write_text(json.dumps({
            "routes": [
                {"host": "releases.velmora.io", "path": "/desktop/latest.json", "body_file": "manifest.json"},
                {"path": "/moved", "status": 302, "headers": {"Location": "/new"}},
            ],
            "static": {"www.velmora.io": "site"},
            "fallback": {"auth.velmora.io": "<p>auth {path}</p>"},
        }))
        (base / "hooks.py").write_text(
            "def handle(request):\n"
            "    if request.path == '/hooked':\n"
            "        return 202, 'hooked ' + request.query['q'][0], {'X-Hook': '1'}\n")

        with StandIn(routes=base / "table.json", hooks=base / "hooks.py") as service:
            status, headers, _, body = fetch("GET", "releases.velmora.io", "/desktop/latest.json")
            check(status == 200 and json.loads(body) == {"version": "9.9.9"}
                  and headers.get("Content-Type") == "application/json", f"body_file route: {status} {headers}")
            status, headers, _, _ = fetch("GET", app, "/moved")
            check(status == 302 and headers.get("Location") == "/new", f"redirect route: {status} {headers}")

            # Static files, folders, and nothing outside the folder.
            status, headers, _, body = fetch("GET", "www.velmora.io", "/docs/")
            check(status == 200 and body == b"<p>docs</p>", f"static index: {status} {body!r}")
            status, headers, _, _ = fetch("GET", "www.velmora.io", "/app.js")
            check(headers.get("Content-Type", "").startswith("text/javascript"), f"static type: {headers}")
            status, _, _, body = fetch("GET", "www.velmora.io", "/../secret.txt")
            check(status == 404 and b"outside" not in body, "a static path escaped its folder")
            status, _, _, body = fetch("GET", "www.velmora.io", "/%2e%2e/secret.txt")
            check(status == 404 and b"outside" not in body, "an encoded static path escaped its folder")

            # Fallback pages: the app host's default, a configured one, none elsewhere.
            status, _, _, body = fetch("GET", app, "/any/where?x=<b>")
            check(status == 200 and b"Velmora stand-in" in body and b"/any/where?x=&lt;b&gt;" in body,
                  f"app fallback: {status} {body!r}")
            status, _, _, body = fetch("GET", "auth.velmora.io", "/start")
            check(status == 200 and body == b"<p>auth /start</p>", f"configured fallback: {body!r}")
            status, _, _, _ = fetch("GET", "js.stripe.com", "/v3")
            check(status == 404, f"a host with no fallback answered {status}")
            status, _, _, _ = fetch("POST", app, "/any/where", body=b"x")
            check(status == 404, f"the fallback answered a POST with {status}")

            # Hooks.
            status, headers, _, body = fetch("GET", app, "/hooked?q=yes")
            check(status == 202 and body == b"hooked yes" and headers.get("X-Hook") == "1", f"hook: {status} {body!r}")

            # Routes: newest first, times, falling through, cookies, HEAD, delay.
            service.route("/api/*", host=app, body="old")
            service.route("/api/thing", host=app, method="GET", body="new", cookies=["sid=1; Secure; HttpOnly"])
            once = service.route("/api/thing", host=app, status=503, times=1)
            service.route("/api/thing", host=app, handler=lambda r: None)
            status, _, _, _ = fetch("GET", app, "/api/thing")
            check(status == 503 and once.hits == 1, f"the newest route did not answer first: {status}")
            status, _, cookie, body = fetch("GET", app, "/api/thing")
            check(status == 200 and body == b"new" and cookie == "sid=1; Secure; HttpOnly",
                  f"after times=1 ran out: {status} {body!r} {cookie!r}")
            status, _, _, body = fetch("POST", app, "/api/thing", body=b"{}")
            check(body == b"old", f"the method filter did not let the older route answer: {body!r}")
            status, headers, _, body = fetch("HEAD", app, "/api/thing")
            check(status == 200 and body == b"" and headers.get("Content-Length") == "3", f"HEAD: {headers}")
            service.route("/slow", host=app, body="late", delay=0.3)
            began = time.monotonic()
            check(fetch("GET", app, "/slow")[3] == b"late" and time.monotonic() - began >= 0.3,
                  "the delayed route did not wait")

            # A streamed body arrives whole, and a failing handler gives 500.
            service.route("/stream", host=app, handler=lambda r: Response(body=(b"part%d;" % i for i in range(3))))
            status, headers, _, body = fetch("GET", app, "/stream")
            check(body == b"part0;part1;part2;" and headers.get("Transfer-Encoding") == "chunked",
                  f"streamed body: {headers} {body!r}")
            service.route("/boom", host=app, handler=lambda r: 1 / 0)
            status, _, _, body = fetch("GET", app, "/boom")
            check(status == 500 and b"ZeroDivisionError" in body, f"a failing handler gave {status}")
            check("ZeroDivisionError" in service.wait_for_request(path="/boom").get("error", ""),
                  "the failing handler is not in the log")

            # The request log: headers, bodies (text and binary).
            fetch("POST", app, "/upload", body=b"\xff\x00", headers={"Cookie": "a=b", "User-Agent": "probe/1"})
            record = service.wait_for_request(host=app, path="/upload", method="POST")
            check(record["body"] == {"base64": "/wA="}, f"binary body logged as {record['body']!r}")
            check(["Cookie", "a=b"] in record["headers"] and ["User-Agent", "probe/1"] in record["headers"],
                  f"headers logged as {record['headers']}")

            # A request line too long to read is refused, and logged as far as it was read.
            status, _, _, _ = fetch("GET", "www.velmora.io", "/long?" + "q" * 70_000)
            record = service.wait_for_request(path="/long", where=lambda r: r["status"] == 414)
            check(status == 414 and record["host"] == "www.velmora.io" and record["method"] == "GET"
                  and record["target"].startswith("/long?qqq") and "65536" in record.get("error", ""),
                  f"a request line of 70,000 bytes: {status}, logged as {str(record)[:300]}")

            # Reports: POST, GET, the CORS preflight, bad reports refused.
            status, headers, _, _ = fetch("OPTIONS", "js.stripe.com", "/__report",
                                          headers={"Origin": "https://js.stripe.com",
                                                   "Access-Control-Request-Method": "POST"})
            check(status == 204 and headers.get("Access-Control-Allow-Origin") == "*", f"preflight: {headers}")
            fetch("POST", "js.stripe.com", "/__report", body=json.dumps({"key": "frame", "value": [1, 2]}))
            fetch("GET", app, "/__report?key=plain&value=text")
            check(service.wait_for_report("frame") == [1, 2], "the POSTed report was lost")
            check(service.wait_for_report("plain") == "text", "the GET report was lost")
            status, _, _, _ = fetch("POST", app, "/__report", body=b"not json")
            check(status == 400, f"a malformed report was answered {status}")
            status, _, _, body = fetch("GET", app, "/__harness.js")
            check(b"window.__report" in body, "no harness script")

            # Other certificates, for a host and for one client process (this one).
            for kind, verify_error in (("wrong-host", "Hostname mismatch"), ("untrusted-ca", "unable to get local")):
                for pid in (None, os.getpid()):
                    service.present_certificate(kind, host="www.velmora.io", pid=pid)
                    errors = len(service.tls_errors())
                    try:
                        fetch("GET", "www.velmora.io", "/certificate")
                        check(False, f"{kind} for pid {pid}: the certificate was accepted")
                    except ssl.SSLCertVerificationError as error:
                        check(verify_error in str(error), f"{kind} for pid {pid}: {error}")
                    wait_for(f"{kind} for pid {pid}: the refused handshake", lambda: len(service.tls_errors()) > errors)
                    status, _, _, _ = fetch("GET", app, "/__harness.js")
                    check(status == 200, f"{kind} for pid {pid}: another host was answered {status}")
                    service.present_certificate("trusted", host="www.velmora.io", pid=pid)
            service.present_certificate("wrong-host", host="www.velmora.io", pid=os.getppid())
            status, _, _, _ = fetch("GET", "www.velmora.io", "/certificate")
            check(status == 404, f"the certificate for another process reached this one: {status}")
            service.present_certificate("trusted", host="www.velmora.io", pid=os.getppid())
            check(len(service.requests(path="/certificate")) == 1, "a refused connection was answered")

            try:
                service.wait_for_report("never", timeout=0.2)
                check(False, "waiting for a missing report did not time out")
            except TimeoutError as error:
                check("'never'" in str(error) and "frame" in str(error), f"an unhelpful time-out: {error}")

        logged = [json.loads(line) for line in service.log_path.read_text().splitlines()]
        check(any(r["path"] == "/upload" and r["status"] == 404 for r in logged), "the log file lacks /upload")

    return checks.finish("the stand-in works")


if __name__ == "__main__":
    sys.exit(main())
