"""Bundles, packages, signatures and manifests for the end-to-end update tests."""

from __future__ import annotations

import base64
import hashlib
import io
import json
import os
import subprocess
import tarfile
import tempfile
import time
from pathlib import Path
from urllib.parse import urlparse

from e2e import scaled, settings

ENDPOINT = urlparse(settings()["update_endpoint"])
RELEASE_HOST = ENDPOINT.hostname
MANIFEST_PATH = ENDPOINT.path
BUNDLE_TARBALL = Path(os.environ["VELMORA_TEST_BUNDLE"])
SIGNING_KEY = Path(os.environ["VELMORA_TEST_SIGNING_KEY"])
PROGRAM = "bin/velmora-desktop"
AVAILABLE = "[updater] {} available; downloading"
INSTALLED = "[updater] update installed; applies on next launch"
SKIPPED = "[updater] check skipped: "


def install_bundle(folder: Path) -> Path:
    """The bundle made by the build, unpacked as a user would, at folder/velmora."""
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(["tar", "xzf", str(BUNDLE_TARBALL), "-C", str(folder)], check=True)
    unpacked = folder / BUNDLE_TARBALL.name.removesuffix(".tar.gz")
    bundle = folder / "velmora"
    unpacked.rename(bundle)
    return bundle


def tree(root: Path) -> dict[str, str]:
    """Every entry under root: its kind and content digest or link target."""
    entries = {}
    for path in sorted(root.rglob("*")):
        relative = str(path.relative_to(root))
        if path.is_symlink():
            entries[relative] = "link:" + os.readlink(path)
        elif path.is_dir():
            entries[relative] = "dir"
        else:
            mode = "x" if os.access(path, os.X_OK) else "-"
            entries[relative] = mode + hashlib.sha256(path.read_bytes()).hexdigest()
    return entries


class Zeros(io.RawIOBase):
    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        buffer[:] = bytes(len(buffer))
        return len(buffer)


def make_package(bundle: Path, version: str, out: Path, extra: list[tarfile.TarInfo] = (),
                 zeros: int = 0) -> Path:
    """A release of `version`: the bundle's files plus a file naming the version,
    in one folder, any extra entries after them, and a file of `zeros` zero bytes."""
    top = f"velmora-desktop-{version}-linux-x86_64"
    with tarfile.open(out, "w:gz", compresslevel=1 if zeros else 9) as tar:
        tar.add(bundle, arcname=top)
        data = version.encode()
        info = tarfile.TarInfo(f"{top}/share/velmora-desktop/release")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
        for entry in extra:
            tar.addfile(entry, io.BytesIO(b"escaped") if entry.isfile() else None)
        if zeros:
            info = tarfile.TarInfo(f"{top}/share/zeros")
            info.size = zeros
            tar.addfile(info, io.BufferedReader(Zeros(), 1 << 20))
    return out


def unsafe_entry(name: str, link_to: str | None = None) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    if link_to is None:
        info.size = len(b"escaped")
    else:
        info.type = tarfile.SYMTYPE
        info.linkname = link_to
    return info


def unpacked_tree(package: Path, work: Path) -> dict[str, str]:
    """What installing the package should leave in the bundle."""
    target = Path(tempfile.mkdtemp(prefix="expected-", dir=work))
    subprocess.run(["tar", "xzf", str(package), "-C", str(target)], check=True)
    (top,) = list(target.iterdir())
    return tree(top)


def sign(package: Path, key: Path = SIGNING_KEY) -> str:
    """The base64 of the package's Minisign signature file, as a manifest holds it."""
    signature = package.with_name(package.name + ".minisig")
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(package), "-x", str(signature),
                    "-t", f"{package.name} for the update tests"],
                   check=True, stdout=subprocess.DEVNULL, timeout=scaled(60))
    return base64.b64encode(signature.read_bytes()).decode()


def other_key(work: Path) -> Path:
    secret = work / "other.sec"
    subprocess.run(["minisign", "-G", "-W", "-p", str(work / "other.pub"), "-s", str(secret)],
                   check=True, stdout=subprocess.DEVNULL, timeout=scaled(60))
    return secret


def manifest(version: str, url: str, signature: str, platform: str = "linux-x86_64") -> dict:
    return {"version": version, "notes": "test release", "pub_date": "2026-12-16T12:00:00Z",
            "platforms": {platform: {"url": url, "signature": signature}}}


def package_url(name: str) -> str:
    return f"https://{RELEASE_HOST}/packages/{name}"


def updater_lines(program) -> list[str]:
    return [line for line in program.stderr_lines() if line.startswith("[updater]")]


def started_after(moment: float):
    return lambda record: record["time"] >= moment


def now() -> float:
    return time.time()


def dump(value) -> str:
    return json.dumps(value, indent=1, sort_keys=True)
