"""scripts/install-deps as a user runs it on a fresh machine: as root, with sudo, and with
neither. The system's commands are stand-ins on a PATH of their own, so nothing is installed
and the test needs neither root nor a missing package."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install-deps"

STAND_INS = {
    # Every package is missing.
    "dpkg-query": "exit 1",
    "id": 'case "$1" in -u) echo "$FAKE_UID" ;; -un) echo someone ;; *) exit 1 ;; esac',
    "apt-get": 'echo "apt-get $1" >> "$FAKE_LOG"',
    "sudo": 'echo sudo >> "$FAKE_LOG"; exec "$@"',
}


@pytest.mark.parametrize("uid, with_sudo, status, calls", [
    ("0", False, 0, ["apt-get update", "apt-get install"]),
    ("1000", True, 0, ["sudo", "apt-get update", "sudo", "apt-get install"]),
    # Neither root nor sudo: nothing begun, and the user told how to go on.
    ("1000", False, 1, []),
])
def test_installs_only_with_root_or_sudo(tmp_path, uid, with_sudo, status, calls):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "env", "grep", "cat"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    for name, body in STAND_INS.items():
        if name == "sudo" and not with_sudo:
            continue
        (bin_dir / name).write_text(f"#!{shutil.which('bash')}\n{body}\n")
        (bin_dir / name).chmod(0o755)
    log = tmp_path / "calls"
    log.touch()

    result = subprocess.run([str(SCRIPT)], capture_output=True, text=True, timeout=60,
                            env={"PATH": str(bin_dir), "FAKE_UID": uid, "FAKE_LOG": str(log)})
    assert result.returncode == status, result.stderr
    assert log.read_text().split("\n")[:-1] == calls
    if status:
        assert "sudo is not installed" in result.stderr
        assert f"run this script as root:  su -c '{SCRIPT}'" in result.stderr
        assert "su -c 'apt-get install sudo && usermod -aG sudo someone'" in result.stderr
        assert "these packages are missing: make g++ cmake" in result.stderr
