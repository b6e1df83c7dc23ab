"""Channels from native code to the page, sent by the probe from its own thread:
bytes and JSON arrive in order and intact, many of them, of every size, on two
channels at once; once the page has gone, sends fail and the next page receives
nothing of the old stream, even on a channel with the same id."""

import json
import threading

from e2e import Checks, Response, app_host

from commands_support import main, probe_session, shorten

STARTED = {"ok": True, "value": {"sampleRate": 48000, "channels": 1}}
STREAMS = {"bytes": 10_000, "json": 10_000, "mixed": 2000, "sizes": 11, "concurrent_json": 3000,
           "concurrent_bytes": 3000}


def test(checks: Checks) -> None:
    stopped = threading.Event()
    with probe_session("channels") as session:
        session.service.route("/e2e/old-stream-stopped", host=app_host(),
                              handler=lambda r: Response(200, json.dumps(stopped.is_set()),
                                                         content_type="application/json"))
        streams = session.report("streams", timeout=180)
        for name, count in STREAMS.items():
            got = streams[name]
            checks.check(got["answer"] == STARTED, f"{name}: start_capture answered {got['answer']}")
            checks.check(got["count"] == count and got["sent"] == count and not got["bad"],
                         f"{name}: expected {count} intact messages in order, got {shorten(got)}")
            print(f"{name}: {got['count']} messages in {got['ms']} ms", flush=True)

        before = session.report("before-navigation")
        checks.check(before["answer"] == STARTED and before["id"] == "e2e-fixed-channel",
                     f"the stream before leaving: {before}")
        failed = session.program.wait_for_stderr(r"probe: stream until-gone send failed after (\d+) sends")
        stopped.set()
        checks.check(int(failed.group(1)) >= before["count"],
                     f"sends failed after {failed.group(1)}, but the page had received {before['count']}")
        after = session.report("after-navigation")
        checks.check(after["id"] == "e2e-fixed-channel", f"the new page's channel is {after['id']}")
        checks.check(after["stale_count"] == 0, f"the new page received the old stream: {shorten(after)}")
        fresh = after["fresh"]
        checks.check(fresh["answer"] == STARTED and fresh["count"] == 5 and not fresh["bad"],
                     f"the new page's own stream: {shorten(fresh)}")
        others = [line for line in session.probe_lines("stream")
                  if "fail" in line and not line.startswith("until-gone ")]
        checks.check(not others, f"other streams failed: {others}")
        checks.check(session.program.running, f"the program ended with status {session.program.returncode}")


if __name__ == "__main__":
    main(test)
