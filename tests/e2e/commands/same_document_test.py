"""A page that moves its address without loading a new document (history.pushState)
is judged by both its address now and the document it loaded: the command
permissions see the address now, the page policy sees both. A window that loaded
the sign-in page and moved to /en-us/dashboard can call none of the app's
commands, and one that loaded the dashboard and moved to /en-us/signin can call
neither the app's commands nor begin_native_auth. Only stop_capture, admitted on
every page of the app origin, passes wherever the address moves there."""

from e2e import Checks

from commands_support import GATE, START, Visit, acl, answer, call, error, main, probe_session, push, run_plan


def test(checks: Checks) -> None:
    visits = [
        Visit(START, [
            push("/en-us/dashboard"),
            # The table admits on the address now; the recorded sign-in document does not pass.
            call("report_dictation_phase", {"phase": "listening", "label": "Listening"}, want=error(GATE)),
            call("list_input_devices", want=error(GATE)),
            call("stop_capture", want=answer(None), body="stop_capture"),
            # The address now is no sign-in page.
            call("begin_native_auth", {"provider": "google"}, want=error(acl("begin_native_auth"))),
        ]),
        Visit("/en-us/dashboard", [
            push("/en-us/signin"),
            call("list_input_devices", want=error(acl("list_input_devices"))),
            # A page that routed away can still let go of the microphone.
            call("stop_capture", want=answer(None), body="stop_capture"),
            call("begin_native_auth", {"provider": "google"}, want=error(GATE)),
            push("/de-de/elsewhere"),
            call("list_input_devices", want=error(acl("list_input_devices"))),
            call("stop_capture", want=answer(None), body="stop_capture"),
            # Back on an allowed address of the same document: admitted again.
            push("/en-us/dashboard/usage?range=7d"),
            call("stop_capture", want=answer(None), body="stop_capture"),
        ]),
    ]
    with probe_session("plan") as session:
        run_plan(session, visits, checks)


if __name__ == "__main__":
    main(test)
