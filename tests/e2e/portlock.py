"""The lock of port 4430 on this machine: black-box tests and benchmarks that start the program
hold it while they run, so that they take turns."""
import contextlib
import fcntl
import os

LOCK_PATH = os.path.join(os.environ.get("TMPDIR", "/tmp"), "orvanelkt-e2e.lock")


@contextlib.contextmanager
def port_lock():
    """Waits for the lock and holds it for the time of the block."""
    with open(LOCK_PATH, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
