"""A dashboard whose address moves to a sign-in path within the same document
(history.pushState, as a single-page app routes) and then stops its track lets
the microphone go at once, turns the indicator off, and dictates again once it
is back on the dashboard, without a reload."""

import sys

from e2e import Checks, Desktop, StandIn

from microphone_support import ON, SCALE, Microphone

# The page's own fetch of the command is in the span measured.
RELEASE_WITHIN = 0.25 + 0.25 * SCALE


def main() -> int:
    checks = Checks()
    with StandIn() as service, Desktop() as desktop:
        mic = Microphone(service, desktop)
        page = mic.page["id"]

        started = mic.command("gum", name="a")
        checks.check(started["ok"], f"getUserMedia failed: {started}")
        mic.wait_for_streams(1)
        mic.wait_for_indicator(ON)

        moved = mic.command("push", url="/en-us/signin")
        checks.check(moved.get("href", "").endswith("/en-us/signin"), f"the address did not move: {moved}")
        token = mic.send("stop", name="a")
        mic.wait_for_streams(0)
        left = min(t for t in mic.removals if t >= mic.handed[token]) - mic.handed[token]
        print(f"released {1000 * left:.0f} ms after the page was told to stop", flush=True)
        checks.check(left <= RELEASE_WITHIN, f"the stream outlived the stop by {left:.3f} s")
        mic.wait_for_indicator(("Velmora", ""))

        back = mic.command("push", url="/en-us/dashboard")
        checks.check(back.get("href", "").endswith("/en-us/dashboard"), f"the address did not come back: {back}")
        again = mic.command("gum", name="b", meter=True)
        checks.check(again["ok"], f"getUserMedia back on the dashboard failed: {again}")
        if again["ok"]:
            mic.wait_for_streams(1)
            mic.wait_for_indicator(ON)
            heard = mic.command("measure", name="b", ms=2000)
            print(f"page graph after the round trip: {heard}", flush=True)
            checks.check(heard["loud"] > 0.05 * heard["frames"], f"no speech reached the page: {heard}")
            mic.command("stop", name="b")
            mic.wait_for_streams(0)
            mic.wait_for_indicator(("Velmora", ""))
        checks.check(mic.audits(page) == ["capture_started", "capture_stopped"] * 2,
                     f"audit events: {mic.audits(page)}")
        checks.check(len(mic.values("loaded")) == 1, f"the page was loaded again: {mic.values('loaded')}")
        mic.close()
    return checks.finish("a stop after a route change released the microphone; dictation worked again")


if __name__ == "__main__":
    sys.exit(main())
