"""What the sandbox launcher set up, for the harness running inside it."""

from __future__ import annotations

import json
import os
import re
import shutil
import sys
import tempfile
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
SANDBOX_DIR = Path(os.environ.get("VELMORA_SANDBOX", "/run/velmora-sandbox"))
SKIP_STATUS = 77
TIME_SCALE_VARIABLE = "VELMORA_E2E_TIME_SCALE"


class NotInSandbox(RuntimeError):
    pass


def inside() -> bool:
    try:
        init = Path("/proc/1/cmdline").read_bytes().split(b"\0")
    except OSError:
        return False
    return b"--inside-namespace" in init and "VELMORA_SANDBOX" in os.environ


def require() -> None:
    """Refuses to go on outside the sandbox: the harness binds port 443 and edits /etc/hosts."""
    if not inside():
        raise NotInSandbox(f"run this inside the sandbox: {HERE / 'run-in-sandbox'} -- COMMAND")


def initial_hosts() -> list[str]:
    """The service hosts the sandbox was started with."""
    return os.environ.get("VELMORA_SANDBOX_HOSTS", "").split()


def hosts() -> list[str]:
    """The service hosts that resolve to the stand-in."""
    listed = initial_hosts()
    try:
        for line in Path("/etc/hosts").read_text(encoding="utf-8").splitlines():
            fields = line.split("#", 1)[0].split()
            if len(fields) >= 2 and fields[0] == "127.0.0.1":
                listed += [h for h in fields[1:] if h != "localhost"]
    except OSError:
        pass
    return list(dict.fromkeys(h.lower() for h in listed))


def add_hosts(names) -> None:
    """Makes more host names resolve to the stand-in (a new server certificate is
    needed for them: StandIn(hosts=...) makes one)."""
    names = list(names)
    if not names:
        return
    require()
    new = [n.lower() for n in names if n.lower() not in hosts()]
    if new:
        with open("/etc/hosts", "a", encoding="utf-8") as f:
            f.writelines(f"127.0.0.1\t{name}\n" for name in new)


def settings() -> dict:
    path = os.environ.get("VELMORA_E2E_SETTINGS") or HERE.parents[2] / "config" / "settings.json"
    return json.loads(Path(path).read_text(encoding="utf-8"))


def version() -> str:
    """The program's version, as project() in CMakeLists.txt sets it."""
    text = (HERE.parents[2] / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"\bproject\(\S+ VERSION (\S+)", text).group(1)


def app_origin() -> str:
    return settings()["app_origin"]


def app_host() -> str:
    return urllib.parse.urlsplit(app_origin()).hostname


def server_certificate() -> tuple[Path, Path]:
    return SANDBOX_DIR / "server.pem", SANDBOX_DIR / "server.key"


def ca_certificate() -> Path:
    return SANDBOX_DIR / "ca.pem"


def artifacts_dir() -> Path:
    """The folder kept after the run for a person to look at."""
    configured = os.environ.get("VELMORA_E2E_ARTIFACTS")
    if configured:
        path = Path(configured)
    else:
        path = HERE.parents[2] / "build" / "e2e-artifacts" / Path(sys.argv[0] or "manual").stem
    path.mkdir(parents=True, exist_ok=True)
    return path


def time_scale() -> float:
    """How much longer than nominal every deadline is (VELMORA_E2E_TIME_SCALE,
    default 1): slow builds such as sanitizer ones stretch them all at once."""
    text = os.environ.get(TIME_SCALE_VARIABLE, "").strip()
    try:
        value = float(text) if text else 1.0
    except ValueError:
        raise ValueError(f"{TIME_SCALE_VARIABLE} is not a number: {text!r}") from None
    if not value > 0:
        raise ValueError(f"{TIME_SCALE_VARIABLE} must be above 0: {text!r}")
    return value


def scaled(seconds: float) -> float:
    """A deadline of nominally `seconds`, stretched by the time scale."""
    return seconds * time_scale()


def kept_paths() -> list[Path]:
    """Paths under the sandbox's own /tmp, /var/tmp, /dev/shm and /run that the
    launcher bound back from outside (the checkout, the build tree, ...)."""
    return [Path(line) for line in os.environ.get("VELMORA_SANDBOX_KEPT", "").splitlines() if line]


def make_temp_dir(prefix: str) -> str:
    return tempfile.mkdtemp(prefix=f"velmora-{prefix}")


def remove_tree(path) -> None:
    shutil.rmtree(path, ignore_errors=True)
