"""The owner verifies the AI account by emoji in the real program's window. Their matrix-js-sdk device
(with its Rust crypto, the engine of the common web client) asks in the encrypted chat; the window comes
up with the seven emoji the js-sdk shows, under their German names; „Stimmen überein“ there and on the
owner's side verifies both: the js-sdk then trusts the AI account as cross-signing verified, and the
dashboard says the owner is verified."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from child_process import stop_by_pid
from desktop import wait_for
from peers import OutputLines
from program import BRIDGE_S, User

OWNER = "desktopverifier"
PASSWORD = "verifier-pw"
ROOT = Path(__file__).resolve().parents[2]
PEER = ROOT / "tests/interop/js_sdk_verification_peer.mjs"
JS_PEERS = Path(os.environ.get("ZELVO_JS_PEERS", "/opt/zelvo-js-peers"))
GERMAN_NAMES = {entry["number"]: entry["translated_descriptions"]["de"]
                for entry in json.loads((ROOT / "matrix/crypto/verification/sas-emoji.json").read_text())}
PEER_S = 120.0


class JsOwner:
    """The owner's js-sdk device, driven line by line (its commands and answers: the peer script)."""

    def __init__(self, server, log: Path):
        with open(log, "wb") as errors:
            self.process = subprocess.Popen(
                ["/usr/bin/node", str(PEER), server.url, server.gateway_key, OWNER, PASSWORD],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True, encoding="utf-8")
        self._output = OutputLines(self.process.stdout)
        self._read = 0
        self.device = self.wait("READY")[0]

    def command(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def wait(self, word: str, timeout: float = PEER_S) -> list[str]:
        """The words after `word` on the next line that starts with it; a FAILED line fails the test."""
        def found():
            assert self.process.poll() is None or self._output.snapshot()[self._read:], "the js-sdk peer ended"
            for index, line in enumerate(self._output.snapshot()[self._read:], self._read):
                words = line.split()
                assert words[:1] != ["FAILED"], line
                if words[:1] == [word]:
                    self._read = index + 1
                    return words[1:] or [""]
            return None
        return wait_for(found, f"{word} from the js-sdk peer", timeout)

    def close(self) -> None:
        if self.process.poll() is None:
            try:
                self.command("quit")
            except BrokenPipeError:
                pass
        stop_by_pid(self.process, 15.0)
        self._output.join()


@pytest.fixture(scope="module", autouse=True)
def owner_user_id(server) -> str:
    return server.create_user(OWNER, PASSWORD)["user_id"]


@pytest.fixture
def js_owner(server, artifacts):
    if not (JS_PEERS / "node_modules/matrix-js-sdk").is_dir():
        pytest.skip(f"matrix-js-sdk is not installed in {JS_PEERS} (scripts/install-deps installs it)")
    owner = JsOwner(server, artifacts / "js-sdk-owner.log")
    yield owner
    owner.close()


def test_the_owner_verifies_the_ai_account_by_emoji_in_the_window(server, ollama, desktop, program, js_owner,
                                                                   owner_user_id):
    user = User(desktop, program)
    user.sign_in_and_start(OWNER, PASSWORD, ollama.url)

    # The owner joins the chat the AI account invited them to, and their device learns the AI's.
    def invitation():
        rooms = server.control("GET", f"/users/{owner_user_id}")["rooms"]
        return next((room for room, membership in rooms.items() if membership == "invite"), None)
    room = wait_for(invitation, "the AI account's invitation", BRIDGE_S)
    members = server.control("GET", f"/rooms/{room}")["members"]
    ai_user = next(member for member in members if member != owner_user_id)
    js_owner.command(f"join {room}")

    def ai_device_known():
        js_owner.command(f"devices {ai_user}")
        return js_owner.wait("DEVICES") != [""]
    wait_for(ai_device_known, "the AI account's device on the owner's side", BRIDGE_S)
    user.wait("label", lambda text: text.startswith("Dein Konto ist nicht verifiziert."), BRIDGE_S)

    # The owner asks; the window shows the emoji their device shows, with the German names.
    js_owner.command(f"request {ai_user} {room}")
    shown = js_owner.wait("SAS")
    numbers = [int(number) for number in shown[3:]]
    assert len(numbers) == 7, shown
    names = [GERMAN_NAMES[number] for number in numbers]
    user.wait("label", names[0], BRIDGE_S)
    labels = user.ui.names("label")
    first = labels.index(names[0])
    assert [label for label in labels[first:] if label in names][:7] == names, labels

    user.click("push button", "Stimmen überein")
    js_owner.command("confirm")
    js_owner.wait("DONE")
    user.wait("label", lambda text: text.startswith("✅ Dein Konto ist jetzt verifiziert"), BRIDGE_S)
    user.wait("label", "Dein Konto ist verifiziert.", BRIDGE_S)

    def owner_trusts_the_ai():
        js_owner.command(f"status {ai_user}")
        return js_owner.wait("STATUS") == ["verified"]
    wait_for(owner_trusts_the_ai, "the js-sdk to trust the AI account as verified", BRIDGE_S)

    user.click("push button", "Schließen")
    user.quit()
