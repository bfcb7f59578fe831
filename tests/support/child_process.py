"""Ending a child process of a test: by its PID only, never by name."""
import os
import signal
import subprocess


def stop_by_pid(process: subprocess.Popen, timeout_s: float) -> int:
    """SIGTERM to the child's PID, SIGKILL if it has not ended within `timeout_s`; gives its exit status."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout_s)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode
