"""Black-box harness: runs the real executable the way a user does and talks to it like a phone.

Each instance runs from a copy of the executable in a fresh folder, with its own data folder,
so that logs, the identity file and the database of one test never meet another's.
"""
import datetime
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from fakes.certs import TestCA
from fakes.cloud import FakeCloud
from portlock import port_lock

PORT = 4430
APP_ID = "com.halcyrion.orvanelkt"


# Under CI every test runs: what a test needs and does not find fails it there instead of
# skipping it, so a machine without a tool cannot pass unseen.
UNDER_CI = os.environ.get("CI") in ("true", "1")


def need(ok, what):
    """Goes on when ok; otherwise skips the test, or under CI fails it, saying what is missing."""
    if ok:
        return
    if UNDER_CI:
        pytest.fail(f"{what}: under CI every test runs (scripts/install-deps installs the tools)")
    pytest.skip(what)


def small_tmpfs(tmp_path, name, size):
    """A tmpfs of `size` (as mount takes it, "4m") at tmp_path/name for the length of a test:
    a disk or temporary folder that fills. Use it as a fixture body: `yield from`."""
    mount = tmp_path / name
    mount.mkdir()
    need(subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount)],
                        capture_output=True).returncode == 0, "no tmpfs can be mounted here")
    yield mount
    subprocess.run(["umount", "-l", str(mount)], capture_output=True)


# The tools that tests run, with the package that holds each (all in scripts/install-deps).
TOOL_PACKAGES = {"Xvfb": "xvfb", "xwd": "x11-apps", "xwininfo": "x11-utils", "zbarimg": "zbar-tools",
                 "fc-list": "fontconfig", "ip": "iproute2", "ss": "iproute2"}


def missing_tools(*tools):
    return [t for t in tools if shutil.which(t) is None]


def need_tools(*tools):
    missing = missing_tools(*tools)
    need(not missing, ", ".join(f"{t} ({TOOL_PACKAGES[t]})" for t in missing) + " not installed")


def have_tools(*tools):
    """For a test that checks less without the tools: whether they are there. Under CI they
    must be."""
    if UNDER_CI:
        need_tools(*tools)
    return not missing_tools(*tools)


def pytest_addoption(parser):
    parser.addoption("--exe", action="store", required=True, help="path of the built executable")


def port_open(port=PORT, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


def wait_until(predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Instance:
    """One copy of the program in its own folder."""

    def __init__(self, exe_source, root, env_extra=None):
        self.root = Path(root)
        self.bindir = self.root / "bin"
        self.bindir.mkdir(parents=True, exist_ok=True)
        self.exe = self.bindir / "orvanelkt"
        if not self.exe.exists():
            # A hard link where the file system allows it: the program finds its folder by
            # the path it was started from, and a copy of the executable per instance would
            # take gigabytes over a run of the suite.
            try:
                os.link(exe_source, self.exe)
            except OSError:
                shutil.copy2(exe_source, self.exe)
        self.data_home = self.root / "xdg"
        self.env = dict(os.environ)
        self.env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_RUNTIME_DIR": str(self.root / "run"),
        })
        (self.root / "run").mkdir(mode=0o700, exist_ok=True)
        if env_extra:
            self.env.update(env_extra)
        self.proc = None
        self.stdout_path = self.root / "stdout.txt"
        self.stderr_path = self.root / "stderr.txt"

    @property
    def db_path(self):
        return self.data_home / APP_ID / "my_data" / "orvanelkt.db"

    @property
    def log_dir(self):
        return self.bindir / "logs"

    def log_file(self):
        day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        return self.log_dir / f"orvanelkt_{day}.log"

    def log_text(self):
        texts = [p.read_text(errors="replace") for p in sorted(self.log_dir.glob("orvanelkt_*.log"))]
        return "".join(texts)

    def start(self, command=None, cwd=None, wait=True):
        self.proc = subprocess.Popen(
            command or [str(self.exe)],
            cwd=cwd or self.root,
            env=self.env,
            stdout=open(self.stdout_path, "ab"),
            stderr=open(self.stderr_path, "ab"),
        )
        if wait:
            assert wait_until(lambda: self.proc.poll() is not None or
                              ("Database loaded successfully" in self.log_text() and port_open())), \
                "the program did not come up"
            assert self.proc.poll() is None, f"the program ended early: {self.stderr_path.read_text()}"
        return self

    def run_to_end(self, command=None, cwd=None, timeout=20):
        self.start(command, cwd, wait=False)
        return self.proc.wait(timeout=timeout)

    def stop(self, timeout=20):
        """Ends the program the way a service manager does; gives its exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def db(self):
        return sqlite3.connect(self.db_path, timeout=10)


# The cloud service's and relay nodes' test root, and a fake cloud service signed by it.
@pytest.fixture
def pki(tmp_path):
    return TestCA(tmp_path / "pki")


@pytest.fixture
def cloud(pki):
    with FakeCloud(*pki.issue("cloud")) as fake:
        yield fake


@pytest.fixture
def exe(request):
    return Path(request.config.getoption("--exe")).resolve()


@pytest.fixture
def make_instance(exe, tmp_path):
    """Factory of program instances; every one still running is stopped at the end."""
    made = []

    def make(name="box", env_extra=None):
        inst = Instance(exe, tmp_path / name, env_extra)
        made.append(inst)
        return inst

    # Every instance needs port 4430, so test runs of this machine take turns.
    with port_lock():
        try:
            if not wait_until(lambda: not port_open(), timeout=30):
                pytest.fail("port 4430 is taken before the test starts")
            yield make
        finally:
            for inst in made:
                if inst.proc is not None and inst.proc.poll() is None:
                    inst.proc.kill()
                    inst.proc.wait()
            wait_until(lambda: not port_open(), timeout=10)


@pytest.fixture
def box(make_instance):
    """A running instance on a fresh data folder."""
    inst = make_instance().start()
    yield inst
    inst.stop()
