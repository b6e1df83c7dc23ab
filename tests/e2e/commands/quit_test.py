"""Quitting is never held up by blocking work: with a command's task stuck in
a blocking call that ignores the stop, SIGTERM still ends the program promptly
with status 0."""

import json
import re
import signal
import time

from commands_support import START, Checks, call, main, probe_session
from e2e import Response, app_host, wait_for

LIMIT = 20.0


def test(checks: Checks) -> None:
    with probe_session("plan") as session:
        stuck = call("paste_dictation", {"jobId": "stuck"})
        # The sign-in page moves on to the dashboard, where the command is allowed.
        plans = {START: {"index": 0, "steps": [], "next": "/en-us/dashboard"},
                 "/en-us/dashboard": {"index": 1, "steps": [stuck.page], "next": None}}
        session.service.route("/e2e/plan", host=app_host(), method="POST",
                              handler=lambda request: Response(200, json.dumps(plans[request.json()["path"]]),
                                                               content_type="application/json"))
        wait_for("the stuck command to start", lambda: "paste_dictation stuck" in session.body_calls(),
                 timeout=60)
        began = time.monotonic()
        session.program.send_signal(signal.SIGTERM)
        try:
            status = session.program.wait(LIMIT)
            checks.check(status == 0, f"the program ended with status {status}")
            print(f"quit after {time.monotonic() - began:.2f} s", flush=True)
        except TimeoutError:
            checks.check(False, f"the program still runs {LIMIT:g} s after SIGTERM")
        lines = [line for line in session.program.stderr_lines()
                 if not line.startswith(("probe: ", "[dictation] registered default shortcut ",
                                         "[updater] no release signing key configured"))]
        checks.check(all(re.fullmatch(r"\[shell\] quitting with \d+ task threads still busy", line)
                         for line in lines), f"the program wrote {lines}")


if __name__ == "__main__":
    main(test)
