"""Which page may call which command, through the real shell: the command
permissions refuse first ("Command X not allowed by ACL"), then the page policy
("native command is unavailable on this page"); admitted calls reach the probe's
bodies, refused ones never do. stop_capture is admitted on every page of the
app origin."""

from e2e import Checks

from commands_support import (GATE, START, Visit, Want, acl, answer, call, error, main, probe_session, raw,
                              run_plan)

DEVICES = {"devices": [{"id": "mic-1", "name": "Test Microphone", "default": True},
                       {"id": "mic-2", "name": "Micro « USB »", "default": False}]}


PHASE = {"phase": "listening", "label": "Listening"}


def two_calls(path: str, want_report: Want, want_list: Want) -> Visit:
    """report_dictation_phase (sync) and list_input_devices (async) on one page, and
    stop_capture, which every page of the app origin may call."""
    return Visit(path, [call("report_dictation_phase", PHASE, want=want_report,
                             body="report_dictation_phase" if want_report.ok else None),
                        call("list_input_devices", want=want_list,
                             body="list_input_devices" if want_list.ok else None),
                        call("stop_capture", want=answer(None), body="stop_capture")])


def test(checks: Checks) -> None:
    visits = [
        Visit(START, [
            call("start_capture", {}, want=error(acl("start_capture"))),
            call("stop_capture", want=answer(None), body="stop_capture"),
            call("paste_dictation", {"jobId": "job-ok"}, want=error(acl("paste_dictation"))),
            call("begin_native_auth", {"provider": "google"},
                 want=answer({"provider": "google", "email": None}), body="begin_native_auth"),
            call("begin_native_auth", {"provider": "sso", "email": "ada@example.com"},
                 want=answer({"provider": "sso", "email": "ada@example.com"}), body="begin_native_auth"),
        ]),
        # The table's app patterns need a slash after orgs and session.
        two_calls("/en-us/orgs", error(acl("report_dictation_phase")),
                                          error(acl("list_input_devices"))),
        two_calls("/en-us/orgs/acme", answer(None), answer(DEVICES)),
        two_calls("/en-us/session", error(acl("report_dictation_phase")),
                                          error(acl("list_input_devices"))),
        two_calls("/en-ca/session/42", answer(None), answer(DEVICES)),
        # "dashboard*" and "settings*" let these through the table; the page policy wants the exact word.
        two_calls("/en-us/dashboards", error(GATE), error(GATE)),
        two_calls("/fr-ca/settingsx/a", error(GATE), error(GATE)),
        two_calls("/fr-ca/settings", answer(None), answer(DEVICES)),
        two_calls("/en-us/dashboard?tab=usage", answer(None), answer(DEVICES)),
        two_calls("/de-de/dashboard", error(acl("report_dictation_phase")),
                                          error(acl("list_input_devices"))),
        two_calls("/EN-US/dashboard", error(acl("report_dictation_phase")),
                                          error(acl("list_input_devices"))),
        two_calls("/en-us//dashboard", error(acl("report_dictation_phase")),
                                          error(acl("list_input_devices"))),
        two_calls("/en-us/%64ashboard", error(acl("report_dictation_phase")),
                                          error(acl("list_input_devices"))),
        two_calls("/dashboard", error(acl("report_dictation_phase")),
                                          error(acl("list_input_devices"))),
        # Sign-in pages admit begin_native_auth on their exact paths only.
        Visit("/en-us/signin/", [call("begin_native_auth", {"provider": "google"},
                                      want=error(acl("begin_native_auth")))]),
        Visit("/en-us/signin/extra", [call("begin_native_auth", {"provider": "google"},
                                           want=error(acl("begin_native_auth")))]),
        Visit("/en-us/signin?next=%2Fen-us%2Fdashboard", [
            call("begin_native_auth", {"provider": "google"}, want=answer({"provider": "google", "email": None}),
                 body="begin_native_auth")]),
        Visit("/fr-ca/signup", [
            call("begin_native_auth", {"provider": "apple"}, want=answer({"provider": "apple", "email": None}),
                 body="begin_native_auth"),
            call("report_dictation_phase", PHASE, want=error(acl("report_dictation_phase"))),
            call("stop_capture", want=answer(None), body="stop_capture"),
        ]),
        Visit("/en-us/dashboard", [
            call("stop_capture", want=answer(None), body="stop_capture"),
            call("begin_native_auth", {"provider": "google"}, want=error(acl("begin_native_auth"))),
            # Only the exact command names pass the table, wherever the real one is allowed.
            *[call(name, want=error(acl(name))) for name in
              ("nope", "Stop_capture", "STOP_CAPTURE", "stop_capture ", " stop_capture", "stop-capture",
               "allow-stop-capture", "stop_capture\n", "", "__proto__", "constructor", "x" * 100_000)],
            raw("stop\u0000capture", "{}", want=error(acl("stop\u0000capture"))),
            raw(7, "{}", want=error("malformed page call")),
            raw("stop_capture", {"not": "text"}, want=error("malformed page call")),
            call("configure_dictation", {"labels": ["S", "L", "A", "B"]}, want=answer(None),
                 body="configure_dictation"),
            call("report_dictation_phase", {"phase": "listening", "label": "Listening"}, want=answer(None),
                 body="report_dictation_phase"),
            call("report_dictation_phase", {"phase": "fail", "label": "L", "code": "E1"},
                 want=error('report refused: {"code":"E1","label":"L","phase":"fail"}'),
                 body="report_dictation_phase"),
            call("list_input_devices", want=answer(DEVICES), body="list_input_devices"),
            call("paste_dictation", {"jobId": "job-error"},
                 want=error({"code": "not_armed", "message": "the dictation document changed"}),
                 body="paste_dictation"),
            call("paste_dictation", {"jobId": "job-ok"}, want=answer({"characters": 6}), body="paste_dictation"),
            call("start_capture", js="({deviceId: 'json:3', onSamples: new __VELMORA__.Channel()})",
                 want=answer({"sampleRate": 48000, "channels": 1}), body="start_capture"),
            call("start_capture", js="({deviceId: 'no-such-mic', onSamples: new __VELMORA__.Channel()})",
                 want=error({"code": "device", "message": "no such input device: no-such-mic"}),
                 body="start_capture"),
        ]),
    ]
    with probe_session("plan") as session:
        run_plan(session, visits, checks)


if __name__ == "__main__":
    main(test)
