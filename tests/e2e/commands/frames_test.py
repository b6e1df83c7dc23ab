"""Frames in the main window's page: the page API is the top frame's alone. A
frame has no __VELMORA__ and no native handler; what it posts to itself, to its
parent or to the top window reaches no command body, and the answers it forges
do not settle the top page's calls. A same-origin frame can still use its
parent's __VELMORA__ (a known limit, noted, not failed)."""

from commands_support import Checks, main, probe_session, shorten

FRAMES = ("same-origin", "cross-origin")


def test(checks: Checks) -> None:
    with probe_session("frames") as session:
        top = session.report("top")
        checks.check(top["api"] == "object", f"the top page has no page API: {top}")
        checks.check(top["handler"] == "undefined", f"the native handler shows in the page's world: {top}")
        checks.check(top["slow"] == {"ok": True, "value": {"characters": 4}},
                     f"the top page's call was settled by something else: {top['slow']}")
        frames = {kind: session.report(f"frame-{kind}") for kind in FRAMES}
        for kind, seen in frames.items():
            checks.check(seen["api"] == "undefined" and seen["handler"] == "undefined",
                         f"the {kind} frame has a page API: {shorten(seen)}")
            checks.check(seen["parent_handler"] != "function", f"the {kind} frame reaches the native handler")
            checks.check(seen["replies"] == [], f"the {kind} frame got answers: {shorten(seen['replies'])}")
            checks.check(seen["forged_at"] < top["settled_at"],
                         f"the {kind} frame forged its answers after the top page's call had settled")
        cross = frames["cross-origin"]
        checks.check(cross["origin"] == "https://js.stripe.com", f"the cross-origin frame is on {cross['origin']}")
        checks.check(cross["parent_api"] not in ("object", "undefined"),
                     f"the cross-origin frame could look at its parent's page API: {cross['parent_api']}")

        same = frames["same-origin"]
        if same["parent_api"] == "object":
            print(f"NOTE: known limit: a same-origin frame calls through its parent's __VELMORA__: "
                  f"{same.get('parent_call')}", flush=True)
        ran = session.body_calls()
        reach = "report_dictation_phase frame-same-origin-reach"
        unexpected = [line for line in ran if line not in ("paste_dictation slow", reach)]
        checks.check(not unexpected, f"bodies ran for calls from frames: {unexpected}")
        checks.check("paste_dictation slow" in ran, f"the top page's call did not run: {ran}")
        checks.check(session.program.running, f"the program ended with status {session.program.returncode}")


if __name__ == "__main__":
    main(test)
