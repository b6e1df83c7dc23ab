"""The session's PulseAudio server: speakers (a null sink), and a default source
(the microphone) that speaks a clip over and over."""

from __future__ import annotations

import subprocess
from pathlib import Path

from processes import HarnessError, Processes, poll, remaining, tail

SPEECH_SINK = "e2e_speech"
MICROPHONE = "e2e_microphone"
SPEAKERS = "e2e_speakers"


class AudioServer:
    def __init__(self, processes: Processes, folder: Path, *, speech: str | None, speech_file: Path | None,
                 microphone: str, rate: int, channels: int, sample_format: str):
        self.processes = processes
        self.folder = folder
        self.speech = speech
        self.speech_file = speech_file
        self.microphone = microphone
        self.rate = rate
        self.channels = channels
        self.sample_format = sample_format
        self._clip: Path | None = None
        self._espeak = None

    def environment(self) -> dict[str, str]:
        """What a client of this server needs."""
        return {"PULSE_SERVER": f"unix:{self.folder}/native", "PULSE_COOKIE": str(self.folder / "cookie"),
                "PULSE_CLIENTCONFIG": str(self.folder / "client.conf"),
                "PULSE_RUNTIME_PATH": str(self.folder / "runtime"), "PULSE_STATE_PATH": str(self.folder / "state")}

    def start(self, spoken_clip: Path) -> None:
        """Starts the server, and espeak-ng to render the speech into spoken_clip
        unless a clip was given; ready() waits for both."""
        self._write_config()
        self.processes.spawn("pulseaudio", ["pulseaudio", "-n", "-F", str(self.folder / "server.pa"),
                                            "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                                            "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                                            "--log-target=stderr"])
        self._clip = self.speech_file
        if self._clip is None and self.speech:
            self._clip = spoken_clip
            self._espeak = self.processes.spawn("espeak-ng", ["espeak-ng", "-w", str(spoken_clip), self.speech])

    def ready(self, deadline: float) -> None:
        """Waits for the server, then has the microphone speak the clip."""
        poll("the PulseAudio server to answer", self.processes.alive(lambda: self.processes.quiet(["pactl", "info"])),
             remaining(deadline), interval=0.02)
        if self._espeak is not None and self._espeak.wait(remaining(deadline)) != 0:
            raise HarnessError(f"espeak-ng failed:\n{tail(self.processes.log('espeak-ng'))}")
        if self._clip is not None:
            self._start_speech(self._clip)
            # A fresh null sink holds a new feeder back ~2 s unless it is resumed only
            # once the feeder is connected.
            poll("the speech feeder to connect", self.processes.alive(self._feeder_connected),
                 remaining(deadline), interval=0.02)
        self.pactl("suspend-sink", SPEECH_SINK, "0")

    def pactl(self, *args: str) -> str:
        return self.processes.run(["pactl", *args]).stdout

    def _start_speech(self, clip: Path) -> None:
        raw = ["-t", "raw", "-r", str(self.rate), "-c", str(self.channels)]
        raw += {"s16le": ["-e", "signed", "-b", "16"], "s32le": ["-e", "signed", "-b", "32"],
                "float32le": ["-e", "floating-point", "-b", "32"], "u8": ["-e", "unsigned", "-b", "8"],
                "s24le": ["-e", "signed", "-b", "24"]}[self.sample_format]
        sox = self.processes.spawn("speech-sox", ["sox", "-q", "-D", str(clip), *raw, "-", "pad", "0", "0.5",
                                                  "repeat", "-"], stdout=subprocess.PIPE)
        self.processes.spawn("speech-pacat", ["pacat", "--playback", "--raw", f"--device={SPEECH_SINK}",
                                              f"--format={self.sample_format}", f"--rate={self.rate}",
                                              f"--channels={self.channels}", "--client-name=e2e-speech",
                                              "--latency-msec=50"], stdin=sox.stdout)
        sox.stdout.close()

    def _feeder_connected(self) -> bool:
        sinks = {line.split("\t")[0]: line.split("\t")[1]
                 for line in self.processes.quiet(["pactl", "list", "short", "sinks"]).splitlines() if "\t" in line}
        index = next((i for i, n in sinks.items() if n == SPEECH_SINK), None)
        return any(line.split("\t")[1] == index
                   for line in self.processes.quiet(["pactl", "list", "short", "sink-inputs"]).splitlines()
                   if "\t" in line)

    def _write_config(self) -> None:
        pulse = self.folder
        (pulse / "client.conf").write_text(f"autospawn = no\ndefault-server = unix:{pulse}/native\n",
                                           encoding="utf-8")

        def properties(description: str) -> str:
            escaped = description.replace("\\", "\\\\").replace('"', '\\"').replace("'", "\\'")
            return f"'device.description=\"{escaped}\"'"
        spec = f"rate={self.rate} channels={self.channels} format={self.sample_format}"
        (pulse / "server.pa").write_text(
            f"load-module module-native-protocol-unix socket={pulse}/native auth-anonymous=1\n"
            f"load-module module-null-sink sink_name={SPEAKERS} sink_properties={properties('Test Speakers')}\n"
            f"load-module module-null-sink sink_name={SPEECH_SINK} {spec} "
            f"sink_properties={properties('Speech feed')}\n"
            f"load-module module-remap-source source_name={MICROPHONE} master={SPEECH_SINK}.monitor "
            f"source_properties={properties(self.microphone)}\n"
            f"set-default-sink {SPEAKERS}\n"
            f"set-default-source {MICROPHONE}\n"
            f"suspend-sink {SPEECH_SINK} 1\n",
            encoding="utf-8")
