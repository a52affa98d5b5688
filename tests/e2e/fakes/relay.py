"""A fake relay node: a TLS control port that speaks relay frames (a 4-byte big-endian length
that counts itself, then one JSON object), scripted by the test, and plain TCP tunnel ports.

    node = FakeNode(*ca.issue("node")).start()
    cloud.set_reply("getproxy", proxys_reply([node.entry()]))
    login = node.wait_frame("login")          # the program's frames, decoded
    node.send({"action": "msgrcvd"})          # to the current control connection
    port, accepted = node.tunnel_port()       # a tunnel port: the program connects here
    node.send({"action": "createtunnel", "content": f"x:{port}"})
    sock = accepted.get(timeout=10)           # our side of the tunnel
"""
import json
import queue
import socket
import ssl
import struct
import threading
import time


def frame(obj) -> bytes:
    payload = obj if isinstance(obj, bytes) else json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack(">I", len(payload) + 4) + payload


# A login reply of nothing at all: the node takes the login frame and stays silent.
NO_REPLY = b""


def proxys_reply(entries):
    return {"data": {"proxys": entries}, "errCode": "0", "errMessage": "sucess"}


class FakeNode:
    """Control connections are served one after another; the newest is `current`."""

    def __init__(self, certfile, keyfile, host="127.0.0.1", login_reply=None, accept_delay=0.0):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(str(certfile), str(keyfile))
        self.host = host
        # What a login gets: a dict (sent as one frame), raw bytes (NO_REPLY: nothing), a list
        # of byte pieces sent apart; None for the default "logon".
        self.login_reply = {"action": "logon"} if login_reply is None else login_reply
        self.accept_delay = accept_delay  # seconds before the TLS handshake: the probe time
        self.frames = []       # (connection number, decoded object)
        self.connections = 0   # control connections that sent at least one frame
        self.handshakes = 0    # TLS handshakes, probes included
        self.current = None
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._listener = socket.create_server((host, 0))
        self._listener.settimeout(0.2)
        self._tunnel_listeners = []

    @property
    def port(self):
        return self._listener.getsockname()[1]

    def entry(self, hostname=None):
        return {"hostname": hostname or self.host, "port": str(self.port)}

    def start(self):
        threading.Thread(target=self._accept_loop, daemon=True).start()
        return self

    def stop(self):
        self._stop.set()
        self._listener.close()
        for lst in self._tunnel_listeners:
            lst.close()
        with self._cond:
            if self.current is not None:
                try:
                    self.current.close()
                except OSError:
                    pass

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                raw, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        if self.accept_delay:
            time.sleep(self.accept_delay)
        try:
            tls = self.context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        with self._cond:
            self.handshakes += 1
        buf = b""
        number = None
        try:
            while not self._stop.is_set():
                data = tls.recv(65536)
                if not data:
                    break
                buf += data
                while len(buf) >= 4 and len(buf) >= struct.unpack(">I", buf[:4])[0]:
                    n = struct.unpack(">I", buf[:4])[0]
                    obj = json.loads(buf[4:n])
                    buf = buf[n:]
                    with self._cond:
                        if number is None:
                            self.connections += 1
                            number = self.connections
                            self.current = tls
                        self.frames.append((number, obj))
                        self._cond.notify_all()
                    if obj.get("type") == "login":
                        self._answer_login(tls)
        except (OSError, ValueError):
            pass
        finally:
            with self._cond:
                self._cond.notify_all()
            try:
                tls.close()
            except OSError:
                pass

    def _answer_login(self, tls):
        reply = self.login_reply
        if reply is None:
            return
        if isinstance(reply, dict):
            tls.sendall(frame(reply))
        elif isinstance(reply, bytes):
            tls.sendall(reply)
        else:
            for piece in reply:
                tls.sendall(piece)
                time.sleep(0.3)

    def send(self, obj_or_bytes):
        data = obj_or_bytes if isinstance(obj_or_bytes, bytes) else frame(obj_or_bytes)
        with self._cond:
            tls = self.current
        tls.sendall(data)

    def close_current(self):
        with self._cond:
            tls, self.current = self.current, None
        if tls is not None:
            try:
                tls.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            tls.close()

    def frames_of(self, type_, connection=None):
        with self._cond:
            return [o for n, o in self.frames
                    if o.get("type") == type_ and (connection is None or n == connection)]

    def wait_frame(self, type_, count=1, timeout=30.0, connection=None):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [o for n, o in self.frames
                       if o.get("type") == type_ and (connection is None or n == connection)]
                if len(got) >= count:
                    return got[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no frame #{count} of type {type_!r} within {timeout} s")
                self._cond.wait(left)

    def wait_connections(self, count, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.connections < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fewer than {count} control connections")
                self._cond.wait(left)

    def tunnel_port(self):
        """A plain TCP port of the node; each connection the program makes to it arrives in
        the queue."""
        lst = socket.create_server((self.host, 0))
        self._tunnel_listeners.append(lst)
        accepted = queue.Queue()

        def loop():
            while not self._stop.is_set():
                try:
                    conn, _ = lst.accept()
                except OSError:
                    return
                accepted.put(conn)

        threading.Thread(target=loop, daemon=True).start()
        return lst.getsockname()[1], accepted
