"""A page fires 5,000 calls at once while a stream of samples flows: every call
is answered with its own answer, every body ran once, the stream arrives whole,
and the program goes on answering."""

from collections import Counter

from e2e import Checks

from commands_support import main, probe_session, shorten

CALLS = 5000


def test(checks: Checks) -> None:
    with probe_session("flood") as session:
        flood = session.report("flood", timeout=120)
        print(f"{flood['answered']} calls answered in {flood['ms']} ms", flush=True)
        checks.check(flood["answered"] == CALLS and not flood["wrong"], f"wrong answers: {shorten(flood['wrong'])}")
        checks.check(flood["capture"] == {"ok": True, "value": {"sampleRate": 48000, "channels": 1}},
                     f"start_capture answered {flood['capture']}")
        checks.check(flood["samples"] == 5000 and flood["intact"],
                     f"the stream during the flood: {flood['samples']} messages, intact: {flood['intact']}")
        checks.check(flood["after"] == {"ok": True, "value": None}, f"the call after the flood: {flood['after']}")
        ran = Counter(line.split(" ", 1)[0] for line in session.body_calls())
        expected = Counter({"stop_capture": CALLS // 4 + 1, "list_input_devices": CALLS // 4,
                            "paste_dictation": CALLS // 4, "report_dictation_phase": CALLS // 4, "start_capture": 1})
        checks.check(ran == expected, f"the bodies that ran: {dict(ran)}, expected {dict(expected)}")
        checks.check(session.program.running, f"the program ended with status {session.program.returncode}")


if __name__ == "__main__":
    main(test)
