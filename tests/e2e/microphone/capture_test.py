"""Speech from the PulseAudio default source reaches the page: natively at the
source's rate in real time, and through getUserMedia into the page's own audio
graph; the native devices are listed; two consumers share one recording stream
and the tray shows the microphone indicator until the last track stops; the
bridge is absent from frames."""

import sys

from e2e import Checks, Desktop, StandIn

from microphone_support import ON, Microphone

NATIVE_MS = 10_000


def main() -> int:
    checks = Checks()
    with StandIn() as service, Desktop() as desktop:
        mic = Microphone(service, desktop)
        checks.check(mic.page["bridge"] == "object", f"the bridge is not active on the dashboard: {mic.page}")
        frame = mic.report("frame")
        checks.check(frame["bridge"] == "undefined" and frame["nativeGetUserMedia"],
                     f"the bridge is active in a frame: {frame}")

        listed = mic.command("devices")
        labels = [d["label"] for d in listed.get("devices", []) if d["kind"] == "audioinput"]
        checks.check("Test Microphone (native)" in labels, f"enumerateDevices gave {listed}")
        checks.check(not any("monitor" in label.lower() for label in labels), f"a monitor is listed: {labels}")

        # The answers' keys reach the page in the order they are documented.
        native_list = mic.command("list")
        checks.check(native_list.get("keys") and
                     all(keys == ["id", "label", "isDefault"] for keys in native_list["keys"]),
                     f"list_input_devices answered keys {native_list}")

        native = mic.command("native", ms=NATIVE_MS, timeout=NATIVE_MS / 1000 + 60)
        checks.check(native["ok"] and native["info"] == {"sampleRate": 48000, "channels": 1},
                     f"start_capture answered {native}")
        checks.check(native.get("keys") == ["sampleRate", "channels"], f"start_capture answered keys {native}")
        if native["ok"]:
            expected = native["ms"] / 1000 * 48000
            ratio = native["samples"] / expected
            print(f"native: {native['samples']} samples in {native['ms']:.0f} ms: {ratio:.4f} of real time",
                  flush=True)
            checks.check(abs(ratio - 1) <= 0.02, f"native samples off real time: {ratio:.4f}")
        mic.wait_for_streams(0)

        first = mic.command("gum", name="a", meter=True)
        second = mic.command("gum", name="b")
        checks.check(first["ok"] and second["ok"], f"getUserMedia failed: {first} {second}")
        mic.wait_for_streams(1)
        checks.check(len(mic.recording_streams()) == 1, "two consumers made two recording streams")
        checks.check(mic.wait_for_indicator(ON) == ON, "the indicator is off while capturing")

        heard = mic.command("measure", name="a", ms=3000)
        print(f"page graph: {heard}", flush=True)
        checks.check(heard["loud"] > 0.05 * heard["frames"], f"no speech reached the page: {heard}")

        mic.command("stop", name="a")
        checks.check(len(mic.recording_streams()) == 1 and mic.indicator() == ON,
                     "the capture ended while a consumer was left")
        mic.command("stop", name="b")
        mic.wait_for_streams(0)
        mic.wait_for_indicator(("Velmora", ""))
        checks.check(mic.audits(mic.page["id"]) == ["capture_started", "capture_stopped"],
                     f"audit events: {mic.audits()}")
        mic.close()
    return checks.finish("speech reached the page; one stream for two consumers; the indicator followed it")


if __name__ == "__main__":
    sys.exit(main())
