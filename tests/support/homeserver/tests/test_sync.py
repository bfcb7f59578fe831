"""/sync: tokens, the long poll, rooms in all three sections, ephemeral and account data, to-device
messages and device-list changes."""
import json
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlencode

import pytest

from homeserver.testing import MatrixUser

LONG_POLL_MS = 600_000  # far beyond any bound below: an answer within the bound means the poll woke up
BOUND_S = 20


@pytest.fixture(scope="module")
def pool():
    with ThreadPoolExecutor(max_workers=2) as executor:
        yield executor


def joined(answer: dict, room_id: str) -> dict:
    return answer["rooms"]["join"][room_id]


def timeline_bodies(answer: dict, room_id: str) -> list[str]:
    return [event["content"].get("body") for event in joined(answer, room_id)["timeline"]["events"]
            if event["type"] == "m.room.message"]


def upload_device_keys(user: MatrixUser, marker: str = "") -> None:
    user.ok("POST", "/keys/upload", {"device_keys": {
        "user_id": user.user_id, "device_id": user.device_id, "algorithms": ["m.megolm.v1.aes-sha2"],
        "keys": {f"curve25519:{user.device_id}": "c" + marker, f"ed25519:{user.device_id}": "e" + marker},
        "signatures": {}}})


def test_initial_sync_gives_joined_rooms_with_state_and_timeline(server, alice):
    room_id = alice.create_room(name="Raum")
    event_id = alice.send_text(room_id, "eins")
    answer = alice.sync()
    room = joined(answer, room_id)
    assert answer["next_batch"].startswith("s")
    events = room["timeline"]["events"] + room["state"]["events"]
    assert {(event["type"], event.get("state_key")) for event in events} >= {
        ("m.room.create", ""), ("m.room.member", alice.user_id), ("m.room.name", "")}
    message = room["timeline"]["events"][-1]
    assert message["event_id"] == event_id
    assert {"event_id", "sender", "origin_server_ts", "type", "content", "unsigned"} <= set(message)
    assert "room_id" not in message
    assert room["summary"]["m.joined_member_count"] == 1


def test_incremental_sync_gives_only_what_is_new(server, alice, bob):
    room_id = alice.create_room(preset="public_chat")
    alice.send_text(room_id, "alt")
    since = alice.sync()["next_batch"]
    assert alice.sync(since)["rooms"] == {"join": {}, "invite": {}, "leave": {}}
    bob.ok("POST", f"/join/{room_id}", {})
    bob.send_text(room_id, "neu")
    answer = alice.sync(since)
    assert timeline_bodies(answer, room_id) == ["neu"]
    assert joined(answer, room_id)["state"]["events"] == []  # the join is in the timeline already
    assert answer["next_batch"] != since


def test_long_poll_wakes_when_something_happens_for_the_user(server, pool, alice, bob):
    room_id = alice.create_room(invite=[bob.user_id])
    bob.ok("POST", f"/rooms/{room_id}/join", {})
    since = alice.sync()["next_batch"]
    waiting = pool.submit(alice.sync, since, LONG_POLL_MS)
    bob.send_text(room_id, "weck mich")
    assert timeline_bodies(waiting.result(BOUND_S), room_id) == ["weck mich"]


def test_long_poll_ignores_what_does_not_concern_the_user(server, pool, alice, bob, carol):
    own_room = alice.create_room()
    since = alice.sync()["next_batch"]
    waiting = pool.submit(alice.sync, since, LONG_POLL_MS)
    other_room = bob.create_room()
    bob.send_text(other_room, "nicht für alice")  # wakes the poll, which must keep waiting
    alice.send_text(own_room, "für alice")
    answer = waiting.result(BOUND_S)
    assert list(answer["rooms"]["join"]) == [own_room]
    assert timeline_bodies(answer, own_room) == ["für alice"]


def test_long_poll_returns_empty_after_its_timeout(server, alice):
    since = alice.sync()["next_batch"]
    started = time.monotonic()
    answer = alice.sync(since, 300)
    assert time.monotonic() - started >= 0.3
    assert answer["rooms"] == {"join": {}, "invite": {}, "leave": {}}
    assert answer["to_device"]["events"] == [] and answer["account_data"]["events"] == []


def test_own_transaction_id_is_shown_to_the_sending_device_only(server, alice, bob):
    other_device = server.login(alice.user_id[1:].split(":")[0])
    room_id = alice.create_room(preset="public_chat")
    bob.ok("POST", f"/join/{room_id}", {})
    alice.send_text(room_id, "mit txn", txn_id="my-txn")

    def unsigned(user: MatrixUser) -> dict:
        return joined(user.sync(), room_id)["timeline"]["events"][-1]["unsigned"]

    assert unsigned(alice)["transaction_id"] == "my-txn"
    assert "transaction_id" not in unsigned(other_device)
    assert "transaction_id" not in unsigned(bob)


