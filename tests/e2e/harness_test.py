"""The harness itself, end to end, with no program under test: the service hosts
reach the stand-in over verified HTTPS, the desktop's services answer, and
everything is gone afterwards."""

import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import sandbox
from e2e import Checks, Desktop, HarnessError, StandIn, app_host, app_origin, hosts, scaled, wait_for

checks = Checks()
check = checks.check
# What a network call may take before it counts as hung.
NETWORK_LIMIT = 30


def https_with_curl(service):
    result = subprocess.run(["curl", "--silent", "--show-error", "--max-time", str(scaled(NETWORK_LIMIT)),
                             "--write-out", "\n%{http_code}",
                             "-H", "Cookie: session=abc", f"{app_origin()}/?from=curl"],
                            capture_output=True, text=True)
    check(result.returncode == 0, f"curl could not fetch {app_origin()}/: {result.stderr.strip()}")
    body, _, status = result.stdout.rpartition("\n")
    check(status == "200", f"curl got status {status}")
    check("Velmora stand-in" in body, f"curl got another page: {body[:200]!r}")
    record = service.wait_for_request(host=app_host(), path="/", where=lambda r: r["target"] == "/?from=curl")
    headers = {k.lower(): v for k, v in record["headers"]}
    check(headers.get("user-agent", "").startswith("curl/"), f"the log lacks curl's User-Agent: {headers}")
    check(headers.get("cookie") == "session=abc", f"the log lacks the Cookie header: {headers}")
    check(record["scheme"] == "https" and record["status"] == 200, f"logged as {record}")
    logged = [json.loads(line) for line in Path(service.log_path).read_text().splitlines()]
    check(any(r["target"] == "/?from=curl" for r in logged), "the request is not in the request log file")


def https_with_python(service):
    # The default context trusts only the system bundle, which the sandbox extended.
    context = ssl.create_default_context()
    for host in hosts():
        try:
            with urllib.request.urlopen(f"https://{host}/", context=context, timeout=scaled(NETWORK_LIMIT)) as answer:
                status = answer.status
        except urllib.error.HTTPError as error:
            status = error.code
        # Only the app host has a fallback page by default.
        check(status == (200 if host == app_host() else 404), f"https://{host}/ answered {status}")
    service.route("/api/echo", host=app_host(), method="POST",
                  handler=lambda r: (201, json.dumps({"got": r.json()}), {"Content-Type": "application/json"}))
    request = urllib.request.Request(f"{app_origin()}/api/echo", data=b'{"a": 1}', method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=context, timeout=scaled(NETWORK_LIMIT)) as answer:
        check(answer.status == 201 and json.load(answer) == {"got": {"a": 1}}, "the echo route answered wrongly")
    # A page reports through any service host.
    report = urllib.request.Request(f"https://{hosts()[-1]}/__report", method="POST",
                                    data=json.dumps({"key": "probe", "value": {"ok": True}}).encode())
    urllib.request.urlopen(report, context=context, timeout=scaled(NETWORK_LIMIT)).close()
    check(service.wait_for_report("probe") == {"ok": True}, "the report did not arrive")
    check(not service.tls_errors(), f"TLS handshakes failed: {service.tls_errors()}")


def extra_host_and_plain_http():
    # A host a test adds gets a certificate; http:// is refused unless asked for.
    with StandIn(hosts=["cdn.example.test"], plain_http=True, name="extra") as extra:
        result = subprocess.run(["curl", "-sS", "--max-time", str(scaled(NETWORK_LIMIT)),
                                 "https://cdn.example.test/__harness.js", "http://app.velmora.io/plain"],
                                capture_output=True, text=True)
        check(result.returncode == 0 and "__report" in result.stdout, f"the added host failed: {result.stderr}")
        check(extra.wait_for_request(host="app.velmora.io", path="/plain")["scheme"] == "http",
              "the plain HTTP request was not logged as such")


