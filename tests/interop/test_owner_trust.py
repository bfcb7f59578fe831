"""Trust between the bridge and its owner's devices in the encrypted chat: the AI device is cross-signed,
so an owner who trusts only cross-signed devices can talk to it; a device that logs out ends the Megolm
session it had; plaintext posted with the owner's token and room keys from devices nobody can check are
dropped; an owner with cross-signing is trusted on the devices they signed and on no other."""
import asyncio

import pytest
from nio import MegolmEvent, OlmUnverifiedDeviceError

import cross_signing
from encrypted_chat import (PLAINTEXT_DROPPED, ROOM_KEY_REFUSED, chat_with_joined_bridge, encrypted_bridge,
                            refused_session_notice,
                            owner_device, owners_token, run, stderr_line)
from homeserver import nio_client
from owner import PASSWORD, SYNC_ATTEMPTS, SYNC_TIMEOUT_MS, OwnerDevice

KEY_QUERY_POLLS = 50
UNTRUSTED = "not decrypted: key comes from an untrusted device"
POLL_INTERVAL_S = 0.2


class DeviceWithoutKeys(OwnerDevice):
    """An owner device that never uploads its device keys, so no one can fetch and check them; it still
    makes Olm sessions with the others' devices and shares its room keys over them."""

    async def login(self) -> None:
        await nio_client.login(self.client, PASSWORD)

    async def sync_until(self, condition) -> None:
        # nio_client.sync would upload the keys nio keeps asking to upload.
        for _ in range(SYNC_ATTEMPTS):
            if condition():
                return
            nio_client.checked(await self.client.sync(timeout=SYNC_TIMEOUT_MS))
            if self.client.should_query_keys:
                nio_client.checked(await self.client.keys_query())
        if not condition():
            raise TimeoutError(f"{self.client.device_id}: condition not met after {SYNC_ATTEMPTS} syncs")


def bodies(messages) -> list[str]:
    return [message.body for message in messages]


def device_of(server, account: dict) -> str:
    reply = server.request("GET", "/_matrix/client/v3/account/whoami", token=account["access_token"])
    assert reply.status == 200, reply.raw
    return reply.json["device_id"]


async def cross_signed_keys(access: cross_signing.Access, user_id: str, device_id: str) -> dict:
    """The keys/query answer for the user, once it shows the device cross-signed (the bridge may still be
    signing when it reports running); fails with the last answer."""
    for _ in range(KEY_QUERY_POLLS):
        answer = await cross_signing.query_keys(access, user_id)
        if cross_signing.verify_device_chain(answer, user_id, device_id):
            return answer
        await asyncio.sleep(POLL_INTERVAL_S)
    raise AssertionError(f"device {device_id} of {user_id} is not cross-signed: {answer}")


def text(body: str) -> dict:
    return {"msgtype": "m.text", "body": body}