def test_invites_carry_stripped_state_and_the_direct_flag(server, alice, bob):
    room_id = alice.create_room(preset="trusted_private_chat", is_direct=True, invite=[bob.user_id], name="CL",
                                initial_state=[{"type": "m.room.encryption", "state_key": "",
                                                "content": {"algorithm": "m.megolm.v1.aes-sha2"}}])
    since = bob.sync()
    events = since["rooms"]["invite"][room_id]["invite_state"]["events"]
    by_key = {(event["type"], event["state_key"]): event for event in events}
    assert set(by_key) == {("m.room.create", ""), ("m.room.join_rules", ""), ("m.room.name", ""),
                           ("m.room.encryption", ""), ("m.room.member", alice.user_id),
                           ("m.room.member", bob.user_id)}
    assert by_key[("m.room.join_rules", "")]["content"] == {"join_rule": "invite"}
    assert by_key[("m.room.member", alice.user_id)]["content"]["membership"] == "join"
    invite = by_key[("m.room.member", bob.user_id)]
    assert (invite["sender"], invite["content"]["membership"], invite["content"]["is_direct"]) == \
           (alice.user_id, "invite", True)
    assert room_id not in bob.sync(since["next_batch"])["rooms"]["invite"]  # reported once
    bob.ok("POST", f"/rooms/{room_id}/join", {})
    after_join = bob.sync(since["next_batch"])
    assert room_id not in after_join["rooms"]["invite"]
    state = joined(after_join, room_id)["state"]["events"] + joined(after_join, room_id)["timeline"]["events"]
    assert ("m.room.encryption", "") in {(event["type"], event.get("state_key")) for event in state}


def test_typing_notices_start_stop_and_expire(server, pool, alice, bob):
    room_id = alice.create_room(preset="public_chat")
    bob.ok("POST", f"/join/{room_id}", {})
    since = bob.sync()["next_batch"]

    def typing_users(answer: dict) -> list[str] | None:
        room = answer["rooms"]["join"].get(room_id)
        notices = [event for event in room["ephemeral"]["events"] if event["type"] == "m.typing"] if room else []
        return notices[-1]["content"]["user_ids"] if notices else None

    alice.ok("PUT", f"/rooms/{room_id}/typing/{alice.user_id}", {"typing": True, "timeout": 30000})
    started = bob.sync(since)
    assert typing_users(started) == [alice.user_id]
    alice.ok("PUT", f"/rooms/{room_id}/typing/{alice.user_id}", {"typing": False})
    stopped = bob.sync(started["next_batch"])
    assert typing_users(stopped) == []
    assert typing_users(bob.sync(stopped["next_batch"])) is None  # nothing new
    alice.ok("PUT", f"/rooms/{room_id}/typing/{alice.user_id}", {"typing": True, "timeout": 200})
    typing_again = bob.sync(stopped["next_batch"])
    assert typing_users(typing_again) == [alice.user_id]
    expired = pool.submit(bob.sync, typing_again["next_batch"], LONG_POLL_MS).result(BOUND_S)
    assert typing_users(expired) == []


def test_account_data_appears_when_changed(server, alice, bob):
    room_id = alice.create_room()
    since = alice.sync()["next_batch"]
    alice.ok("PUT", f"/user/{alice.user_id}/account_data/m.direct", {bob.user_id: [room_id]})
    alice.ok("PUT", f"/user/{alice.user_id}/rooms/{room_id}/account_data/m.fully_read", {"event_id": "$x"})
    answer = alice.sync(since)
    assert answer["account_data"]["events"] == [{"type": "m.direct", "content": {bob.user_id: [room_id]}}]
    assert joined(answer, room_id)["account_data"]["events"] == [{"type": "m.fully_read", "content": {"event_id": "$x"}}]
    assert alice.sync(answer["next_batch"])["account_data"]["events"] == []
    assert {"type": "m.direct", "content": {bob.user_id: [room_id]}} in alice.sync()["account_data"]["events"]
    assert bob.sync()["account_data"]["events"] == []


@pytest.mark.parametrize("use_stored_filter", [False, True])
def test_timeline_limit_from_a_filter_marks_the_timeline_limited(server, alice, use_stored_filter):
    sync_filter = {"room": {"timeline": {"limit": 2}}}
    room_id = alice.create_room()
    since = alice.sync()["next_batch"]
    sent = [alice.send_text(room_id, f"m{number}") for number in range(4)]
    if use_stored_filter:
        filter_id = alice.ok("POST", f"/user/{alice.user_id}/filter", sync_filter)["filter_id"]
        assert alice.ok("GET", f"/user/{alice.user_id}/filter/{filter_id}") == sync_filter
        param = filter_id
    else:
        param = json.dumps(sync_filter)
    timeline = joined(alice.sync(since, filter=param), room_id)["timeline"]
    assert [event["event_id"] for event in timeline["events"]] == sent[-2:]
    assert timeline["limited"] is True
    earlier = alice.ok("GET", f"/rooms/{room_id}/messages?dir=b&limit=2&from={timeline['prev_batch']}")["chunk"]
    assert [event["event_id"] for event in earlier] == [sent[1], sent[0]]


