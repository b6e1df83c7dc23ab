"""The HTTPS client against the stand-in: answers as they come, no redirects,
the body limit, time-outs, streaming to a sink, and https only."""

import json
import os
import subprocess
import sys

from e2e import Checks, StandIn, app_host, scaled

checks = Checks()
check = checks.check
PROBE = os.environ["VELMORA_E2E_PROGRAM"]


def send(**request):
    answer = subprocess.run([PROBE, json.dumps(request)], capture_output=True, text=True,
                            timeout=scaled(60), check=False)
    if answer.returncode != 0:
        raise RuntimeError(f"https_probe failed: {answer.stderr}")
    return json.loads(answer.stdout)


def url(path):
    return f"https://{app_host()}{path}"


with StandIn() as service:
    service.route("/ok", host=app_host(), json={"status": "ok"})
    service.route("/moved", host=app_host(), status=302, headers={"Location": url("/ok")})
    service.route("/thousand", host=app_host(), body=b"x" * 1000)
    service.route("/large", host=app_host(), body=os.urandom(5_000_000))
    service.route("/slow", host=app_host(), body="late", delay=scaled(5))
    service.route("/echo", host=app_host(), method="POST", status=201, body="made")

    answer = send(url=url("/ok"))
    check(answer.get("status") == 200 and json.loads(answer.get("body", "null")) == {"status": "ok"},
          f"a plain GET: {answer}")

    answer = send(url=url("/moved"))
    check(answer.get("status") == 302, f"a redirect is answered, not followed: {answer}")
    check(len(service.requests(path="/ok")) == 1, "the redirect's target was requested")

    for limit, expected in [(1000, "answered"), (999, "body")]:
        answer = send(url=url("/thousand"), limit=limit)
        outcome = "answered" if answer.get("status") == 200 else answer.get("kind")
        check(outcome == expected, f"a 1000-byte body with the limit {limit}: {answer}")
        if expected == "answered":
            check(len(answer["body"]) == 1000, "the whole body is kept within the limit")

    answer = send(url=url("/slow"), timeout_ms=300)
    check(answer.get("kind") == "request", f"a slow answer times out as a request failure: {answer}")

    answer = send(url=url("/large"), sink=True)
    check(answer.get("status") == 200 and answer.get("sunk") == 5_000_000 and answer.get("body") == ""
          and answer.get("pieces", 0) > 1, f"a large body is streamed to the sink: {answer}")
    answer = send(url=url("/large"), sink=True, sink_refuses_after=1_000_000)
    check(answer == {"kind": "body", "message": "the disk is full"}, f"the sink's refusal ends the request: {answer}")
    answer = send(url=url("/large"), sink=True, limit=4_999_999)
    check(answer.get("kind") == "body", f"the limit holds for a streamed body too: {answer}")

    answer = send(method="POST", url=url("/echo"), body='{"a":1}', user_agent="VelmoraDesktop/1.1.0",
                  headers={"Content-Type": "application/json"})
    check(answer.get("status") == 201 and answer.get("body") == "made", f"a POST: {answer}")
    record = service.wait_for_request(path="/echo", method="POST")
    headers = {name.lower(): value for name, value in record["headers"]}
    check(record["body"] == '{"a":1}', f"the POST body arrived: {record['body']!r}")
    check(headers.get("user-agent") == "VelmoraDesktop/1.1.0" and headers.get("content-type") == "application/json",
          f"the POST headers: {headers}")

    before = len(service.requests())
    answer = send(url=f"http://{app_host()}/ok")
    check(answer.get("kind") == "request", f"http is refused: {answer}")
    answer = send(url=f"HTTPS://{app_host()}/ok")
    check(answer.get("status") == 200, f"the scheme is matched without regard to case: {answer}")
    check(len(service.requests()) == before + 1, "the refused http request reached a server")

sys.exit(checks.finish("the HTTPS client answers, refuses and streams as it should"))
