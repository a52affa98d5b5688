"""The desktop window seen from outside: the pairing QR code and what the window shows."""
import contextlib
import hashlib
import os
import re
import struct
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from conftest import need, need_tools, wait_until
from phone import machine_id, rc4

WINDOW_W, WINDOW_H = 550, 650
RED = (255, 0, 0)
TOTAL_GREY = (211, 211, 211)
BAR_WIDTH = WINDOW_W - 40


def device_sn():
    key = hashlib.md5(os.environ.get("ORVANELKT_PASSPHRASE", "kqm.4v").encode()).hexdigest()
    return hashlib.md5(rc4(key.encode(), machine_id().encode())).hexdigest()


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def qr_file(inst):
    return inst.bindir / "snqr.png"


def qr_written(inst):
    """True once the image is there to its last chunk."""
    path = qr_file(inst)
    return path.exists() and path.read_bytes().endswith(b"IEND\xaeB`\x82")


def test_qr_code_beside_the_executable_holds_the_sn(box):
    assert wait_until(lambda: qr_written(box))
    assert png_size(qr_file(box)) == (200, 200)
    need_tools("zbarimg")
    out = subprocess.run(["zbarimg", "-q", "--raw", str(qr_file(box))],
                         capture_output=True, text=True, check=True).stdout
    assert out.strip() == device_sn()


def test_existing_qr_file_is_left_alone_and_a_deleted_one_comes_back(make_instance):
    inst = make_instance()
    qr_file(inst).write_bytes(b"kept as it is")
    inst.start()
    inst.stop()
    assert qr_file(inst).read_bytes() == b"kept as it is"

    qr_file(inst).unlink()
    inst.start()
    assert wait_until(lambda: qr_written(inst))
    inst.stop()
    assert png_size(qr_file(inst)) == (200, 200)


# --- screenshots under a virtual X server -------------------------------------------------

def read_xwd(data):
    """Width, height and RGB rows of an xwd image of a true-colour window."""
    h = struct.unpack(">25I", data[:100])
    header_size, width, height = h[0], h[4], h[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = h[7], h[11], h[12], h[19]
    step = bits_per_pixel // 8
    pixels = data[header_size + ncolors * 12:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line: y * bytes_per_line + width * step]
        row = bytearray()
        for x in range(width):
            p = line[x * step: x * step + step]
            row += bytes((p[2], p[1], p[0])) if byte_order == 0 else p[-3:]
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + r for r in rows)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" +
                           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                           chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pixel(rows, x, y):
    return tuple(rows[y][3 * x: 3 * x + 3])


def widest_run(rows, colour):
    """The most pixels of that colour side by side in any row."""
    widest = 0
    for y, row in enumerate(rows):
        run = 0
        for x in range(len(row) // 3):
            run = run + 1 if pixel(rows, x, y) == colour else 0
            widest = max(widest, run)
    return widest


DISPLAY_TOOLS = ("Xvfb", "xwd", "xwininfo")


@contextlib.contextmanager
def virtual_display():
    """A virtual X server of its own for the time of the block: its display name."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x800x24",
                               "-nolisten", "tcp"], pass_fds=(write_fd,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as chosen:
        number = chosen.readline().strip()
    try:
        assert number, "Xvfb did not start"
        yield f":{number}"
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.fixture
def display():
    need_tools(*DISPLAY_TOOLS)
    with virtual_display() as name:
        yield name


def find_window(disp, title):
    """Id and size of the top-level window with that title, or None."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], env={**os.environ, "DISPLAY": disp},
                         capture_output=True, text=True, errors="replace").stdout
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+', line)
        if m and m.group(2) == title:
            return m.group(1), int(m.group(3)), int(m.group(4))
    return None


def capture(disp, window_id):
    # A window that is not mapped yet (a slow start, as under the sanitizers) cannot be read:
    # try again for a while.
    for attempt in range(40):
        done = subprocess.run(["xwd", "-silent", "-id", window_id],
                              env={**os.environ, "DISPLAY": disp}, capture_output=True)
        if done.returncode == 0:
            return read_xwd(done.stdout)
        time.sleep(0.25)
    done.check_returncode()


def has_cjk_font():
    return bool(subprocess.run(["fc-list", ":lang=zh"], capture_output=True, text=True).stdout.strip())


@pytest.mark.parametrize("language,title", [("en_US", "Orvanelkt"), ("zh_CN", "Velmaro存储")])
def test_window_in_the_system_language(make_instance, display, exe, language, title):
    if language.startswith("zh"):
        need_tools("fc-list")
        need(has_cjk_font(), "no font with Chinese glyphs (fonts-wqy-microhei) is installed")
    inst = make_instance(env_extra={"QT_QPA_PLATFORM": "xcb", "DISPLAY": display,
                                    "LANGUAGE": language, "LC_ALL": "", "LANG": "C.UTF-8"})
    inst.start()
    assert wait_until(lambda: find_window(display, title) is not None), \
        f"no window titled {title!r}: the language was not taken from the system"
    window_id, width, height = find_window(display, title)
    assert (width, height) == (WINDOW_W, WINDOW_H)

    # The status text is red until the relay session is up (it never is here).
    def red_status_drawn():
        _, _, rows = capture(display, window_id)
        return any(pixel(rows, x, y) == RED for y in range(0, 60) for x in range(WINDOW_W))
    assert wait_until(red_status_drawn, timeout=20, step=0.2)

    w, h, rows = capture(display, window_id)
    assert (w, h) == (WINDOW_W, WINDOW_H)
    write_png(exe.parent / f"window-{language[:2]}.png", w, h, rows)
    # Red only in the status line, not elsewhere in the window.
    assert not any(pixel(rows, x, y) == RED for y in range(80, h, 2) for x in range(0, w, 2))
    # The storage chart's grey bar at its whole width beside the button, less its two rounded
    # ends, which are blended.
    assert widest_run(rows, TOTAL_GREY) == BAR_WIDTH - 2
    inst.stop()
