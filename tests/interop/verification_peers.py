"""The owner's verifying clients as child processes driven line by line: matrix-js-sdk with its Rust crypto
(js_sdk_verification_peer.mjs, in-room) and matrix-nio (nio_verification_peer.py, to-device); and the emoji
table both sides number their emoji by."""
import json
import os
import subprocess
import sys
from pathlib import Path

from peers import OutputLines, end_process

HERE = Path(__file__).resolve().parent
EMOJI_TABLE = HERE.parent.parent / "matrix" / "crypto" / "verification" / "sas-emoji.json"
NODE = "/usr/bin/node"


def emoji_numbers(symbols: list[str]) -> list[str]:
    """The table's numbers of the emoji the bridge printed (variation selectors aside)."""
    plain = lambda symbol: symbol.replace("\ufe0f", "")  # noqa: E731
    table = {plain(entry["emoji"]): str(entry["number"]) for entry in json.loads(EMOJI_TABLE.read_text("utf-8"))}
    return [table[plain(symbol)] for symbol in symbols]


class ScriptedPeer:
    """A peer that prints one word per event on stdout and takes one command per line."""

    def __init__(self, *argv: str, env: dict | None = None):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, encoding="utf-8", env=env)
        self.stdout = OutputLines(self.process.stdout)
        self.stderr = OutputLines(self.process.stderr)
        self._read = 0

    def command(self, text: str) -> None:
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def wait_for(self, word: str) -> list[str]:
        """The words after `word` on the next line that starts with it; a FAILED line fails at once."""
        try:
            index, line = self.stdout.wait(lambda text: text.split(" ")[0] in (word, "FAILED"),
                                           f"the peer to say {word}", self._read)
        except AssertionError as error:
            raise AssertionError(f"{error} (stderr tail: {self.stderr.snapshot()[-20:]})") from None
        self._read = index + 1
        assert not line.startswith("FAILED"), f"{line} (stderr tail: {self.stderr.snapshot()[-20:]})"
        return line.split(" ")[1:]

    def stop(self) -> None:
        end_process(self.process)
        self.stdout.join()
        self.stderr.join()


def js_sdk_owner(server, username: str, password: str) -> ScriptedPeer:
    return ScriptedPeer(NODE, str(HERE / "js_sdk_verification_peer.mjs"), server.url, server.gateway_key, username,
                        password)


def nio_owner(server, username: str, password: str, store_dir: Path) -> ScriptedPeer:
    """nio vouching for the owner's master key in its MAC, as a client with cross-signing does."""
    # It imports its helpers from here and the homeserver package's nio client from tests/support.
    path = os.pathsep.join([str(HERE), str(HERE.parent / "support"), os.environ.get("PYTHONPATH", "")])
    return ScriptedPeer(sys.executable, str(HERE / "nio_verification_peer.py"), server.url, server.gateway_key,
                        username, password, str(store_dir), "master", env=dict(os.environ, PYTHONPATH=path))