def outside_is_refused():
    result = subprocess.run(["curl", "-sS", "--max-time", str(scaled(NETWORK_LIMIT)), "http://app.velmora.io/"],
                            capture_output=True)
    check(result.returncode == 7, f"plain HTTP was not refused: curl exited with {result.returncode}")
    for address in ("203.0.113.1", "8.8.8.8"):
        with socket.socket() as s:
            s.settimeout(scaled(NETWORK_LIMIT))
            try:
                s.connect((address, 443))
                check(False, f"a connection to {address}:443 was accepted")
            except ConnectionRefusedError:
                pass
            except OSError as error:
                check(False, f"a connection to {address}:443 was not refused but: {error!r}")
    try:
        socket.getaddrinfo("unknown-host.example", 443)
        check(False, "a host that is not a service host resolved")
    except socket.gaierror:
        pass


def gio_networking():
    # What WebKitGTK relies on: GLib's network monitor, IPv4 look-ups through GIO,
    # and glib-networking's TLS trusting the system bundle.
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    monitor = Gio.NetworkMonitor.get_default()
    check(monitor.get_network_available(), "GLib sees no network")
    addresses = Gio.Resolver.get_default().lookup_by_name_with_flags(app_host(), Gio.ResolverNameLookupFlags.IPV4_ONLY)
    check([a.to_string() for a in addresses] == ["127.0.0.1"], f"GIO resolved {app_host()} to {addresses}")
    client = Gio.SocketClient.new()
    client.set_tls(True)
    try:
        connection = client.connect_to_host(f"{app_host()}:443", 443)
        connection.close()
    except GLib.Error as error:
        check(False, f"GIO's TLS could not reach {app_host()}: {error.message}")


def display(desktop):
    info = desktop.run("xdpyinfo").stdout
    check(re.search(r"dimensions:\s+1280x1024 pixels", info), "the screen is not 1280x1024")
    check("RANDR" in info, "the X server lacks RANDR")


def microphone(desktop):
    sources = desktop.pactl("list", "sources")
    blocks = [b for b in sources.split("\n\n") if "Description: Test Microphone" in b]
    check(len(blocks) == 1, f"expected one source 'Test Microphone':\n{sources}")
    if blocks:
        check(re.search(r"Monitor of Sink: n/a", blocks[0]), "'Test Microphone' is a monitor source")
        name = re.search(r"Name: (\S+)", blocks[0]).group(1)
        check(desktop.pactl("get-default-source").strip() == name, "'Test Microphone' is not the default source")
    one_second = 48000 * 2
    recorder = subprocess.Popen(["parecord", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                 "--latency-msec=20"], env=desktop.env, stdout=subprocess.PIPE)
    audio = b""
    while len(audio) < one_second:
        chunk = recorder.stdout.read(one_second - len(audio))
        if not chunk:
            break
        audio += chunk
    recorder.terminate()
    recorder.wait()
    recorder.stdout.close()
    check(len(audio) == one_second, f"recorded {len(audio)} bytes, not one second")
    raw = desktop.dir / "one-second.raw"
    raw.write_bytes(audio)
    stat = subprocess.run(["sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", str(raw),
                           "-n", "stat"], capture_output=True, text=True).stderr
    rms = float(re.search(r"RMS\s+amplitude:\s+([\d.]+)", stat).group(1))
    print(f"one second from the microphone: RMS amplitude {rms}", flush=True)
    check(rms > 0.01, f"the microphone is silent (RMS {rms})")


def url_handler(desktop):
    desktop.run(["gio", "open", "https://example.invalid/x?y=1"])
    desktop.run(["gio", "open", "mailto:someone@example.invalid"])
    check(desktop.wait_for_opened_url(r"^https://example\.invalid/x\?y=1$"), "the URL handler missed the URL")
    check(desktop.wait_for_opened_url("^mailto:"), "the URL handler missed the mailto URL")


