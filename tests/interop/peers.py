"""The headless bridge as a child process driven over stdin/stdout, and the helpers of interoperability
tests around it (the echo Ollama backend lives in tests/support/echo_ollama.py)."""
import os
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable

from child_process import stop_by_pid

DRIVER = os.environ.get("ZELVO_HEADLESS_BRIDGE")
WAIT_S = 30.0
STOP_TIMEOUT_S = 15.0


def wait_for(condition: Callable, what: str, timeout: float = WAIT_S):
    """Polls until the condition gives something true, and gives it; bounded."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def provision(server, owner_token: str) -> dict:
    """The owner's AI account on the test homeserver: user_id and access_token."""
    reply = server.request("POST", "/_zelvo/ai/provision", token=owner_token)
    assert reply.status == 200, reply.raw
    return reply.json


class OutputLines:
    """Collects the lines of one of the child's output pipes on a thread of its own, so the pipe never fills."""

    def __init__(self, pipe):
        self._lines: list[str] = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe) -> None:
        for line in pipe:
            with self._lock:
                self._lines.append(line.rstrip("\n"))
        pipe.close()

    def snapshot(self) -> list[str]:
        with self._lock:
            return list(self._lines)

    def wait(self, predicate: Callable[[str], bool], what: str, start: int = 0) -> tuple[int, str]:
        """The first line from index `start` on that satisfies the predicate, with its index."""
        def found():
            for index, line in enumerate(self.snapshot()[start:], start):
                if predicate(line):
                    return index, line
            return None
        return wait_for(found, what)

    def join(self) -> None:
        self._thread.join(STOP_TIMEOUT_S)


class HeadlessBridge:
    """One run of the headless bridge driver. Its store key lives in `secure_store` (a file), so a second
    run on the same store directory finds its session and crypto state again."""

    def __init__(self, *, homeserver_url: str, gateway_key: str, ai_user: str, ai_token: str, owner: str,
                 store_dir: Path, secure_store: Path, ollama_url: str, extra: tuple[str, ...] = ()):
        environment = dict(os.environ, ZELVO_AI_TOKEN=ai_token)
        self.process = subprocess.Popen(
            [DRIVER, "--homeserver", homeserver_url, "--gateway-key", gateway_key, "--ai-user", ai_user,
             "--owner", owner, "--store-dir", str(store_dir), "--secure-store", str(secure_store),
             "--backend", "ollama", "--ollama-url", ollama_url, *extra],
            env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, encoding="utf-8")
        self.stdout = OutputLines(self.process.stdout)
        self.stderr = OutputLines(self.process.stderr)

    def wait_running(self) -> str:
        """The detail of the first "running" status; fails on an "error" status."""
        _, line = self.stdout.wait(lambda text: text.startswith(("STATUS running", "STATUS error")),
                                   "the bridge to report running")
        assert line.startswith("STATUS running "), f"{line} (stderr: {self.stderr.snapshot()})"
        return line[len("STATUS running "):]

    def command(self, text: str) -> None:
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def stop(self) -> int:
        status = end_process(self.process)
        self.stdout.join()
        self.stderr.join()
        return status


def end_process(process: subprocess.Popen) -> int:
    """SIGTERM to the child's PID (SIGKILL if it does not end in time); gives its exit status."""
    stop_by_pid(process, STOP_TIMEOUT_S)
    if process.stdin and not process.stdin.closed:
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
    return process.returncode
