"""Nothing a page keeps reaches the disk: the web context is ephemeral, so the
local storage, databases, cookies and cached responses of a session live in
memory only and end with the program.

    web_data_test.py [ARG...]   (arguments for the program, which must load the sign-in page)"""

import sys
from pathlib import Path

from e2e import Checks, Desktop, StandIn, app_host
from shell_support import STARTUP

checks = Checks()
check = checks.check

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in</title><script src="/__harness.js"></script>
<script src="/cached.js"></script></head><body><script>
localStorage.setItem("kept", "x".repeat(4096));
document.cookie = "visit=1; max-age=86400; path=/; secure";
const opening = indexedDB.open("kept", 1);
opening.onupgradeneeded = function () { opening.result.createObjectStore("items"); };
opening.onsuccess = function () {
  const transaction = opening.result.transaction("items", "readwrite");
  transaction.objectStore("items").put("x".repeat(4096), 1);
  transaction.oncomplete = function () { __report("stored", typeof cachedScriptRan === "boolean"); };
};
opening.onerror = function () { __report("stored", String(opening.error)); };
</script></body></html>
"""

# What WebKit's persistent website data and its HTTP cache are made of.
STORED_MARKERS = ("localstorage", "indexeddb", "webkitcache", "cookies", "hsts", "databases",
                  "serviceworkers", "storage", "cachestorage")


def stored_files(desktop) -> list[str]:
    roots = {desktop.home, desktop.data_home, Path(desktop.env["XDG_CACHE_HOME"])}
    found = set()
    for root in roots:
        for path in root.rglob("*"):
            relative = str(path.relative_to(root)).lower()
            if path.is_file() and any(marker in relative for marker in STORED_MARKERS):
                found.add(str(path))
    return sorted(found)


with StandIn() as service, Desktop(speech=None) as desktop:
    service.route("/en-us/signin", host=app_host(), body=PAGE, content_type="text/html; charset=utf-8")
    service.route("/cached.js", host=app_host(), body="var cachedScriptRan = true;",
                  content_type="text/javascript", headers={"Cache-Control": "public, max-age=86400"})
    program = desktop.start_program(args=sys.argv[1:])
    stored = service.wait_for_report("stored", timeout=STARTUP)
    check(stored is True, f"the page could not store its data: {stored!r}")
    program.stop()
    written = stored_files(desktop)
    check(not written, "website data reached the disk:\n  " + "\n  ".join(written))

sys.exit(checks.finish("the page stored local storage, a database, a cookie and a cached script, "
                       "and none of it reached the disk"))