@pytest.mark.parametrize("ephemeral_filter", [{"not_types": ["*"]}, {"types": []}])
def test_a_filter_without_ephemeral_events_hides_typing_and_keeps_the_poll_waiting(server, pool, alice, bob,
                                                                                   ephemeral_filter):
    room_id = alice.create_room(invite=[bob.user_id])
    bob.ok("POST", f"/rooms/{room_id}/join", {})
    param = json.dumps({"room": {"ephemeral": ephemeral_filter}})
    since = bob.sync(filter=param)["next_batch"]
    waiting = pool.submit(bob.sync, since, LONG_POLL_MS, filter=param)
    time.sleep(0.3)  # so that the typing notice meets a poll already waiting
    alice.ok("PUT", f"/rooms/{room_id}/typing/{alice.user_id}", {"typing": True, "timeout": 30000})
    message = alice.send_text(room_id, "nach dem Tippen")
    answer = waiting.result(BOUND_S)
    room = joined(answer, room_id)
    assert [event["event_id"] for event in room["timeline"]["events"]] == [message]
    assert room["ephemeral"]["events"] == []
    assert joined(bob.sync(since), room_id)["ephemeral"]["events"] != []  # unfiltered, typing is there


@pytest.mark.parametrize("param", ["999", "{not json", '{"room": []}', '{"room": {"timeline": {"limit": -1}}}',
                                   '[]', '{"room": {"ephemeral": []}}'])
def test_bad_filters_are_refused(server, alice, param):
    assert alice.call("GET", "/sync?" + urlencode({"filter": param})).status in (400, 404)


def test_full_state_repeats_the_whole_state(server, alice):
    room_id = alice.create_room(name="voll")
    since = alice.sync()["next_batch"]
    answer = alice.sync(since, full_state="true")
    assert ("m.room.name", "") in {(event["type"], event["state_key"]) for event in joined(answer, room_id)["state"]["events"]}


def test_departures_are_reported_once_unless_forgotten(server, alice, bob):
    kept = alice.create_room(preset="public_chat")
    forgotten = alice.create_room(preset="public_chat")
    rejected = alice.create_room(invite=[bob.user_id])
    for room_id in (kept, forgotten):
        bob.ok("POST", f"/join/{room_id}", {})
    alice.send_text(rejected, "nicht für bob")
    since = bob.sync()["next_batch"]
    alice.send_text(kept, "vor dem Abschied")
    for room_id in (kept, forgotten, rejected):
        bob.ok("POST", f"/rooms/{room_id}/leave", {})
    bob.ok("POST", f"/rooms/{forgotten}/forget", {})
    answer = bob.sync(since)
    assert set(answer["rooms"]["leave"]) == {kept, rejected}
    kept_events = answer["rooms"]["leave"][kept]["timeline"]["events"]
    assert [event["type"] for event in kept_events] == ["m.room.message", "m.room.member"]
    assert kept_events[-1]["content"]["membership"] == "leave"
    rejected_events = answer["rooms"]["leave"][rejected]["timeline"]["events"]
    assert [event["content"].get("membership") for event in rejected_events] == ["leave"]
    assert answer["rooms"]["leave"] and bob.sync(answer["next_batch"])["rooms"]["leave"] == {}


def test_to_device_messages_are_delivered_until_acknowledged(server, alice, bob):
    since = bob.sync()["next_batch"]
    alice.ok("PUT", "/sendToDevice/m.test/td1", {"messages": {bob.user_id: {bob.device_id: {"n": 1}}}})
    first = bob.sync(since)
    retry = bob.sync(since)  # the first answer may have been lost: same since, same messages
    expected = [{"sender": alice.user_id, "type": "m.test", "content": {"n": 1}}]
    assert first["to_device"]["events"] == expected
    assert retry["to_device"]["events"] == expected
    assert bob.sync(first["next_batch"])["to_device"]["events"] == []
    assert bob.sync(since)["to_device"]["events"] == []  # acknowledged messages are gone


def test_device_list_changes_reach_users_sharing_a_room(server, alice, bob, carol):
    room_id = alice.create_room(preset="public_chat")
    alice_since, carol_since = alice.sync()["next_batch"], carol.sync()["next_batch"]
    bob.ok("POST", f"/join/{room_id}", {})
    bob_since = bob.sync()["next_batch"]
    assert alice.sync(alice_since)["device_lists"]["changed"] == [bob.user_id]  # a new member
    alice_since = alice.sync()["next_batch"]

    upload_device_keys(bob)
    assert alice.sync(alice_since)["device_lists"] == {"changed": [bob.user_id], "left": []}
    assert carol.sync(carol_since)["device_lists"] == {"changed": [], "left": []}  # shares no room with bob
    upload_device_keys(bob)  # unchanged keys are no change
    alice_since = alice.sync()["next_batch"]
    assert alice.sync(alice_since)["device_lists"]["changed"] == []

    carol.ok("POST", f"/join/{room_id}", {})
    assert set(carol.sync(carol_since)["device_lists"]["changed"]) == {alice.user_id, bob.user_id}
    bob.ok("POST", f"/rooms/{room_id}/leave", {})
    assert alice.sync(alice_since)["device_lists"]["left"] == [bob.user_id]
    assert set(bob.sync(bob_since)["device_lists"]["left"]) == {alice.user_id, carol.user_id}
