"""The main webview's cookie store through the shell's cookie service: an
HttpOnly cookie the page got is readable with its flags, and a cookie written
from native code goes with the next navigation."""

import json
import sys

from e2e import Checks, Desktop, StandIn, app_host

checks = Checks()
check = checks.check

page = f"https://{app_host()}/dashboard"
next_page = f"https://{app_host()}/api/next/session?ticket=1"

with StandIn() as service, Desktop() as desktop:
    service.route("/dashboard", host=app_host(), body="<!doctype html><title>dashboard</title>",
                  content_type="text/html",
                  cookies=["access_token=t0k3n; HttpOnly; Secure; Path=/", "theme=dark; Path=/"])
    service.route("/api/next/session", host=app_host(), body="next")
    program = desktop.start_program(args=[page, next_page])

    listed = json.loads(program.wait_for_stdout(r"^cookies (.*)$", timeout=120).group(1))
    by_name = {cookie["name"]: cookie for cookie in listed}
    check(by_name.get("access_token", {}).get("http_only") is True
          and by_name["access_token"].get("value") == "t0k3n" and by_name["access_token"].get("secure") is True,
          f"the HttpOnly cookie as read: {listed}")
    check(by_name.get("theme", {}).get("http_only") is False, f"the plain cookie as read: {listed}")

    program.wait_for_stdout(r"^written$")
    record = service.wait_for_request(path="/api/next/session")
    sent = {name.lower(): value for name, value in record["headers"]}.get("cookie", "")
    check("written=v1" in sent, f"the written cookie went with the navigation: {sent!r}")
    other = service.requests(path="/dashboard")[-1]
    check("written" not in {n.lower(): v for n, v in other["headers"]}.get("cookie", ""),
          "the written cookie went beyond its path")
    program.wait_for_stdout(r"^unknown webview: no webview labelled nowhere$")
    program.wait_for_stdout(r"^done$")

sys.exit(checks.finish("the cookie store is read and written through the shell"))
