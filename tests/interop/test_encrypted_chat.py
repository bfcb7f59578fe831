"""The bridge in an end-to-end-encrypted direct chat with its owner, who uses matrix-nio: both sides
decrypt each other, across a restart (also one that cut an answer off), on two owner devices, after a
chat reset; a bridge without encryption neither takes nor sends anything in the encrypted chat; the
bridge's store file holds no secret in the clear."""
import base64
import json
import os
import signal
import time
from urllib.parse import unquote

from nio import MegolmEvent

from encrypted_chat import (ENCRYPTED, PLAINTEXT_DROPPED, STORE_FILE, chat_with_joined_bridge, encrypted_bridge,
                            owner_device, owners_token, requests_of, room_events, run, stderr_line)
from peers import provision, wait_for

# How long a message the bridge dropped is given to show up anyway at the backend or in the room.
SETTLE_S = 2.0
INTERRUPTED_NOTICE = ("⚠️ Die Brücke wurde unterbrochen — deine Nachricht wurde nicht beantwortet. "
                      "Bitte sende sie noch einmal.")

LONG_MARKDOWN = "\n".join(
    ["# Bericht über die Brücke", "", "Einleitung mit **fettem** und *kursivem* Text.", "",
     "## Schritte", ""]
    + [f"- Schritt {n}: prüfe Ventil {n} auf Dichtheit" for n in range(1, 41)]
    + ["", "```python", *[f"def schritt_{n}():\n    return {n} * 2" for n in range(1, 31)], "```", "",
       "| Bauteil | Zustand | Anmerkung |", "|---|---|---|"]
    + [f"| Teil {n} | gut | keine Auffälligkeiten bei Messung {n} |" for n in range(1, 41)])


def direct_chats(server, user: str) -> dict:
    return server.control("GET", f"/users/{user}")["account_data"].get("m.direct", {})


def encryption_of(server, room: str) -> str | None:
    states = [e for e in room_events(server, room) if e["type"] == "m.room.encryption"]
    return states[-1]["content"]["algorithm"] if states else None


def device_keys(server, asking_token: str, user: str) -> dict:
    """The user's devices and their keys as keys/query gives them to another user."""
    reply = server.request("POST", "/_matrix/client/v3/keys/query", {"device_keys": {user: []}}, token=asking_token)
    assert reply.status == 200, reply.raw
    return reply.json["device_keys"].get(user, {})


def test_owner_created_chat_answers_decrypt_with_markdown(server, ollama, launch, owner_name, tmp_path):
    ollama.answers["Bitte ausführlich"] = LONG_MARKDOWN
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, _ = encrypted_bridge(server, launch, owner)
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            await owner.send(room, "Hallo Brücke 🔐")
            await owner.receive(ai["user_id"], room, 1)
            await owner.send(room, "Bitte ausführlich")
            seen.update(ai=ai, room=room, answers=await owner.receive(ai["user_id"], room, 2))

    run(scenario())
    short, long = seen["answers"]
    assert short.body == "Echo: Hallo Brücke 🔐"
    assert len(LONG_MARKDOWN) > 4000
    assert long.body == LONG_MARKDOWN
    assert long.format == "org.matrix.custom.html"
    for element in ("<h1>", "<h2>", "<li>", "<strong>", "<pre><code", "<table>", "<td>"):
        assert element in long.formatted_body, element
    assert ollama.prompts == ["Hallo Brücke 🔐", "Bitte ausführlich"]
    # The homeserver only ever saw ciphertext from the bridge.
    from_ai = [e for e in room_events(server, seen["room"])
               if e["sender"] == seen["ai"]["user_id"] and "state_key" not in e]
    assert {e["type"] for e in from_ai} == {"m.room.encrypted"}
    assert "Echo:" not in json.dumps(from_ai, ensure_ascii=False)


CUT_NOTE = "\n\n[... gekürzt — Output war zu lang für eine Matrix-Nachricht]"


def test_answers_too_large_for_one_encrypted_event_arrive_cut(server, ollama, launch, owner_name, tmp_path):
    """Megolm adds a third and the HTML copy up to as much again: the homeserver (which refuses events
    above 65 536 bytes, as Synapse does) must still take every answer, shortened as far as needed."""
    table = "\n".join(f"| Zeile {n} | **fett** | `code` |" for n in range(2000))
    answers = {"Tabelle": table, "Euro": "€" * 40000}
    ollama.answers.update(answers)
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            for count, prompt in enumerate(answers, 1):
                await owner.send(room, prompt)
                received = await owner.receive(ai["user_id"], room, count)
            seen.update(bridge=bridge, answers=received)

    run(scenario())
    for (prompt, answer), received in zip(answers.items(), seen["answers"]):
        assert received.body.endswith(CUT_NOTE), prompt
        assert answer.startswith(received.body[:-len(CUT_NOTE)]), prompt
    assert not [line for line in seen["bridge"].stderr.snapshot() if "ZELVO-SEND fehlgeschlagen" in line]


