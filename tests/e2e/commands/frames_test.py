"""Frames in the main window's page: only the top frame can call. A frame's own
__VELMORA__ refuses every call as the command permissions do; it has no native
handler; what it posts to the relay by hand is answered with the same refusal
and reaches no command body; the answers it forges do not settle the top page's
calls. A same-origin frame can still use its parent's __VELMORA__ (a known
limit: it is the same principal, noted, not failed)."""

import json

from e2e import Checks

from commands_support import main, probe_session, shorten

FRAMES = ("same-origin", "cross-origin")


def test(checks: Checks) -> None:
    with probe_session("frames") as session:
        top = session.report("top")
        checks.check(top["api"] == "object", f"the top page has no page API: {top}")
        checks.check(top["handler"] == "undefined", f"the native handler shows in the page's world: {top}")
        checks.check(top["slow"] and all(slow == {"ok": True, "value": {"characters": 4}} for slow in top["slow"]),
                     f"the top page's calls were settled by something else: {shorten(top['slow'])}")
        checks.check(sorted(top["forged_while_pending"]) == sorted(FRAMES),
                     f"frames forged answers while none of the top page's calls was pending: {top}")
        frames = {kind: session.report(f"frame-{kind}") for kind in FRAMES}
        refusal = {"ok": False, "error": "Command report_dictation_phase not allowed by ACL"}
        for kind, seen in frames.items():
            checks.check(seen["handler"] == "undefined", f"the {kind} frame sees the native handler: {shorten(seen)}")
            checks.check(seen["own_call"] == refusal, f"the {kind} frame's own call: {seen['own_call']}")
            checks.check(seen["parent_handler"] != "function", f"the {kind} frame reaches the native handler")
            answered = sorted((reply["id"], json.loads(reply["reply"])) for reply in seen["replies"])
            checks.check(answered == [(f"{kind}-parent", refusal), (f"{kind}-top", refusal)],
                         f"the {kind} frame's posted calls were answered with {shorten(seen['replies'])}")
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
