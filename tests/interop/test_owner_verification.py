"""The owner verifies the AI account by emoji against the headless bridge: with matrix-js-sdk's Rust crypto
in the encrypted chat, asked by either side, and with matrix-nio over to-device messages. A match leaves
each side trusting the other as verified; a mismatch changes nothing; nothing of it reaches the backend."""
import pytest

from encrypted_chat import ENCRYPTED
from owner import PASSWORD
from peers import provision, wait_for
from verification_peers import emoji_numbers, js_sdk_owner, nio_owner


@pytest.fixture
def peers():
    """Every peer started in a test, stopped by its PID at the end."""
    started = []
    yield started
    for peer in started:
        peer.stop()


def provision_for(server, username: str) -> tuple[dict, str]:
    """The owner's AI account and the owner's user ID, asked for with a session that is logged out again:
    the verifying peer stays the owner's only device."""
    person = server.login(username, PASSWORD)
    ai = provision(server, person.token)
    assert server.request("POST", "/_matrix/client/v3/logout", {}, token=person.token).status == 200
    return ai, person.user_id


def whoami(server, account: dict) -> dict:
    reply = server.request("GET", "/_matrix/client/v3/account/whoami", token=account["access_token"])
    assert reply.status == 200, reply.raw
    return reply.json


def owner_chat(server, ai: dict) -> str:
    """The direct chat the bridge made with the owner."""
    def joined():
        reply = server.request("GET", "/_matrix/client/v3/joined_rooms", token=ai["access_token"])
        return reply.status == 200 and reply.json["joined_rooms"]
    return wait_for(joined, "the bridge's chat with the owner")[0]


def bridge_line(bridge, prefix: str, start: int = 0) -> tuple[int, list[str]]:
    index, line = bridge.stdout.wait(lambda text: text.startswith(prefix), prefix, start)
    return index, line[len(prefix):].split(" ")


def bridge_trust(bridge) -> str:
    before = len(bridge.stdout.snapshot())
    bridge.command("verify-status")
    return bridge_line(bridge, "VERIFY owner ", before)[1][0]


class JsSdkChat:
    """The owner on matrix-js-sdk, the bridge, and their encrypted chat, which both have joined and in which
    each knows the other's devices."""

    def __init__(self, server, launch, peers, username: str):
        self.js = js_sdk_owner(server, username, PASSWORD)
        peers.append(self.js)
        self.js.wait_for("READY")
        self.ai, owner = provision_for(server, username)
        self.bridge = launch(self.ai, owner)
        assert self.bridge.wait_running() == ENCRYPTED
        self.room = owner_chat(server, self.ai)
        self.js.command(f"join {self.room}")
        ai_device = whoami(server, self.ai)["device_id"]

        def js_knows_ai_device():
            self.js.command(f"devices {self.ai['user_id']}")
            return ai_device in self.js.wait_for("DEVICES")
        wait_for(js_knows_ai_device, "the js-sdk to know the AI device")

    def js_status(self) -> str:
        self.js.command(f"status {self.ai['user_id']}")
        return self.js.wait_for("STATUS")[0]

    def owner_asks(self) -> None:
        self.js.command(f"request {self.ai['user_id']} {self.room}")

    def same_emoji_on_both(self) -> None:
        _, shown = bridge_line(self.bridge, "VERIFY emoji ")
        assert len(shown) == 7
        assert emoji_numbers(shown) == self.js.wait_for("SAS")[3:]


@pytest.mark.parametrize("asker", ["owner", "bridge"])
def test_js_sdk_owner_and_bridge_verify_each_other_by_emoji(server, ollama, launch, peers, owner_name, asker):
    chat = JsSdkChat(server, launch, peers, owner_name)
    assert chat.js_status() == "unverified"
    assert bridge_trust(chat.bridge) == "first-use"

    if asker == "owner":
        chat.owner_asks()
    else:
        chat.bridge.command("verify-request")
        chat.js.wait_for("REQUEST")
        chat.js.command("accept")
    bridge_line(chat.bridge, "VERIFY waiting")
    chat.same_emoji_on_both()
    chat.bridge.command("verify-confirm")
    chat.js.command("confirm")
    chat.js.wait_for("DONE")
    bridge_line(chat.bridge, "VERIFY done")

    assert bridge_trust(chat.bridge) == "verified"
    wait_for(lambda: chat.js_status() == "verified", "the js-sdk to trust the AI account as verified")
    assert ollama.prompts == []


