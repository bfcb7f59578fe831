"""The runs of one bridge on one store directory, each ended by SIGKILL to its own PID, with what the
homeserver shows of the AI account's devices after every kill and start."""
import os
import signal
from collections import Counter

from encrypted_chat import ENCRYPTED
from peers import HeadlessBridge

STDERR_TAIL = 20


class BridgeRuns:
    def __init__(self, server, launch, ai: dict, owner_id: str, store_dir):
        self._server, self._launch, self._ai, self._owner_id = server, launch, ai, owner_id
        self._store_dir = store_dir
        self.current: HeadlessBridge | None = None
        self.kills: Counter = Counter()  # by the moment they came at
        self.kills_before_running = 0  # the run had not reported running yet
        self.crashes: list[str] = []  # runs that ended before their kill
        self.device_ids: list[set[str]] = []  # the AI account's devices, seen after every kill and start
        self.identity_keys: list[dict] = []  # the keys of its device(s) once uploaded, likewise

    @property
    def total_kills(self) -> int:
        return sum(self.kills.values())

    def start(self) -> HeadlessBridge:
        self.current = self._launch(self._ai, self._owner_id, store_dir=self._store_dir)
        return self.current

    def wait_running(self) -> None:
        assert self.current.wait_running() == ENCRYPTED
        self.look_at_devices()

    def kill(self, moment: str) -> None:
        run, self.current = self.current, None
        if run.process.poll() is not None:
            self.crashes.append(f"ended by itself with {run.process.returncode} before a kill at {moment}; "
                                f"stderr: {run.stderr.snapshot()[-STDERR_TAIL:]}")
        else:
            os.kill(run.process.pid, signal.SIGKILL)
        if not any(line.startswith("STATUS running") for line in run.stdout.snapshot()):
            self.kills_before_running += 1
        run.stop()
        self.kills[moment] += 1
        self.look_at_devices()

    def check_still_running(self) -> None:
        """The last run must not have ended by itself either."""
        if self.current.process.poll() is not None:
            self.crashes.append(f"last run ended by itself with {self.current.process.returncode}; "
                                f"stderr: {self.current.stderr.snapshot()[-STDERR_TAIL:]}")

    def look_at_devices(self) -> None:
        devices = self._server.control("GET", f"/users/{self._ai['user_id']}")["devices"]
        self.device_ids.append(set(devices))
        keys = {device_id: device["device_keys"]["keys"] for device_id, device in devices.items()
                if device["device_keys"]}
        if keys:
            self.identity_keys.append(keys)

    def device_faults(self) -> list[str]:
        """A second device, or device keys that changed once uploaded: the bridge lost its identity."""
        faults = [f"devices {ids} after {self.device_ids[0]}" for ids in self.device_ids if ids != self.device_ids[0]]
        faults += [f"device keys {keys} after {self.identity_keys[0]}" for keys in self.identity_keys
                   if keys != self.identity_keys[0]]
        return faults