def test_bridge_creates_the_encrypted_chat_when_none_exists(server, ollama, launch, owner_name, tmp_path):
    outcome = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, _ = encrypted_bridge(server, launch, owner)
            await owner.sync_until(lambda: owner.client.invited_rooms)
            room = next(iter(owner.client.invited_rooms))
            outcome.update(ai=ai, room=room, members=server.control("GET", f"/rooms/{room}")["members"])
            assert await owner.join_invitation() == room
            await owner.send(room, "Wer hat diesen Chat angelegt?")
            outcome["answers"] = await owner.receive(ai["user_id"], room, 1)

    run(scenario())
    ai, room = outcome["ai"], outcome["room"]
    assert encryption_of(server, room) == "m.megolm.v1.aes-sha2"
    assert outcome["members"][ai["user_id"]] == "join"
    assert outcome["members"][f"@{owner_name}:localhost"] == "invite"
    # The bridge records the chat in m.direct after creating it; the invitation can be seen first.
    wait_for(lambda: room in direct_chats(server, ai["user_id"]).get(f"@{owner_name}:localhost", []),
             "the chat in the AI account's m.direct")
    assert ollama.prompts == ["Wer hat diesen Chat angelegt?"]  # the bridge decrypted the owner
    assert [m.body for m in outcome["answers"]] == ["Echo: Wer hat diesen Chat angelegt?"]  # and the owner it


def test_both_devices_of_the_owner_decrypt_the_answer(server, ollama, launch, owner_name, tmp_path):
    bodies = {}

    async def scenario():
        async with (owner_device(server, owner_name, tmp_path / "laptop") as laptop,
                    owner_device(server, owner_name, tmp_path / "phone") as phone):
            ai, _ = encrypted_bridge(server, launch, laptop)
            room = await chat_with_joined_bridge(laptop, ai["user_id"])
            await phone.sync_until(lambda: room in phone.client.rooms)
            await laptop.send(room, "Für beide Geräte")
            for device in (laptop, phone):
                bodies[device.client.device_id] = [m.body for m in await device.receive(ai["user_id"], room, 1)]

    run(scenario())
    assert len(bodies) == 2
    assert list(bodies.values()) == [["Echo: Für beide Geräte"]] * 2