def tray(desktop):
    probe = desktop.start_program("/usr/bin/python3", [str(Path(__file__).with_name("tray_probe.py"))],
                                  name="tray-probe")
    item = desktop.wait_for_tray_item()
    check(item["path"] == "/org/ayatana/NotificationItem/e2e_tray_probe" and item["service"].startswith(":"),
          f"the watcher recorded {item}")
    check(desktop.tray_property("Title") == "Tray probe", "the tray item's title is not readable")
    check(desktop.tray_property("XAyatanaLabel") == "probe label", "the tray item's label is not readable")
    labels = [entry.get("label") for entry in desktop.tray_menu()]
    check(labels == ["Say _hello", "Quit probe"], f"the tray menu reads {labels}")
    desktop.click_tray_menu("Say hello")
    wait_for("the menu entry to run", lambda: "hello" in probe.stdout_lines())
    desktop.click_tray_menu("Quit probe")
    check(probe.wait() == 0, "the probe did not quit from its menu")
    wait_for("the tray item to go with its program", lambda: desktop.tray_item() is None)


def programs_and_windows(desktop):
    echo = desktop.start_program("/bin/sh", ["-c", "echo out; echo 'err line' >&2; exec sleep infinity"], name="echo")
    match = echo.wait_for_stderr(r"err (\w+)")
    check(match.group(1) == "line", "wait_for_stderr gave the wrong match")
    wait_for("the program's standard output", lambda: echo.stdout_lines() == ["out"])
    check(echo.stop() == -15, "stop() did not end the program by SIGTERM")
    try:
        desktop.start_program("/bin/false").wait_for_stderr("never", timeout=10)
        check(False, "waiting on a program that exited did not fail")
    except HarnessError as error:
        check("exited with 1" in str(error), f"unexpected failure: {error}")

    message = desktop.start_program("/usr/bin/xmessage", ["-title", "e2e probe", "-geometry", "300x100+40+40",
                                                          "The harness is up"])
    window = desktop.wait_for_window(title="^e2e probe$", wm_class="Xmessage")
    check(window.mapped and window.width == 300, f"unexpected window: {window}")
    check("_NET_FRAME_EXTENTS" in desktop.xprop(window, "_NET_FRAME_EXTENTS"), "openbox did not frame the window")
    for shot in (desktop.screenshot("screen"), desktop.screenshot("probe window", window)):
        size = subprocess.run(["identify", "-format", "%wx%h", str(shot)], capture_output=True, text=True).stdout
        expected = "1280x1024" if "screen" in shot.name else "300x100"
        check(size == expected, f"{shot.name} is {size!r}, expected {expected}")
    message.stop()


def other_processes():
    mine = {1, os.getpid()}
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) not in mine:
            try:
                found.append((entry.name, (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode().strip()))
            except OSError:
                pass
    return found


def main():
    extra_host_and_plain_http()
    began = time.monotonic()
    with StandIn() as service:
        with Desktop() as desktop:
            desktop_dir = desktop.dir
            print(f"stand-in and desktop up in {time.monotonic() - began:.2f} s "
                  f"(desktop {desktop.start_seconds:.2f} s)", flush=True)
            for step in (lambda: https_with_curl(service), lambda: https_with_python(service), outside_is_refused,
                         gio_networking,
                         lambda: display(desktop), lambda: microphone(desktop), lambda: url_handler(desktop),
                         lambda: tray(desktop), lambda: programs_and_windows(desktop)):
                step()
            stopping = time.monotonic()
    print(f"stopped in {time.monotonic() - stopping:.2f} s (desktop {desktop.stop_seconds:.2f} s)", flush=True)

    check(not desktop_dir.exists(), f"the desktop left {desktop_dir}")
    # The way to paths the launcher kept (a checkout under /tmp) is no leftover.
    kept = {path.relative_to("/tmp").parts[0] for path in sandbox.kept_paths() if path.is_relative_to("/tmp")}
    left = sorted(p.name for p in Path("/tmp").iterdir() if p.name != "home" and p.name not in kept)
    check(not left, f"files left in /tmp: {left}")
    try:
        wait_for("every other process to end", lambda: not other_processes())
    except TimeoutError:
        check(False, f"processes left: {other_processes()}")
    with socket.socket() as s:
        check(s.connect_ex(("127.0.0.1", 443)) != 0, "the stand-in still listens")

    return checks.finish("the harness works")


if __name__ == "__main__":
    sys.exit(main())
