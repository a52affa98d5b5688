"""Start-up and process lifetime, seen from outside."""
import os
import socket
import sqlite3

import pytest

from conftest import need, port_open, wait_until

TABLES = ["accountbox", "config", "devices", "filebox", "flowtj", "logger", "nascmd",
          "notebook", "sharedown", "userdata"]


def table_names(db_path):
    con = sqlite3.connect(db_path)
    try:
        rows = con.execute("SELECT name FROM sqlite_master WHERE type='table' "
                           "AND name NOT LIKE 'sqlite_%' ORDER BY name").fetchall()
        return [r[0] for r in rows]
    finally:
        con.close()


def test_normal_start_logs_version_and_database_path_then_creates_tables(box):
    lines = [line[20:] for line in box.log_text().splitlines()]
    version = lines.index("version: 1.0.28, buildnumber: 137")
    assert lines[version + 1] == str(box.db_path)
    assert lines[version + 2] == "Database loaded successfully"
    assert box.log_file().exists()
    assert table_names(box.db_path) == TABLES
    with box.db() as con:
        rows = con.execute("SELECT value FROM config WHERE name='savepath'").fetchall()
    assert rows == [(str(box.bindir),)]


def test_second_start_while_first_runs_ends_with_status_0(box, make_instance):
    before = box.log_text()
    second = make_instance("second")
    # Same executable folder, so both write the same day's log file.
    second.bindir = box.bindir
    second.exe = box.exe
    second.data_home = box.root / "other-xdg"
    second.env["XDG_DATA_HOME"] = str(second.data_home)
    assert second.run_to_end(command=[str(box.exe)]) == 0
    after = box.log_text()
    assert after.startswith(before)
    assert after[len(before):].endswith("Application is already running or port is in use.\n")
    assert not second.db_path.exists(), "the second instance must not open a database"
    assert box.proc.poll() is None, "the first instance goes on"
    assert port_open()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("family, host", [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")],
                         ids=["ipv4", "ipv6"])
def test_another_program_on_the_port_prevents_the_start(make_instance, family, host):
    if family == socket.AF_INET6:
        need(ipv6_loopback(), "no IPv6 loopback (::1)")
    listener = socket.socket(family)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 4430))
    listener.listen()
    try:
        inst = make_instance("blocked")
        assert inst.run_to_end() == 0
        assert "Application is already running or port is in use." in inst.log_text()
        assert not inst.db_path.exists()
    finally:
        listener.close()


def test_start_through_relative_path_writes_beside_the_executable(make_instance):
    inst = make_instance()
    inst.start(command=["./bin/orvanelkt"], cwd=inst.root)
    try:
        assert inst.log_file().exists()
        with inst.db() as con:
            (value,) = con.execute("SELECT value FROM config WHERE name='savepath'").fetchone()
        assert value == str(inst.bindir)
        assert os.path.isabs(value)
    finally:
        assert inst.stop() == 0


def test_sigterm_ends_with_status_0_and_a_clean_database(box):
    assert box.stop() == 0
    con = sqlite3.connect(box.db_path)
    try:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert len(table_names(box.db_path)) == 10
    finally:
        con.close()
    # The port is free again, so a new start passes the single-instance test.
    assert wait_until(lambda: not port_open(), timeout=10)
    box.start()
    assert box.stop() == 0
