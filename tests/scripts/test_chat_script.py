"""scripts/chat when the development homeserver goes away: scripts/run ended (the program was quit) while the
chat synced or sent, or it never ran. The chat says so in German and ends, without a traceback."""
import json
import selectors
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "tests" / "support"))

from child_process import stop_by_pid  # noqa: E402
from homeserver import testing  # noqa: E402

# Bounds for a hanging chat, not claims about its speed.
LINE_BOUND_S = 30
END_BOUND_S = 30
GONE = "Der Homeserver ist nicht mehr erreichbar — der Chat endet."
OWNER_PASSWORD = "demo-password"


class ChatProcess:
    """scripts/chat as a child process whose stdout is read line by line with a bound."""

    def __init__(self, config: Path, store: Path):
        self.process = subprocess.Popen(
            [str(REPOSITORY / "scripts" / "chat"), "--config", str(config), "--store", str(store)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.seen: list[str] = []

    def wait_for_line(self, start: str) -> str:
        deadline = time.monotonic() + LINE_BOUND_S
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not selector.select(remaining):
                    raise AssertionError(f"no line starting {start!r}; seen: {self.seen}")
                line = self.process.stdout.readline()
                if not line:
                    raise AssertionError(f"the chat ended before {start!r}; seen: {self.seen}, "
                                         f"stderr: {self.process.stderr.read()}")
                self.seen.append(line.rstrip("\n"))
                if line.startswith(start):
                    return line

    def type(self, text: str) -> None:
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def end(self) -> tuple[int, str]:
        """Its exit status and stderr once it has ended by itself; stdin stays open until then, so an end
        of input cannot be what ends it."""
        try:
            status = self.process.wait(END_BOUND_S)
        except subprocess.TimeoutExpired:
            stop_by_pid(self.process, 5)
            raise AssertionError(f"the chat did not end; seen: {self.seen}")
        return status, self.process.stderr.read()

    def stop(self) -> None:
        stop_by_pid(self.process, 5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


def write_config(path: Path, url: str, gateway_key: str) -> Path:
    path.write_text(json.dumps({"url": url, "gateway_key": gateway_key,
                                "owner": {"user_id": "@demo:localhost", "user": "demo", "password": OWNER_PASSWORD}}))
    return path


@pytest.fixture
def homeserver():
    """The demo owner and its AI account, which has invited the owner to their chat (as the bridge does)."""
    process, running = testing.start()
    try:
        running.create_user("demo", OWNER_PASSWORD)
        running.create_user("demo-ai")
        running.login("demo-ai").create_room(invite=["@demo:localhost"], is_direct=True)
        yield process, running
    finally:
        testing.stop(process)


def test_without_a_homeserver_the_chat_asks_whether_scripts_run_runs(tmp_path):
    process, running = testing.start()
    url, key = running.url, running.gateway_key
    testing.stop(process)  # its port is free now: nobody answers there

    chat = ChatProcess(write_config(tmp_path / "homeserver.json", url, key), tmp_path / "store")
    try:
        status, stderr = chat.end()
    finally:
        chat.stop()
    assert status != 0
    assert f"Der Homeserver unter {url} ist nicht erreichbar — läuft scripts/run?" in stderr
    assert "Traceback" not in stderr and "Error" not in stderr, stderr


@pytest.mark.parametrize("moment", ["while syncing", "while sending"])
def test_a_homeserver_that_goes_away_ends_the_chat_with_a_german_line(tmp_path, homeserver, moment):
    process, running = homeserver
    chat = ChatProcess(write_config(tmp_path / "homeserver.json", running.url, running.gateway_key),
                       tmp_path / "store")
    try:
        chat.wait_for_line("Chat mit @demo-ai:localhost")
        if moment == "while sending":
            # The message is held at the homeserver until it has gone: the chat is inside its send then.
            running.add_fault(method="PUT", path_regex="/send/m.room.message/", delay_ms=60_000)
            chat.type("Hallo?")
            deadline = time.monotonic() + LINE_BOUND_S
            while not any("/send/m.room.message/" in entry["path"] for entry in running.requests()):
                assert time.monotonic() < deadline, "the message never reached the homeserver"
                time.sleep(0.05)
        testing.stop(process)
        status, stderr = chat.end()
    finally:
        chat.stop()
    assert status != 0
    assert GONE in stderr
    assert "Traceback" not in stderr and "Task exception" not in stderr, stderr
