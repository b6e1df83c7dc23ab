"""The page's worst: device ids of every odd form, start and stop storms, and
an audio server that goes away mid-capture. Every call gets its answer, the
microphone is always let go, the program goes on, and without a server the
commands fail at once with the audio system's own error."""

import sys

from e2e import Checks, Desktop, StandIn

from microphone_support import ON, Microphone

ODD_IDS = {
    "empty": "",
    "huge": "x" * 200_000,
    "control characters": "Test\u0000Microphone\n\u001b[2J",
    "almost the name": "test microphone",
    "a monitor": "Monitor of Test Speakers",
}
NOT_FOUND = "input device not found: "


def main() -> int:
    checks = Checks()
    with StandIn() as service, Desktop() as desktop:
        mic = Microphone(service, desktop)

        for what, device_id in ODD_IDS.items():
            got = mic.command("start", deviceId=device_id)
            checks.check(got.get("refused") == NOT_FOUND + device_id,
                         f"{what}: start_capture answered {str(got)[:200]}")
        checks.check(not mic.recording_streams(), "an odd id left a recording stream")

        # The name of the source that has just gone.
        modules = [line.split("\t") for line in desktop.pactl("list", "short", "modules").splitlines()]
        remap = next(m[0] for m in modules if m[1] == "module-remap-source")
        desktop.pactl("unload-module", remap)
        got = mic.command("start", deviceId="Test Microphone")
        checks.check(got.get("refused") == NOT_FOUND + "Test Microphone", f"a vanished device: {got}")
        desktop.pactl("load-module", "module-remap-source", "source_name=e2e_microphone",
                      "master=e2e_speech.monitor", "source_properties=device.description=Again")
        desktop.pactl("set-default-source", "e2e_microphone")

        clients_before = len(mic.new_clients)
        storm = mic.command("storm", count=200, timeout=120)
        tally = storm.get("tally", {})
        print(f"storm: {tally}", flush=True)
        checks.check(set(tally) <= {"info", "null", "capture cancelled"}, f"storm answers: {tally}")
        checks.check(tally.get("null") == 100, f"every stop answered null: {tally}")
        # One connection to the audio server serves every capture (pactl below is a client too).
        opened = len(mic.new_clients) - clients_before
        checks.check(opened <= 1, f"the storm opened {opened} connections to the audio server")
        held = mic.program_clients()
        checks.check(held == 1, f"the program holds {held} connections")
        mic.command("start", deviceId=None)
        mic.wait_for_indicator(ON)
        mic.wait_for_streams(1)

        # The server goes away mid-capture.
        desktop.run(["pactl", "exit"], check=False)
        mic.wait_for_indicator(("Velmora", ""))
        mic.program.wait_for_stderr(r"\[audio\] input stream error: A backend-specific error has occurred: ")
        got = mic.command("start", deviceId=None)
        checks.check(str(got.get("refused", "")).startswith("A backend-specific error has occurred: "),
                     f"start_capture without a server: {got}")
        listed = mic.command("list")
        checks.check(str(listed.get("refused", "")).startswith("A backend-specific error has occurred: "),
                     f"list_input_devices without a server: {listed}")
        checks.check(mic.program.running, f"the program ended with status {mic.program.returncode}")

        # The server comes back: the next capture connects to it anew.
        mic.restart_audio_server()
        got = mic.command("start", deviceId=None)
        checks.check(got.get("answer", {}).get("sampleRate") == 48000, f"start_capture after the server came back: {got}")
        mic.wait_for_indicator(ON)
        held = mic.program_clients()
        checks.check(held == 1, f"the program holds {held} connections")
        mic.close()
    return checks.finish("odd ids, storms and a vanished server were answered; the microphone was let go; "
                         "one connection served them all")


if __name__ == "__main__":
    sys.exit(main())
