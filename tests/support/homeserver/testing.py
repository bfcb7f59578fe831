"""Running the homeserver from tests: start it as a child process, read its start-up line, talk to it
over plain HTTP, and stop it by its PID. `server` is a pytest fixture with one server per test module."""
import http.client
import itertools
import json
import os
import selectors
import subprocess
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator
from urllib.parse import urlencode, urlsplit

import pytest

from child_process import stop_by_pid

SUPPORT_DIR = Path(__file__).resolve().parent.parent  # holds the package, so `-m homeserver` finds it
CLIENT_PREFIX = "/_matrix/client/v3"
START_TIMEOUT_S = 15.0
STOP_TIMEOUT_S = 10.0
REQUEST_TIMEOUT_S = 30.0


@dataclass
class Reply:
    status: int
    headers: list[tuple[str, str]]
    raw: bytes

    @property
    def json(self):
        return json.loads(self.raw)


class RunningHomeserver:
    def __init__(self, info: dict):
        self.info = info
        self.url: str = info["url"]
        self.gateway_key: str = info["gateway_key"]
        self.server_name: str = info["server_name"]
        self._address = urlsplit(self.url)
        self._names = itertools.count(1)

    def request(self, method: str, path: str, body=None, *, token: str | None = None,
                headers: dict[str, str] | None = None, gateway: bool = True) -> Reply:
        """One request on a fresh connection. A dict or list body is sent as JSON, bytes or text as they are."""
        all_headers = {"X-ZELVO-Auth": self.gateway_key} if gateway else {}
        if token is not None:
            all_headers["Authorization"] = f"Bearer {token}"
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            all_headers["Content-Type"] = "application/json"
        all_headers.update(headers or {})
        connection = http.client.HTTPConnection(self._address.hostname, self._address.port, timeout=REQUEST_TIMEOUT_S)
        try:
            connection.request(method, path, body=body, headers=all_headers)
            response = connection.getresponse()
            return Reply(response.status, response.getheaders(), response.read())
        finally:
            connection.close()

    def control(self, method: str, path: str, body=None):
        reply = self.request(method, "/_test" + path, body, gateway=False)
        if reply.status != 200:
            raise AssertionError(f"control {method} {path} answered {reply.status}: {reply.raw!r}")
        return reply.json

    def create_user(self, username: str, password: str = "secret", totp_secret: str | bool | None = None) -> dict:
        body = {"username": username, "password": password}
        if totp_secret is not None:
            body["totp_secret"] = totp_secret
        return self.control("POST", "/users", body)

    def login(self, username: str, password: str = "secret", **extra) -> "MatrixUser":
        body = {"type": "m.login.password", "identifier": {"type": "m.id.user", "user": username},
                "password": password, **extra}
        reply = self.request("POST", CLIENT_PREFIX + "/login", body)
        if reply.status != 200:
            raise AssertionError(f"login of {username} answered {reply.status}: {reply.raw!r}")
        answer = reply.json
        return MatrixUser(self, answer["user_id"], answer["access_token"], answer["device_id"])

    def new_user(self, prefix: str = "user") -> "MatrixUser":
        """A fresh, logged-in account; names never repeat within one server."""
        username = f"{prefix}{next(self._names)}"
        self.create_user(username)
        return self.login(username)

    def requests(self) -> list[dict]:
        return self.control("GET", "/requests")["requests"]

    def add_fault(self, **spec) -> int:
        return self.control("POST", "/faults", spec)["fault_id"]


@dataclass
class MatrixUser:
    hs: RunningHomeserver
    user_id: str
    token: str
    device_id: str

    def call(self, method: str, path: str, body=None) -> Reply:
        return self.hs.request(method, CLIENT_PREFIX + path, body, token=self.token)

    def ok(self, method: str, path: str, body=None):
        reply = self.call(method, path, body)
        if reply.status != 200:
            raise AssertionError(f"{method} {path} answered {reply.status}: {reply.raw!r}")
        return reply.json

    def sync(self, since: str | None = None, timeout_ms: int = 0, **params: str) -> dict:
        query = {name: value for name, value in {"since": since, "timeout": timeout_ms, **params}.items()
                 if value is not None}
        return self.ok("GET", f"/sync?{urlencode(query)}")

    def create_room(self, **body) -> str:
        return self.ok("POST", "/createRoom", body)["room_id"]

    def send_text(self, room_id: str, text: str, txn_id: str | None = None) -> str:
        txn_id = txn_id or f"t{time.monotonic_ns()}"
        return self.ok("PUT", f"/rooms/{room_id}/send/m.room.message/{txn_id}",
                       {"msgtype": "m.text", "body": text})["event_id"]


def start(*args: str, test_mode: bool = True) -> tuple[subprocess.Popen, RunningHomeserver]:
    """Starts `python3 -m homeserver --port 0 [--test-mode] ARGS` and waits for its start-up line."""
    mode = ["--test-mode"] if test_mode else []
    process = subprocess.Popen([sys.executable, "-m", "homeserver", "--port", "0", *mode, *args],
                               cwd=SUPPORT_DIR, stdout=subprocess.PIPE)
    try:
        return process, RunningHomeserver(json.loads(_first_line(process)))
    except BaseException:
        stop(process)
        raise


def stop(process: subprocess.Popen) -> int:
    """SIGTERM to the server's PID, SIGKILL if it has not ended in time; gives its exit status."""
    stop_by_pid(process, STOP_TIMEOUT_S)
    process.stdout.close()
    return process.returncode


@contextmanager
def running_homeserver(*args: str) -> Iterator[RunningHomeserver]:
    process, running = start(*args)
    try:
        yield running
    finally:
        stop(process)


@pytest.fixture(scope="module")
def server() -> Iterator[RunningHomeserver]:
    with running_homeserver() as running:
        yield running


def _first_line(process: subprocess.Popen) -> str:
    deadline = time.monotonic() + START_TIMEOUT_S
    received = b""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while b"\n" not in received:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not selector.select(remaining):
                raise RuntimeError("the homeserver printed no start-up line in time")
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError(f"the homeserver ended before it listened (status {process.wait()})")
            received += chunk
    return received.split(b"\n", 1)[0].decode()
