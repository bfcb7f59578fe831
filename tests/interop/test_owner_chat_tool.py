"""scripts/chat, the owner's terminal chat, against the headless bridge: it joins the bridge's invitation,
sends typed lines encrypted, prints the decrypted answer, and is the same device when started again."""
import json
import stat
import subprocess
from pathlib import Path

from owner import PASSWORD
from peers import STOP_TIMEOUT_S, OutputLines, end_process, provision

CHAT = Path(__file__).resolve().parents[2] / "scripts" / "chat"


def run_chat(config: Path, store: Path, lines: list[str], expected: str) -> list[str]:
    """Starts the chat, waits until it has a chat with the AI account, types the lines, waits for the
    expected output line, then ends the input; gives everything it printed."""
    chat = subprocess.Popen([str(CHAT), "--config", str(config), "--store", str(store)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
    output, errors = OutputLines(chat.stdout), OutputLines(chat.stderr)
    try:
        output.wait(lambda line: line.startswith("Chat mit "), "the chat with the AI account")
        for line in lines:
            chat.stdin.write(line + "\n")
        chat.stdin.flush()
        output.wait(lambda line: line == expected, expected)
        chat.stdin.close()  # end of input ends the chat
        assert chat.wait(STOP_TIMEOUT_S) == 0, errors.snapshot()
    finally:
        end_process(chat)
    output.join()
    return output.snapshot()


def test_terminal_chat_talks_to_the_bridge_and_keeps_its_device(server, launch, owner_name, tmp_path):
    owner_id = f"@{owner_name}:localhost"
    ai = provision(server, server.login(owner_name, PASSWORD).token)
    assert launch(ai, owner_id).wait_running() == "Ende-zu-Ende verschlüsselt"
    config = tmp_path / "homeserver.json"
    config.write_text(json.dumps({"url": server.url, "gateway_key": server.gateway_key,
                                  "owner": {"user_id": owner_id, "password": PASSWORD}}))
    store = tmp_path / "chat-store"

    first = run_chat(config, store, ["", "Hallo vom Terminal"], "KI: Echo: Hallo vom Terminal")
    second = run_chat(config, store, ["Noch einmal"], "KI: Echo: Noch einmal")

    signed_in = [line for line in first + second if line.startswith("Angemeldet als ")]
    assert len(signed_in) == 2 and signed_in[0] == signed_in[1]  # same device on the second start
    assert stat.S_IMODE((store / "session.json").stat().st_mode) == 0o600
    assert f"Chat mit {ai['user_id']}" in next(line for line in first if line.startswith("Chat mit "))
    # Only news is printed: the second start does not repeat the first answer.
    assert [line for line in first if line.startswith("KI: ")] == ["KI: Echo: Hallo vom Terminal"]
    assert [line for line in second if line.startswith("KI: ")] == ["KI: Echo: Noch einmal"]
