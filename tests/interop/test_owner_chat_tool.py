"""scripts/chat, the owner's terminal chat, against the headless bridge: it joins the bridge's invitation,
sends what is typed encrypted (a pasted text as one message), shows that the AI is writing and prints the
decrypted answer or that it cannot decrypt it, ends on /quit and at the end of input, and is the same
device when started again."""
import json
import stat
import subprocess
from pathlib import Path

import pytest

from owner import PASSWORD
from peers import STOP_TIMEOUT_S, OutputLines, end_process, provision

CHAT = Path(__file__).resolve().parents[2] / "scripts" / "chat"
TYPING = "KI schreibt …"
UNDECRYPTABLE = "KI: [verschlüsselte Nachricht, auf diesem Gerät nicht entschlüsselbar]"


class ChatProcess:
    """scripts/chat as a child process, ready once it has a chat with the AI account."""

    def __init__(self, config: Path, store: Path):
        self.process = subprocess.Popen([str(CHAT), "--config", str(config), "--store", str(store)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, encoding="utf-8")
        self.output, self.errors = OutputLines(self.process.stdout), OutputLines(self.process.stderr)
        self.output.wait(lambda line: line.startswith("Chat mit "), "the chat with the AI account")

    def type(self, *lines: str) -> None:
        """Hands the lines over in one write, as a terminal does with a paste."""
        self.process.stdin.write("".join(line + "\n" for line in lines))
        self.process.stdin.flush()

    def wait_for(self, expected: str) -> None:
        self.output.wait(lambda line: line == expected, expected)

    def ended(self) -> int:
        status = self.process.wait(STOP_TIMEOUT_S)
        self.output.join()
        return status

    def stop(self) -> None:
        end_process(self.process)


@pytest.fixture
def chat_setup(server, launch, owner_name, tmp_path):
    """A running bridge for a new owner, and the chat's config file and store directory for that owner."""
    owner_id = f"@{owner_name}:localhost"
    ai = provision(server, server.login(owner_name, PASSWORD).token)
    assert launch(ai, owner_id).wait_running() == "Ende-zu-Ende verschlüsselt"
    config = tmp_path / "homeserver.json"
    config.write_text(json.dumps({"url": server.url, "gateway_key": server.gateway_key,
                                  "owner": {"user_id": owner_id, "password": PASSWORD}}))
    chats: list[ChatProcess] = []

    def start() -> ChatProcess:
        chats.append(ChatProcess(config, tmp_path / "chat-store"))
        return chats[-1]

    yield {"ai": ai, "owner": owner_id, "start": start, "store": tmp_path / "chat-store"}
    for chat in chats:
        chat.stop()


def run_chat(start, lines: list[str], expected: str) -> list[str]:
    """Types the lines, waits for the expected output line, then ends the input; gives everything it printed."""
    chat = start()
    chat.type(*lines)
    chat.wait_for(expected)
    chat.process.stdin.close()  # end of input ends the chat
    assert chat.ended() == 0, chat.errors.snapshot()
    return chat.output.snapshot()


def test_terminal_chat_talks_to_the_bridge_and_keeps_its_device(chat_setup):
    start, ai = chat_setup["start"], chat_setup["ai"]
    first = run_chat(start, ["", "Hallo vom Terminal"], "KI: Echo: Hallo vom Terminal")
    second = run_chat(start, ["Noch einmal"], "KI: Echo: Noch einmal")

    signed_in = [line for line in first + second if line.startswith("Angemeldet als ")]
    assert len(signed_in) == 2 and signed_in[0] == signed_in[1]  # same device on the second start
    assert stat.S_IMODE((chat_setup["store"] / "session.json").stat().st_mode) == 0o600
    assert f"Chat mit {ai['user_id']}" in next(line for line in first if line.startswith("Chat mit "))
    # Only news is printed: the second start does not repeat the first answer.
    assert [line for line in first if line.startswith("KI: ")] == ["KI: Echo: Hallo vom Terminal"]
    assert [line for line in second if line.startswith("KI: ")] == ["KI: Echo: Noch einmal"]


def test_a_pasted_text_is_one_message_while_the_ai_is_shown_writing(chat_setup, ollama):
    pasted = ["# Einkauf", "", "- Brot", "- Käse", "Danke!"]
    ollama.released.clear()  # the answer waits, as a backend at work does
    chat = chat_setup["start"]()
    chat.type(*pasted)
    chat.wait_for(TYPING)
    ollama.released.set()
    chat.wait_for("KI: Echo: # Einkauf")
    chat.wait_for("Danke!")
    assert ollama.prompts == ["\n".join(pasted)]

    # Lines ending in a backslash go on in the next line, however slowly typed.
    chat.type("Erste Zeile\\")
    chat.type("zweite Zeile")
    chat.wait_for("zweite Zeile")
    assert ollama.prompts[1:] == ["Erste Zeile\nzweite Zeile"]

    chat.type("/quit")
    assert chat.ended() == 0, chat.errors.snapshot()
    assert chat.errors.snapshot() == []


def test_an_answer_without_its_room_key_is_shown_as_undecryptable(chat_setup, server):
    # The room key of the bridge's first answer never reaches the owner's devices.
    server.control("POST", "/to_device/hold", {"user_id": chat_setup["owner"], "hold": True})
    try:
        output = run_chat(chat_setup["start"], ["Hallo"], UNDECRYPTABLE)
    finally:
        server.control("POST", "/to_device/hold", {"user_id": chat_setup["owner"], "hold": False, "discard": True})
    assert not any(line.startswith("KI: Echo") for line in output)
