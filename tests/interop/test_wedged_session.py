"""A wedged Olm session between the owner's matrix-nio device and the bridge: the bridge lost its side,
nio keeps sending the room keys of its new Megolm sessions over its own. The bridge starts a new Olm
session with the device (an m.dummy over a fresh one-time key), nio takes it up, and the owner's next
message is answered."""
import sqlite3

from nio import DummyEvent

from encrypted_chat import (ENCRYPTED, STORE_FILE, chat_with_joined_bridge, encrypted_bridge, owner_device,
                            requests_of, run, stderr_line)

REPAIRED = "Wedged Olm session replaced"


def drop_olm_sessions(store_dir) -> int:
    """Deletes the Olm sessions of a stopped bridge's store, as a store restored from before they began
    would lack them; gives how many there were."""
    with sqlite3.connect(store_dir / STORE_FILE) as database:
        return database.execute("DELETE FROM olm_sessions").rowcount


def encrypted_to_device_sends(server, token: str) -> list[dict]:
    return [entry for entry in requests_of(server, token)
            if entry["method"] == "PUT" and "/sendToDevice/m.room.encrypted/" in entry["path"]]


async def send_with_new_room_key(owner, room: str, text: str) -> None:
    """nio shares a room key only for a new Megolm session, and so sends over Olm only then."""
    owner.client.invalidate_outbound_session(room)
    await owner.send(room, text)


def test_a_wedged_session_is_replaced_once_and_the_next_message_answered(server, ollama, launch, owner_name,
                                                                        tmp_path):
    store = tmp_path / "store"
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            dummies = []
            owner.client.add_to_device_callback(dummies.append, DummyEvent)
            ai, bridge = encrypted_bridge(server, launch, owner, store_dir=store)
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            await owner.send(room, "Vor dem Verlust")
            await owner.receive(ai["user_id"], room, 1)

            assert bridge.stop() == 0
            assert drop_olm_sessions(store) == 1
            bridge = launch(ai, owner.user_id, store_dir=store)
            assert bridge.wait_running() == ENCRYPTED
            sends_before = len(encrypted_to_device_sends(server, ai["access_token"]))
            # Both room keys go over the session the bridge no longer has; one new session answers both.
            await send_with_new_room_key(owner, room, "Nach dem Verlust")
            await send_with_new_room_key(owner, room, "Noch einmal")
            await owner.sync_until(lambda: dummies)
            await send_with_new_room_key(owner, room, "Nach der Reparatur")
            await owner.sync_until(lambda: any(getattr(event, "body", None) == "Echo: Nach der Reparatur"
                                               for event in owner.messages_from(ai["user_id"], room)))
            stderr_line(bridge, REPAIRED)
            seen.update(ai=ai, bridge=bridge, dummies=dummies, owner=owner.user_id,
                        sends=encrypted_to_device_sends(server, ai["access_token"])[sends_before:])

    run(scenario())
    assert [event.sender for event in seen["dummies"]] == [seen["ai"]["user_id"]]
    assert len(seen["sends"]) == 1
    repaired = [line for line in seen["bridge"].stderr.snapshot() if REPAIRED in line]
    assert len(repaired) == 1 and seen["owner"] in repaired[0], repaired
    assert "Nach der Reparatur" in ollama.prompts