def test_ai_device_is_cross_signed_and_an_owner_trusting_only_that_is_answered(
        server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, _ = encrypted_bridge(server, launch, owner)
            ai_user, ai_device = ai["user_id"], device_of(server, ai)
            answer = await cross_signed_keys(cross_signing.Access.of(owner.client), ai_user, ai_device)
            room = await chat_with_joined_bridge(owner, ai_user)
            client = owner.client
            if client.should_query_keys:
                nio_client.checked(await client.keys_query())
            # nio in the mode that needs every device verified refuses while the AI device is not.
            with pytest.raises(OlmUnverifiedDeviceError):
                await client.room_send(room, "m.room.message", text("Zu früh"), ignore_unverified_devices=False)
            device = client.device_store[ai_user][ai_device]
            vouched = answer["device_keys"][ai_user][ai_device]["keys"][f"ed25519:{ai_device}"]
            seen["same key"] = device.ed25519 == vouched
            if seen["same key"]:
                client.verify_device(device)
            nio_client.checked(await client.room_send(room, "m.room.message", text("Nur geprüfte Geräte"),
                                                      ignore_unverified_devices=False))
            seen["answers"] = await owner.receive(ai_user, room, 1)

    run(scenario())
    assert seen["same key"]  # nio encrypts for the very device the chain vouches for
    assert bodies(seen["answers"]) == ["Echo: Nur geprüfte Geräte"]
    assert seen["answers"][0].verified  # nio: decrypted with a room key of that verified device
    assert ollama.prompts == ["Nur geprüfte Geräte"]


def test_logged_out_owner_device_ends_the_megolm_session(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with (owner_device(server, owner_name, tmp_path / "a") as a,
                    owner_device(server, owner_name, tmp_path / "b") as b):
            ai, _ = encrypted_bridge(server, launch, a)
            ai_user = ai["user_id"]
            room = await chat_with_joined_bridge(a, ai_user)
            await b.sync_until(lambda: room in b.client.rooms)
            await a.send(room, "Erste")
            seen["b"] = bodies(await b.receive(ai_user, room, 1))
            await a.send(room, "Zweite")
            await a.receive(ai_user, room, 2)
            nio_client.checked(await b.client.logout())
            await a.send(room, "Dritte")
            seen["a"] = await a.receive(ai_user, room, 3)

    run(scenario())
    assert seen["b"] == ["Echo: Erste"]
    assert bodies(seen["a"]) == ["Echo: Erste", "Echo: Zweite", "Echo: Dritte"]
    first, second, third = (message.session_id for message in seen["a"])
    assert second == first  # nothing changed: the session stays
    assert third != first


def test_plaintext_with_the_owners_token_is_not_answered(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            room = await chat_with_joined_bridge(owner, ai["user_id"])
            forger = owners_token(server, owner)
            seen.update(bridge=bridge, forged=forger.send_text(room, "Gefälscht"))
            await owner.send(room, "Echt")
            seen["answers"] = bodies(await owner.receive(ai["user_id"], room, 1))

    run(scenario())
    assert seen["answers"] == ["Echo: Echt"]
    assert ollama.prompts == ["Echt"]
    stderr_line(seen["bridge"], PLAINTEXT_DROPPED, seen["forged"])


def test_room_key_from_an_owner_device_without_published_keys_is_refused(
        server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "checked") as checked:
            ai, bridge = encrypted_bridge(server, launch, checked)
            room = await chat_with_joined_bridge(checked, ai["user_id"])
            async with owner_device(server, owner_name, tmp_path / "unchecked", kind=DeviceWithoutKeys) as unchecked:
                await unchecked.sync_until(lambda: room in unchecked.client.rooms)
                await unchecked.send(room, "Ungeprüft")
                devices = server.control("GET", f"/users/{checked.user_id}")["devices"]
                seen["unchecked keys"] = devices[unchecked.client.device_id]["device_keys"]
            await checked.send(room, "Geprüft")
            seen.update(bridge=bridge, owner=checked.user_id,
                        answers=bodies(await checked.receive(ai["user_id"], room, 1)))

    run(scenario())
    assert seen["unchecked keys"] is None  # the server never had that device's keys to give out
    stderr_line(seen["bridge"], ROOM_KEY_REFUSED, seen["owner"])
    assert seen["answers"] == ["Echo: Geprüft"]
    assert ollama.prompts == ["Geprüft"]


def test_owner_with_cross_signing_is_trusted_only_on_signed_devices(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with (owner_device(server, owner_name, tmp_path / "a") as a,
                    owner_device(server, owner_name, tmp_path / "b") as b,
                    owner_device(server, owner_name, tmp_path / "c") as c):
            access, keys = cross_signing.Access.of(a.client), cross_signing.CrossSigningKeys()
            (await cross_signing.upload_keys(access, keys.keys_for_upload(a.user_id), password=PASSWORD)).ok()
            for signed in (a, b):
                assert await cross_signing.cross_sign_own_device(access, keys, a.user_id, signed.client.device_id) == {}
            ai, bridge = encrypted_bridge(server, launch, a)
            ai_user = ai["user_id"]
            room = await chat_with_joined_bridge(a, ai_user)
            for device in (b, c):
                await device.sync_until(lambda: room in device.client.rooms)

            await a.send(room, "Von A")
            seen["b"] = bodies(await b.receive(ai_user, room, 1))
            await c.sync_until(lambda: c.messages_from(ai_user, room))
            # C is a working member: it reads what the owner's devices share with it.
            seen["c reads"] = [getattr(m, "body", None) for m in c.messages_from(a.user_id, room)]
            await c.send(room, "Von C")
            await b.send(room, "Von B")
            seen["a"] = bodies(await a.receive(ai_user, room, 3))
            await c.sync_until(lambda: len(c.messages_from(ai_user, room)) >= 3)
            from_ai = c.messages_from(ai_user, room)
            seen.update(bridge=bridge, owner=a.user_id, c=from_ai, c_device=c.client.device_id,
                        c_keys=[key for key in c.room_keys if key["sender"] == ai_user],
                        c_sessions=c.sessions_of(ai_user, room))

    run(scenario())
    assert seen["c reads"] == ["Von A"]
    assert seen["b"] == ["Echo: Von A"]
    # What C wrote was not answered; the owner was told why, and C can read neither.
    # (the notice and the answer to B go out side by side, in either order)
    assert seen["a"][0] == "Echo: Von A"
    assert sorted(seen["a"][1:]) == sorted([refused_session_notice(seen["c_device"]), "Echo: Von B"])
    assert ollama.prompts == ["Von A", "Von B"]
    assert len(seen["c"]) == 3 and all(isinstance(m, MegolmEvent) for m in seen["c"]), seen["c"]
    assert seen["c_keys"] == []
    assert seen["c_sessions"] == [None, None, None]  # nor did a key reach C any other way
    stderr_line(seen["bridge"], ROOM_KEY_REFUSED, seen["owner"])


def test_a_new_owner_identity_stops_answers_until_confirmed(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def cross_sign(owner, keys):
        access = cross_signing.Access.of(owner.client)
        (await cross_signing.upload_keys(access, keys.keys_for_upload(owner.user_id), password=PASSWORD)).ok()
        assert await cross_signing.cross_sign_own_device(access, keys, owner.user_id, owner.client.device_id) == {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            await cross_sign(owner, cross_signing.CrossSigningKeys())
            ai, bridge = encrypted_bridge(server, launch, owner)
            ai_user = ai["user_id"]
            room = await chat_with_joined_bridge(owner, ai_user)
            await owner.send(room, "Vorher")
            await owner.receive(ai_user, room, 1)

            # New keys that the owner's client signs as before: only the pinned master key tells them apart.
            await cross_sign(owner, cross_signing.CrossSigningKeys())
            _, seen["status"] = bridge.stdout.wait(lambda line: line.startswith("STATUS error"),
                                                   "the bridge to stop trusting the owner")
            await owner.send(room, "Während der Änderung")
            # Whether the owner's client keeps its session or shares a new one, neither is trusted now.
            bridge.stderr.wait(lambda line: owner.user_id in line and (ROOM_KEY_REFUSED in line or UNTRUSTED in line),
                               "the owner's message refused")
            seen["prompts before"] = list(ollama.prompts)

            bridge.command("trust-identity")
            bridge.stdout.wait(lambda line: line == "TRUST ok", "the confirmation")
            bridge.stdout.wait(lambda line: line.startswith("STATUS running"), "the bridge to run again")
            await owner.send(room, "Nachher")
            seen["answers"] = bodies(await owner.receive(ai_user, room, 2))

    run(scenario())
    assert seen["status"].startswith("STATUS error Die Sicherheitsidentität deines Kontos hat sich geändert — ")
    assert seen["prompts before"] == ["Vorher"]
    assert seen["answers"] == ["Echo: Vorher", "Echo: Nachher"]
    assert ollama.prompts == ["Vorher", "Nachher"]
