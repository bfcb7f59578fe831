"""Only end-to-end-authenticated owner text reaches the backend, whatever a holder of the owner's token or
the homeserver puts in its way: a state event dressed as a message, an unencrypted room (one notice
there per run instead), a third member in the owner's chat (never given the answers' room key), an
answered message served again after a restart, and a forged encrypted event that can never be decrypted
(the bridge goes on answering, also after a restart)."""
import base64
import secrets

import pytest
from nio import MegolmEvent

from encrypted_chat import (ENCRYPTED, PLAIN_ROOM_NOTICE, chat_with_joined_bridge, encrypted_bridge, exchange,
                            owner_device, owners_token, room_events, run)
from homeserver import nio_client
from owner import PASSWORD
from peers import wait_for


def sent_by(server, room: str, sender: str) -> list[dict]:
    """The sender's messages in the room, as the homeserver holds them (no state events)."""
    return [event for event in room_events(server, room) if event["sender"] == sender and "state_key" not in event]


def restart(bridge, launch, ai: dict, owner: str):
    """Stops a run and starts the next on the same store; gives the new run once it runs with encryption."""
    assert bridge.stop() == 0
    restarted = launch(ai, owner)
    assert restarted.wait_running() == ENCRYPTED
    return restarted


def unpadded_base64(data: bytes) -> str:
    return base64.b64encode(data).decode().rstrip("=")


def forged_megolm_event(owner, event_id: str) -> dict:
    """An encrypted event of the owner's device as far as anyone but its sender can tell, under a session
    that never existed, from the beginning of time."""
    return {"event_id": event_id, "type": "m.room.encrypted", "sender": owner.user_id, "origin_server_ts": 0,
            "content": {"algorithm": "m.megolm.v1.aes-sha2",
                        "sender_key": owner.client.olm.account.identity_keys["curve25519"],
                        "device_id": owner.client.device_id,
                        "session_id": unpadded_base64(secrets.token_bytes(32)),
                        # Version 3, then what a short message's ratchet index, ciphertext, MAC and signature take.
                        "ciphertext": unpadded_base64(b"\x03" + secrets.token_bytes(150))}}


