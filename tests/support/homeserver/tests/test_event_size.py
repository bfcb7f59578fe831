"""The event size limit, as Synapse draws it: 65 536 bytes of the event's canonical JSON as a PDU."""
import json

import pytest

LIMIT = 65_536
STATE_TYPE = "org.example.sized"
TOO_LARGE = {"errcode": "M_TOO_LARGE", "error": "event too large"}
# Stands in for origin_server_ts before the server picks it; the same number of digits until the year 2286.
TIMESTAMP = 1_700_000_000_000


def canonical(value) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()


def largest_synapse_pdu(server_name: str, event: dict, replaces: str | None) -> dict:
    """The event as Synapse would build it in a version-10 room, each field Synapse adds at its largest:
    three auth events, ten prev events, the depth cap, one signature under a generated key ID."""
    event_id = "$" + "e" * 43
    pdu = {**event, "auth_events": [event_id] * 3, "prev_events": [event_id] * 10, "depth": 2 ** 53 - 1,
           "hashes": {"sha256": "h" * 43}, "signatures": {server_name: {"ed25519:a_Key1": "s" * 86}},
           "unsigned": {"age_ts": event["origin_server_ts"]}}
    if replaces is not None:
        pdu["unsigned"]["replaces_state"] = replaces
    return pdu


def padded_content(server, user, room_id: str, kind: str, char: str, size: int, replaces: str | None) -> dict:
    """Content whose event measures exactly `size` bytes, padded with `char` (and ASCII for the remainder)."""
    def event(pad: str) -> dict:
        fields = {"room_id": room_id, "sender": user.user_id, "origin_server_ts": TIMESTAMP}
        if kind == "message":
            return {**fields, "type": "m.room.message", "content": {"msgtype": "m.text", "body": pad}}
        return {**fields, "type": STATE_TYPE, "state_key": "k", "content": {"pad": pad}}

    def measured(pad: str) -> int:
        return len(canonical(largest_synapse_pdu(server.server_name, event(pad), replaces)))

    width = len(canonical(char)) - len(canonical(""))
    count, rest = divmod(size - measured(""), width)
    content = event(char * count + "a" * rest)["content"]
    assert measured(char * count + "a" * rest) == size
    return content


def put(user, room_id: str, kind: str, content: dict, txn_id: str = "t1"):
    if kind == "message":
        return user.call("PUT", f"/rooms/{room_id}/send/m.room.message/{txn_id}", content)
    return user.call("PUT", f"/rooms/{room_id}/state/{STATE_TYPE}/k", content)


def room_events(server, room_id: str) -> list[dict]:
    return server.control("GET", f"/rooms/{room_id}")["events"]


def synced_event_ids(user, since: str, room_id: str) -> list[str]:
    room = user.sync(since)["rooms"]["join"].get(room_id, {})
    return [event["event_id"] for part in ("timeline", "state") for event in room.get(part, {}).get("events", [])]


@pytest.mark.parametrize("excess, status", [(0, 200), (1, 413)])
@pytest.mark.parametrize("kind", ["message", "new state", "replacing state"])
@pytest.mark.parametrize("char", [
    "a",
    "é",  # two bytes of UTF-8
    "€",  # three
    "😀",  # four: one character to Python, a surrogate pair in \u escapes
    "\n",  # escaped as two bytes
])
def test_an_event_of_the_limit_is_kept_and_one_byte_more_is_refused(server, alice, char, kind, excess, status):
    room_id = alice.create_room()
    replaces = None
    if kind == "replacing state":
        replaces = put(alice, room_id, kind, {"pad": "small"}).json["event_id"]
    before = [event["event_id"] for event in room_events(server, room_id)]
    since = alice.sync()["next_batch"]
    content = padded_content(server, alice, room_id, "message" if kind == "message" else "state", char,
                             LIMIT + excess, replaces)

    reply = put(alice, room_id, kind, content)

    assert reply.status == status, reply.raw[:200]
    events = room_events(server, room_id)
    if status == 413:
        assert reply.json == TOO_LARGE
        assert [event["event_id"] for event in events] == before
        assert synced_event_ids(alice, since, room_id) == []
        if kind != "message":
            state = alice.call("GET", f"/rooms/{room_id}/state/{STATE_TYPE}/k")
            assert state.status == (404 if replaces is None else 200)
            assert replaces is None or state.json == {"pad": "small"}
        return
    event_id = reply.json["event_id"]
    assert [event["event_id"] for event in events] == before + [event_id]
    stored = events[-1]
    assert stored["content"] == content
    # The stand-in timestamp and event IDs had the stored ones' lengths: the limit was hit exactly.
    shape = {key: stored[key] for key in ("room_id", "sender", "type", "content", "origin_server_ts", "state_key")
             if key in stored}
    assert stored["unsigned"].get("replaces_state") == replaces
    assert len(canonical(largest_synapse_pdu(server.server_name, shape, replaces))) == LIMIT
    assert event_id in synced_event_ids(alice, since, room_id)


def test_a_refused_transaction_id_can_be_used_again_with_smaller_content(server, alice):
    room_id = alice.create_room()
    refused = put(alice, room_id, "message", {"msgtype": "m.text", "body": "€" * (LIMIT // 3)}, txn_id="again")
    assert (refused.status, refused.json) == (413, TOO_LARGE)

    small = {"msgtype": "m.text", "body": "short"}
    first = put(alice, room_id, "message", small, txn_id="again")
    repeat = put(alice, room_id, "message", small, txn_id="again")

    assert first.status == repeat.status == 200
    assert first.json["event_id"] == repeat.json["event_id"]
    messages = [event for event in room_events(server, room_id) if event["type"] == "m.room.message"]
    assert [(event["event_id"], event["content"]) for event in messages] == [(first.json["event_id"], small)]


@pytest.mark.parametrize("actor, kind, status, errcode", [
    ("outsider", "message", 403, "M_FORBIDDEN"),  # Synapse asks for membership before measuring
    ("outsider", "state", 403, "M_FORBIDDEN"),
    ("member", "state", 413, "M_TOO_LARGE"),  # and measures before it weighs the power to set state
])
def test_membership_is_checked_before_size_and_power_after(server, alice, bob, actor, kind, status, errcode):
    room_id = alice.create_room(preset="public_chat")
    if actor == "member":
        bob.ok("POST", f"/rooms/{room_id}/join")
    before = [event["event_id"] for event in room_events(server, room_id)]

    reply = put(bob, room_id, kind, {"pad": "a" * LIMIT})

    assert (reply.status, reply.json["errcode"]) == (status, errcode)
    assert [event["event_id"] for event in room_events(server, room_id)] == before