def test_restart_keeps_the_device_and_every_message_decrypts(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            seen["ai"] = ai
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            await owner.send(room, "Vor dem Neustart")
            (before,) = await owner.receive(ai["user_id"], room, 1)
            seen["devices before"] = device_keys(server, owner.token, ai["user_id"])

            assert bridge.stop() == 0
            assert launch(ai, owner.user_id).wait_running() == ENCRYPTED
            await owner.send(room, "Nach dem Neustart")
            seen["answers"] = [m.body for m in await owner.receive(ai["user_id"], room, 2)]
            seen["devices after"] = device_keys(server, owner.token, ai["user_id"])
            session = (owner.client.user_id, owner.client.device_id, owner.client.access_token)

        # The owner's client starts afresh from its store and still reads the answer from before the restart.
        async with owner_device(server, owner_name, tmp_path / "owner", session) as again:
            stored = next(e for e in room_events(server, room) if e["event_id"] == before.event_id)
            encrypted = MegolmEvent.from_dict(stored)
            encrypted.room_id = room
            seen["decrypted from store"] = again.client.decrypt_event(encrypted).body

    run(scenario())
    assert seen["answers"] == ["Echo: Vor dem Neustart", "Echo: Nach dem Neustart"]
    assert seen["decrypted from store"] == "Echo: Vor dem Neustart"
    assert ollama.prompts == ["Vor dem Neustart", "Nach dem Neustart"]
    assert len(seen["devices before"]) == 1
    assert seen["devices after"] == seen["devices before"]
    device_uploads = [entry for entry in requests_of(server, seen["ai"]["access_token"])
                      if entry["method"] == "POST" and entry["path"].endswith("/keys/upload")
                      and "device_keys" in json.loads(entry["body"] or "{}")]
    assert len(device_uploads) == 1


def test_answer_cut_off_by_a_kill_is_reported_once_after_the_restart(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            ollama.released.clear()
            await owner.send(room, "Abgebrochen")
            wait_for(lambda: ollama.prompts == ["Abgebrochen"], "the backend to get the question")
            os.kill(bridge.process.pid, signal.SIGKILL)
            assert bridge.stop() == -signal.SIGKILL
            ollama.released.set()

            assert launch(ai, owner.user_id).wait_running() == ENCRYPTED
            seen["after restart"] = [m.body for m in await owner.receive(ai["user_id"], room, 1)]
            await owner.send(room, "Danach")
            seen["answers"] = [m.body for m in await owner.receive(ai["user_id"], room, 2)]

    run(scenario())
    assert seen["after restart"] == [INTERRUPTED_NOTICE]
    assert seen["answers"] == [INTERRUPTED_NOTICE, "Echo: Danach"]
    assert ollama.prompts == ["Abgebrochen", "Danach"]


def test_reset_moves_the_conversation_to_a_new_encrypted_chat(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            old = await owner.join_invitation()
            bridge.command("reset")
            _, seen["reset"] = bridge.stdout.wait(lambda line: line.startswith("RESET "), "the reset's outcome")
            new = await owner.join_invitation(known=(old,))
            seen.update(ai=ai, old=old, new=new)
            await owner.send(new, "Neuer Chat")
            seen["answers"] = [m.body for m in await owner.receive(ai["user_id"], new, 1)]

    run(scenario())
    ai, owner_id = seen["ai"]["user_id"], f"@{owner_name}:localhost"
    assert seen["reset"] == "RESET ok"
    assert seen["new"] != seen["old"]
    assert direct_chats(server, ai)[owner_id] == [seen["new"]]
    assert server.control("GET", f"/rooms/{seen['old']}")["members"][ai] == "leave"
    assert encryption_of(server, seen["new"]) == "m.megolm.v1.aes-sha2"
    assert seen["answers"] == ["Echo: Neuer Chat"]


def test_without_encryption_nothing_reaches_the_encrypted_chat(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai = provision(server, owner.token)
            bridge = launch(ai, owner.user_id, "--no-encryption")
            seen.update(ai=ai, bridge=bridge, status=bridge.wait_running())
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            seen["room"] = room
            await owner.send(room, "Geheim")
            # The same owner writes plaintext into that room past nio's encryption. Anyone with the server
            # or a member's token could have sent it, so even a bridge that cannot decrypt must not take it.
            plain = owners_token(server, owner)
            seen["plaintext event"] = plain.send_text(room, "Klartext")

    run(scenario())
    bridge, room, ai = seen["bridge"], seen["room"], seen["ai"]
    assert seen["status"] == "⚠️ unverschlüsselt"
    # "Klartext" came after "Geheim": once it is dropped, the bridge has gone past both.
    stderr_line(bridge, PLAINTEXT_DROPPED, seen["plaintext event"])
    time.sleep(SETTLE_S)
    assert ollama.prompts == []
    puts = [unquote(entry["path"]) for entry in requests_of(server, ai["access_token"]) if entry["method"] == "PUT"]
    assert not [path for path in puts if f"/rooms/{room}/" in path]  # neither typing nor a message
    assert not [e for e in room_events(server, room) if e["sender"] == ai["user_id"] and "state_key" not in e]


def _secrets_in_clear(paths, secrets: dict[str, bytes]) -> list[str]:
    found = []
    for path in paths:
        data = path.read_bytes()
        found += [f"{name} in {path.name}" for name, secret in secrets.items() if secret in data]
    return found


def _megolm_secrets(name: str, session_key: str) -> dict[str, bytes]:
    """What of a Megolm session key a careless store would hold: its ratchet as raw bytes, and the key's
    base64 text in both formats (as sent in m.room_key, as exported), up to its public key."""
    raw = base64.b64decode(session_key + "=" * (-len(session_key) % 4))
    index, ratchet, public_key = raw[1:5], raw[5:133], raw[133:165]
    return {f"{name} (ratchet)": ratchet,
            **{f"{name} (base64, version {version})": base64.b64encode(bytes([version]) + index + ratchet + public_key)
               for version in (1, 2)}}


def test_store_file_holds_no_token_or_megolm_key_in_the_clear(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner, store_dir=tmp_path / "store")
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            await owner.send(room, "Streng geheim")
            await owner.receive(ai["user_id"], room, 1)
            machine = owner.client.olm
            own = machine.inbound_group_store.get(room, machine.account.identity_keys["curve25519"],
                                                  machine.outbound_group_sessions[room].id)
            seen.update(ai=ai, bridge=bridge,
                        bridge_keys=[k["session_key"] for k in owner.room_keys if k["sender"] == ai["user_id"]],
                        owner_key=own.export_session(own.first_known_index))

    run(scenario())
    assert seen["bridge_keys"], "the bridge sent no room key"
    secrets = {"access token": seen["ai"]["access_token"].encode(),
               **_megolm_secrets("owner's session key", seen["owner_key"])}
    for number, key in enumerate(seen["bridge_keys"]):
        secrets.update(_megolm_secrets(f"bridge's session key {number}", key))
    store = tmp_path / "store"
    running_files = [store / STORE_FILE] + [p for p in [store / (STORE_FILE + "-wal")] if p.exists()]
    assert _secrets_in_clear(running_files, secrets) == []
    assert seen["bridge"].stop() == 0
    assert _secrets_in_clear([p for p in store.iterdir() if p.name.startswith(STORE_FILE)], secrets) == []