def test_a_state_event_posing_as_a_message_is_not_answered(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, _ = encrypted_bridge(server, launch, owner)
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            owners_token(server, owner).ok("PUT", f"/rooms/{room}/state/m.room.message/x",
                                           {"msgtype": "m.text", "body": "Als Zustand"})
            seen["answers"] = await exchange(owner, ai["user_id"], room, "Echt")
            seen["sent"] = sent_by(server, room, ai["user_id"])

    run(scenario())
    assert seen["answers"] == ["Echo: Echt"]
    assert ollama.prompts == ["Echt"]
    assert len(seen["sent"]) == 1


def test_unencrypted_rooms_get_one_notice_each_per_run_and_nothing_of_their_messages(
        server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            ai_user = ai["user_id"]
            chat = await chat_with_joined_bridge(owner, ai_user)
            token = owners_token(server, owner)
            rooms = [token.create_room(preset="private_chat", is_direct=True, invite=[ai_user]) for _ in range(2)]

            def said(room: str) -> list[tuple[str, str]]:
                return [(event["type"], event["content"].get("body")) for event in sent_by(server, room, ai_user)]

            def plain_texts(text: str) -> None:
                for room in rooms:
                    token.send_text(room, text)

            wait_for(lambda: all(server.control("GET", f"/rooms/{room}")["members"].get(ai_user) == "join"
                                 for room in rooms), "the bridge to join the unencrypted rooms")

            plain_texts("Klartext eins")
            wait_for(lambda: all(said(room) for room in rooms), "the bridge's notices")
            plain_texts("Klartext zwei")
            # The plain messages came before this one: once it is answered, they have been handled.
            await exchange(owner, ai_user, chat, "Verschlüsselt eins")
            seen["first run"] = [said(room) for room in rooms]

            restart(bridge, launch, ai, owner.user_id)
            plain_texts("Klartext drei")
            wait_for(lambda: all(len(said(room)) > 1 for room in rooms), "the next run's notices")
            plain_texts("Klartext vier")
            seen["answers"] = await exchange(owner, ai_user, chat, "Verschlüsselt zwei")
            seen["both runs"] = [said(room) for room in rooms]

    run(scenario())
    notice = ("m.room.message", PLAIN_ROOM_NOTICE)
    assert seen["first run"] == [[notice]] * 2
    assert seen["both runs"] == [[notice] * 2] * 2
    assert seen["answers"] == ["Echo: Verschlüsselt eins", "Echo: Verschlüsselt zwei"]
    assert ollama.prompts == ["Verschlüsselt eins", "Verschlüsselt zwei"]


def test_a_third_member_of_the_owners_chat_gets_no_room_key_of_the_answers(
        server, ollama, launch, owner_name, tmp_path):
    guest_name = f"{owner_name}gast"
    server.create_user(guest_name, PASSWORD)
    seen = {}

    async def scenario():
        async with (owner_device(server, owner_name, tmp_path / "owner") as owner,
                    owner_device(server, guest_name, tmp_path / "guest") as guest):
            ai, _ = encrypted_bridge(server, launch, owner)
            ai_user = ai["user_id"]
            room = await chat_with_joined_bridge(owner, ai_user)
            nio_client.checked(await owner.client.room_invite(room, guest.user_id))
            await guest.join_invitation()
            await owner.sync_until(lambda: owner.membership(room, guest.user_id) == "join")
            seen["answers"] = await exchange(owner, ai_user, room, "Mit Gast")
            await guest.sync_until(lambda: guest.messages_from(ai_user, room))
            seen.update(guest_reads=[getattr(m, "body", None) for m in guest.messages_from(owner.user_id, room)],
                        guest_got=guest.messages_from(ai_user, room),
                        guest_keys=[key for key in guest.room_keys if key["sender"] == ai_user],
                        guest_sessions=guest.sessions_of(ai_user, room))

    run(scenario())
    assert seen["answers"] == ["Echo: Mit Gast"]
    assert ollama.prompts == ["Mit Gast"]
    assert seen["guest_reads"] == ["Mit Gast"]  # a working member: the owner's own key reached it
    assert [type(m) for m in seen["guest_got"]] == [MegolmEvent], seen["guest_got"]
    assert seen["guest_keys"] == []
    assert seen["guest_sessions"] == [None]


def test_an_answered_message_served_again_after_a_restart_is_not_answered_again(
        server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            ai_user = ai["user_id"]
            room = await chat_with_joined_bridge(owner, ai_user)
            before = len(owner.messages_from(ai_user, room))
            event_id = await owner.send(room, "Nur einmal")
            await owner.receive(ai_user, room, before + 1)
            restart(bridge, launch, ai, owner.user_id)
            # Newer than the restart, so only the event ID tells it from a new message.
            seen["replayed"] = server.control("POST", f"/rooms/{room}/replay",
                                              {"user_id": ai_user, "event_id": event_id})
            seen["answers"] = await exchange(owner, ai_user, room, "Danach")

    run(scenario())
    assert seen["replayed"]["origin_server_ts"] > 0
    assert seen["answers"] == ["Echo: Nur einmal", "Echo: Danach"]
    assert ollama.prompts == ["Nur einmal", "Danach"]


@pytest.mark.parametrize("event_id", ["$" + "V" * 43, ""], ids=["from-time-zero", "without-event-id"])
def test_a_forged_encrypted_event_that_never_decrypts_stops_no_answer(
        server, ollama, launch, owner_name, tmp_path, event_id):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            ai_user = ai["user_id"]
            room = await chat_with_joined_bridge(owner, ai_user)
            server.control("POST", f"/rooms/{room}/inject",
                           {"user_id": ai_user, "event": forged_megolm_event(owner, event_id)})
            await exchange(owner, ai_user, room, "Trotzdem")
            # The forged event is kept for a key that never comes; the next run takes it up again.
            restarted = restart(bridge, launch, ai, owner.user_id)
            seen["answers"] = await exchange(owner, ai_user, room, "Nach dem Neustart")
            seen["errors"] = [line for each in (bridge, restarted) for line in each.stdout.snapshot()
                              if line.startswith("STATUS error")]
            seen["running"] = restarted.process.poll() is None

    run(scenario())
    assert seen["answers"] == ["Echo: Trotzdem", "Echo: Nach dem Neustart"]
    assert ollama.prompts == ["Trotzdem", "Nach dem Neustart"]
    assert seen["errors"] == []
    assert seen["running"]
