"""matrix-nio, a real Matrix client, holds a conversation through this server: plain and end-to-end encrypted."""
import asyncio
import json

import pytest
from nio import MegolmEvent, RoomMessageText, RoomPreset

from homeserver import nio_client

ENCRYPTION = {"type": "m.room.encryption", "state_key": "", "content": {"algorithm": "m.megolm.v1.aes-sha2"}}
CONVERSATION_BOUND_S = 90


async def converse(server, store_root, encrypted: bool, alice_name: str, bob_name: str) -> dict:
    stores = {}
    for name in (alice_name, bob_name):
        server.create_user(name, "pw")
        if encrypted:
            (store_root / name).mkdir()
            stores[name] = str(store_root / name)
    alice = nio_client.make_client(server.url, server.gateway_key, alice_name, store_path=stores.get(alice_name))
    bob = nio_client.make_client(server.url, server.gateway_key, bob_name, store_path=stores.get(bob_name))
    received = {alice_name: [], bob_name: []}
    alice.add_event_callback(lambda room, event: received[alice_name].append(event), (RoomMessageText, MegolmEvent))
    bob.add_event_callback(lambda room, event: received[bob_name].append(event), (RoomMessageText, MegolmEvent))

    def heard(name: str, body: str) -> bool:
        return any(isinstance(event, RoomMessageText) and event.body == body for event in received[name])

    try:
        for client in (alice, bob):
            await nio_client.login(client, "pw")
            await nio_client.sync(client)
        created = nio_client.checked(await alice.room_create(
            preset=RoomPreset.trusted_private_chat, is_direct=True, invite=[bob.user_id],
            initial_state=[ENCRYPTION] if encrypted else []))
        room_id = created.room_id
        await nio_client.sync_until(bob, lambda: room_id in bob.invited_rooms)
        nio_client.checked(await bob.join(room_id))
        await nio_client.sync_until(bob, lambda: room_id in bob.rooms)
        await nio_client.sync_until(alice, lambda: room_id in alice.rooms and bob.user_id in alice.rooms[room_id].users)

        await nio_client.send_text(alice, room_id, "Hallo Bob 👋")
        await nio_client.sync_until(bob, lambda: heard(bob_name, "Hallo Bob 👋"))
        await nio_client.send_text(bob, room_id, "Hallo Alice")
        await nio_client.sync_until(alice, lambda: heard(alice_name, "Hallo Alice"))
        return {"room_id": room_id, "received": received,
                "encrypted": (alice.rooms[room_id].encrypted, bob.rooms[room_id].encrypted)}
    finally:
        await alice.close()
        await bob.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_two_nio_clients_hold_a_conversation(server, tmp_path, encrypted):
    alice_name, bob_name = f"nioalice{int(encrypted)}", f"niobob{int(encrypted)}"
    outcome = asyncio.run(asyncio.wait_for(converse(server, tmp_path, encrypted, alice_name, bob_name),
                                           CONVERSATION_BOUND_S))
    assert outcome["encrypted"] == (encrypted, encrypted)
    for name, other in ((alice_name, bob_name), (bob_name, alice_name)):
        events = outcome["received"][name]
        assert not any(isinstance(event, MegolmEvent) for event in events), "undecryptable event"
        assert any(event.sender == f"@{other}:localhost" for event in events)

    stored = server.control("GET", f"/rooms/{outcome['room_id']}")["events"]
    messages = [event for event in stored if event["type"] in ("m.room.message", "m.room.encrypted")]
    assert [event["type"] for event in messages] == ["m.room.encrypted" if encrypted else "m.room.message"] * 2
    assert ("Hallo" in json.dumps(stored, ensure_ascii=False)) is not encrypted  # the server never saw plaintext


def test_nio_without_the_right_gateway_key_is_refused(server):
    async def attempt():
        client = nio_client.make_client(server.url, "wrong-key", "nobody")
        try:
            await nio_client.login(client, "pw")
        finally:
            await client.close()

    with pytest.raises(nio_client.NioError) as refused:
        asyncio.run(attempt())
    assert refused.value.response.status_code == "M_FORBIDDEN"