# What the bridge's status says while a verified owner's identity is not the verified one.
VERIFIED_IDENTITY_CHANGED = ("Die Sicherheitsidentität deines Kontos hat sich geändert — die Brücke antwortet nicht "
                             "mehr. Du hattest die Brücke mit deinem Konto verifiziert: Warst du das selbst (neue "
                             "Sicherheitsschlüssel), verifiziere sie hier neu; sonst melde dich ab und ändere dein "
                             "Passwort.")


def verify_by_emoji(chat: JsSdkChat, start: int = 0) -> None:
    """The owner asks in the chat and both confirm the same emoji."""
    chat.owner_asks()
    _, shown = bridge_line(chat.bridge, "VERIFY emoji ", start)
    assert emoji_numbers(shown) == chat.js.wait_for("SAS")[3:]
    chat.bridge.command("verify-confirm")
    chat.js.command("confirm")
    chat.js.wait_for("DONE")
    bridge_line(chat.bridge, "VERIFY done", start)


def test_a_verified_owners_new_identity_takes_a_new_verification_not_a_click(
        server, ollama, launch, peers, owner_name):
    chat = JsSdkChat(server, launch, peers, owner_name)
    verify_by_emoji(chat)
    chat.js.command("new-identity")
    chat.js.wait_for("NEW-IDENTITY")
    changed, _ = bridge_line(chat.bridge, f"STATUS error {VERIFIED_IDENTITY_CHANGED}")

    before = len(chat.bridge.stdout.snapshot())
    chat.bridge.command("trust-identity")
    assert bridge_line(chat.bridge, "TRUST ", before)[1] == ["refused"]

    verify_by_emoji(chat, changed)
    bridge_line(chat.bridge, "STATUS running Ende-zu-Ende verschlüsselt", changed)
    assert bridge_trust(chat.bridge) == "verified"
    wait_for(lambda: chat.js_status() == "verified", "the js-sdk to trust the AI account as verified again")


def test_a_mismatch_cancels_on_both_sides_and_changes_nothing(server, ollama, launch, peers, owner_name):
    chat = JsSdkChat(server, launch, peers, owner_name)
    chat.owner_asks()
    chat.same_emoji_on_both()
    chat.bridge.command("verify-mismatch")

    assert bridge_line(chat.bridge, "VERIFY cancelled ")[1] == ["m.mismatched_sas"]
    assert chat.js.wait_for("CANCELLED") == ["m.mismatched_sas"]
    assert bridge_trust(chat.bridge) == "first-use"
    assert chat.js_status() == "unverified"
    assert "VERIFY done" not in chat.bridge.stdout.snapshot()
    assert ollama.prompts == []


def test_nio_owner_verifies_over_to_device_messages(server, ollama, launch, peers, owner_name, tmp_path):
    nio = nio_owner(server, owner_name, PASSWORD, tmp_path / "nio")
    peers.append(nio)
    nio.wait_for("READY")
    ai, owner = provision_for(server, owner_name)
    bridge = launch(ai, owner)
    assert bridge.wait_running() == ENCRYPTED

    nio.command(f"start {ai['user_id']} {whoami(server, ai)['device_id']}")
    nio.wait_for("STARTED")
    _, shown = bridge_line(bridge, "VERIFY emoji ")
    assert emoji_numbers(shown) == nio.wait_for("SAS")[3:]
    bridge.command("verify-confirm")
    nio.command("confirm")
    nio.wait_for("VERIFIED")
    bridge_line(bridge, "VERIFY done")

    assert bridge_trust(bridge) == "verified"
    assert ollama.prompts == []


def test_a_request_needs_a_running_chat_and_says_why_not(server, ollama, launch, peers, owner_name):
    """Without encryption there is nothing to verify: the request is refused in German, nothing is sent."""
    ai, owner = provision_for(server, owner_name)
    bridge = launch(ai, owner, "--no-encryption")
    bridge.wait_running()
    bridge.command("verify-request")
    _, words = bridge_line(bridge, "VERIFY error ")
    assert " ".join(words) == "Die Brücke läuft nicht mit Verschlüsselung — starte sie zuerst."
    assert bridge_trust(bridge) == "none"


def test_stopping_the_bridge_ends_the_verification_it_shows(server, ollama, launch, peers, owner_name):
    chat = JsSdkChat(server, launch, peers, owner_name)
    chat.owner_asks()
    chat.same_emoji_on_both()
    chat.bridge.command("stop")
    assert bridge_line(chat.bridge, "VERIFY cancelled ")[1] == ["zelvo.stopped"]
    assert chat.bridge.process.wait(timeout=30) == 0
    assert "VERIFY done" not in chat.bridge.stdout.snapshot()
