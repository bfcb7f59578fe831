"""Rooms: creation, membership rules, power levels, state, sending, profiles, members and history."""
import itertools
from urllib.parse import quote

import pytest

ENCRYPTION = {"type": "m.room.encryption", "state_key": "", "content": {"algorithm": "m.megolm.v1.aes-sha2"}}
_txn_ids = itertools.count()


def room_events(server, room_id: str) -> list[dict]:
    return server.control("GET", f"/rooms/{room_id}")["events"]


def test_create_room_applies_its_parts_in_order(server, alice, bob):
    room_id = alice.create_room(preset="trusted_private_chat", is_direct=True, invite=[bob.user_id],
                                initial_state=[ENCRYPTION], name="CL", topic="Thema")
    events = room_events(server, room_id)
    assert [(event["type"], event.get("state_key")) for event in events] == [
        ("m.room.create", ""), ("m.room.member", alice.user_id), ("m.room.power_levels", ""),
        ("m.room.join_rules", ""), ("m.room.history_visibility", ""), ("m.room.guest_access", ""),
        ("m.room.encryption", ""), ("m.room.name", ""), ("m.room.topic", ""), ("m.room.member", bob.user_id),
    ]
    by_type = {event["type"]: event for event in events}
    assert by_type["m.room.create"]["content"]["creator"] == alice.user_id
    assert by_type["m.room.join_rules"]["content"] == {"join_rule": "invite"}
    assert by_type["m.room.encryption"]["content"] == {"algorithm": "m.megolm.v1.aes-sha2"}
    assert by_type["m.room.name"]["content"] == {"name": "CL"}
    invite = events[-1]
    assert (invite["sender"], invite["content"]["membership"], invite["content"]["is_direct"]) == \
           (alice.user_id, "invite", True)
    assert len({event["event_id"] for event in events}) == len(events)
    assert all(event["event_id"].startswith("$") and event["room_id"] == room_id for event in events)
    assert all(isinstance(event["origin_server_ts"], int) and event["origin_server_ts"] > 1_600_000_000_000
               for event in events)


@pytest.mark.parametrize("preset, join_rule, invitee_power", [
    ("private_chat", "invite", 0),
    ("trusted_private_chat", "invite", 100),
    ("public_chat", "public", 0),
])
def test_presets_set_join_rule_and_invitee_power(server, alice, bob, preset, join_rule, invitee_power):
    room_id = alice.create_room(preset=preset, invite=[bob.user_id])
    assert alice.ok("GET", f"/rooms/{room_id}/state/m.room.join_rules")["join_rule"] == join_rule
    users = alice.ok("GET", f"/rooms/{room_id}/state/m.room.power_levels/")["users"]
    assert users.get(alice.user_id) == 100
    assert users.get(bob.user_id, 0) == invitee_power


@pytest.mark.parametrize("body", [
    {"preset": "secret_chat"},
    {"invite": ["@nobody:localhost"]},
    {"invite": "@alice1:localhost"},
    {"initial_state": [{"type": "m.room.member", "state_key": "@x:localhost", "content": {}}]},
])
def test_create_room_refuses_bad_requests_without_creating_anything(server, alice, body):
    reply = alice.call("POST", "/createRoom", body)
    assert reply.status in (400, 404)
    assert alice.ok("GET", "/joined_rooms")["joined_rooms"] == []


def _act(user, action: str, room_id: str, target):
    paths = {
        "join": ("POST", f"/join/{quote(room_id)}", {}),
        "leave": ("POST", f"/rooms/{room_id}/leave", {}),
        "forget": ("POST", f"/rooms/{room_id}/forget", {}),
        "invite": ("POST", f"/rooms/{room_id}/invite", {"user_id": target and target.user_id}),
        "kick": ("POST", f"/rooms/{room_id}/kick", {"user_id": target and target.user_id}),
        "ban": ("POST", f"/rooms/{room_id}/ban", {"user_id": target and target.user_id}),
        "send": ("PUT", f"/rooms/{room_id}/send/m.room.message/{next(_txn_ids)}", {"msgtype": "m.text", "body": "x"}),
        "name": ("PUT", f"/rooms/{room_id}/state/m.room.name", {"name": "N"}),
        "state": ("GET", f"/rooms/{room_id}/state", None),
        "history": ("GET", f"/rooms/{room_id}/messages?dir=b", None),
    }
    method, path, body = paths[action]
    return user.call(method, path, body)


MEMBERSHIP_WALK = [
    # (actor, action, target, status) — run in order in one private room created by alice
    ("bob", "send", None, 403),
    ("bob", "join", None, 403),       # no invitation to a private room
    ("bob", "invite", "carol", 403),  # only members invite
    ("bob", "state", None, 403),
    ("alice", "invite", "bob", 200),
    ("alice", "invite", "bob", 200),  # inviting again changes nothing
    ("bob", "send", None, 403),       # invited is not joined
    ("bob", "history", None, 403),
    ("bob", "join", None, 200),
    ("bob", "join", None, 200),       # joining again changes nothing
    ("bob", "send", None, 200),
    ("bob", "name", None, 403),       # state needs power 50, members have 0
    ("alice", "name", None, 200),
    ("bob", "invite", "carol", 200),
    ("alice", "invite", "bob", 403),  # already joined
    ("carol", "join", None, 200),
    ("bob", "kick", "carol", 403),    # kicking needs power
    ("alice", "kick", "carol", 200),
    ("carol", "send", None, 403),
    ("carol", "join", None, 403),     # a kick ends the invitation too
    ("carol", "history", None, 200),  # former members see the history up to their departure
    ("bob", "leave", None, 200),
    ("bob", "send", None, 403),
    ("bob", "leave", None, 403),
    ("bob", "forget", None, 200),
    ("alice", "ban", "bob", 200),
    ("alice", "invite", "bob", 403),  # banned
    ("bob", "join", None, 403),
    ("alice", "forget", None, 400),   # still joined
    ("alice", "kick", "alice", 403),  # not above oneself
]


def test_membership_rules_along_one_room_history(server, alice, bob, carol):
    people = {"alice": alice, "bob": bob, "carol": carol}
    room_id = alice.create_room(preset="private_chat")
    for step, (actor, action, target, status) in enumerate(MEMBERSHIP_WALK):
        reply = _act(people[actor], action, room_id, people.get(target))
        assert reply.status == status, f"step {step}: {actor} {action} {target}: {reply.raw!r}"
        if status != 200:
            assert reply.json["errcode"] in ("M_FORBIDDEN", "M_UNKNOWN")
    members = server.control("GET", f"/rooms/{room_id}")["members"]
    assert members == {alice.user_id: "join", bob.user_id: "ban", carol.user_id: "leave"}


def test_anyone_may_join_a_public_room(server, alice, bob):
    room_id = alice.create_room(preset="public_chat")
    assert _act(bob, "join", room_id, None).status == 200
    assert _act(bob, "send", room_id, None).status == 200


@pytest.mark.parametrize("action, status", [("join", 404), ("send", 404), ("leave", 404)])
def test_unknown_rooms(server, alice, action, status):
    assert _act(alice, action, "!nowhere:localhost", None).status == status


def test_room_aliases_are_not_served(server, alice):
    assert alice.call("POST", "/join/%23lobby:localhost", {}).status == 404


def test_a_repeated_transaction_id_gives_the_same_event_once(server, alice):
    second_device = server.login(alice.user_id.split(":")[0][1:])
    room_id = alice.create_room()
    other_room = alice.create_room()
    first = alice.send_text(room_id, "hallo", txn_id="txn1")
    repeat = alice.send_text(room_id, "hallo", txn_id="txn1")
    from_other_device = second_device.send_text(room_id, "hallo", txn_id="txn1")
    in_other_room = alice.send_text(other_room, "hallo", txn_id="txn1")
    assert first == repeat
    assert len({first, from_other_device, in_other_room}) == 3
    bodies = [event["event_id"] for event in room_events(server, room_id) if event["type"] == "m.room.message"]
    assert bodies == [first, from_other_device]


def test_state_by_type_and_key(server, alice):
    room_id = alice.create_room()
    event_id = alice.ok("PUT", f"/rooms/{room_id}/state/m.room.topic", {"topic": "eins"})["event_id"]
    alice.ok("PUT", f"/rooms/{room_id}/state/org.example.thing/a%2Fb", {"value": 1})
    assert alice.ok("GET", f"/rooms/{room_id}/state/m.room.topic")["topic"] == "eins"
    assert alice.ok("GET", f"/rooms/{room_id}/state/m.room.topic/") == {"topic": "eins"}
    assert alice.ok("GET", f"/rooms/{room_id}/state/org.example.thing/a%2Fb") == {"value": 1}
    missing = alice.call("GET", f"/rooms/{room_id}/state/m.room.name/")
    assert (missing.status, missing.json["errcode"]) == (404, "M_NOT_FOUND")
    everything = alice.ok("GET", f"/rooms/{room_id}/state")
    assert {(event["type"], event["state_key"]) for event in everything} >= {
        ("m.room.topic", ""), ("org.example.thing", "a/b"), ("m.room.member", alice.user_id)}
    assert event_id in {event["event_id"] for event in everything}
    assert alice.call("PUT", f"/rooms/{room_id}/state/m.room.member/{alice.user_id}",
                      {"membership": "leave"}).status == 403


def test_power_levels_can_be_changed_by_the_creator(server, alice, bob):
    room_id = alice.create_room(preset="public_chat")
    _act(bob, "join", room_id, None)
    levels = alice.ok("GET", f"/rooms/{room_id}/state/m.room.power_levels")
    levels["users"][bob.user_id] = 50
    alice.ok("PUT", f"/rooms/{room_id}/state/m.room.power_levels", levels)
    assert _act(bob, "name", room_id, None).status == 200


def test_display_name_changes_reach_joined_rooms_only(server, alice, bob):
    joined = alice.create_room()
    invited = bob.create_room(invite=[alice.user_id])
    alice.ok("PUT", f"/profile/{alice.user_id}/displayname", {"displayname": "OL"})
    assert alice.ok("GET", f"/profile/{alice.user_id}/displayname") == {"displayname": "OL"}
    assert alice.ok("GET", f"/profile/{alice.user_id}") == {"displayname": "OL"}
    last = room_events(server, joined)[-1]
    assert (last["type"], last["state_key"], last["content"]) == \
           ("m.room.member", alice.user_id, {"membership": "join", "displayname": "OL"})
    assert last["unsigned"]["prev_content"]["membership"] == "join"
    assert room_events(server, invited)[-1]["content"]["membership"] == "invite"
    assert bob.call("PUT", f"/profile/{alice.user_id}/displayname", {"displayname": "X"}).status == 403
    assert alice.ok("GET", f"/profile/{alice.user_id}/avatar_url") == {"avatar_url": None}
    assert alice.call("GET", "/profile/@nobody:localhost").status == 404


def test_members_with_membership_filters(server, alice, bob, carol):
    room_id = alice.create_room(preset="public_chat", invite=[carol.user_id])
    _act(bob, "join", room_id, None)
    _act(bob, "leave", room_id, None)

    def members(query: str) -> dict:
        chunk = alice.ok("GET", f"/rooms/{room_id}/members{query}")["chunk"]
        return {event["state_key"]: event["content"]["membership"] for event in chunk}

    assert members("") == {alice.user_id: "join", bob.user_id: "leave", carol.user_id: "invite"}
    assert members("?membership=join") == {alice.user_id: "join"}
    assert members("?not_membership=leave") == {alice.user_id: "join", carol.user_id: "invite"}
    joined = alice.ok("GET", f"/rooms/{room_id}/joined_members")["joined"]
    assert joined == {alice.user_id: {"display_name": alice.user_id[1:].split(":")[0], "avatar_url": None}}
    assert bob.call("GET", f"/rooms/{room_id}/members").status == 403


def test_messages_paginate_backwards_and_forwards(server, alice):
    room_id = alice.create_room()
    sent = [alice.send_text(room_id, f"m{number}") for number in range(5)]
    pages, token = [], None
    while True:
        query = "dir=b&limit=3" + (f"&from={token}" if token else "")
        page = alice.ok("GET", f"/rooms/{room_id}/messages?{query}")
        pages.append([event["event_id"] for event in page["chunk"]])
        token = page.get("end")
        if token is None:
            break
    backwards = [event_id for page in pages for event_id in page]
    assert backwards[:5] == list(reversed(sent))
    assert backwards == list(reversed([event["event_id"] for event in room_events(server, room_id)]))
    assert all(len(page) <= 3 for page in pages)
    forwards = alice.ok("GET", f"/rooms/{room_id}/messages?dir=f&limit=100&from=s0")["chunk"]
    assert [event["event_id"] for event in forwards] == list(reversed(backwards))
    assert alice.call("GET", f"/rooms/{room_id}/messages?dir=x").status == 400


def test_account_data_round_trip(server, alice, bob):
    direct = {bob.user_id: ["!a:localhost"]}
    room_id = alice.create_room()
    alice.ok("PUT", f"/user/{alice.user_id}/account_data/m.direct", direct)
    alice.ok("PUT", f"/user/{alice.user_id}/rooms/{room_id}/account_data/m.tag", {"tags": {}})
    assert alice.ok("GET", f"/user/{alice.user_id}/account_data/m.direct") == direct
    assert alice.ok("GET", f"/user/{alice.user_id}/rooms/{room_id}/account_data/m.tag") == {"tags": {}}
    assert alice.call("GET", f"/user/{alice.user_id}/account_data/m.other").status == 404
    assert bob.call("GET", f"/user/{alice.user_id}/account_data/m.direct").status == 403
    assert bob.call("PUT", f"/user/{alice.user_id}/account_data/m.direct", {}).status == 403
    view = server.control("GET", f"/users/{alice.user_id}")
    assert view["account_data"] == {"m.direct": direct}
    assert view["room_account_data"] == {room_id: {"m.tag": {"tags": {}}}}


def test_typing_and_receipts_need_a_joined_member_acting_for_itself(server, alice, bob):
    room_id = alice.create_room()
    assert alice.call("PUT", f"/rooms/{room_id}/typing/{alice.user_id}", {"typing": True, "timeout": 1000}).status == 200
    assert alice.call("PUT", f"/rooms/{room_id}/typing/{bob.user_id}", {"typing": True}).status == 403
    assert bob.call("PUT", f"/rooms/{room_id}/typing/{bob.user_id}", {"typing": True}).status == 403
    assert alice.call("PUT", f"/rooms/{room_id}/typing/{alice.user_id}", {"typing": "yes"}).status == 400
    event_id = alice.send_text(room_id, "gelesen?")
    assert alice.ok("POST", f"/rooms/{room_id}/receipt/m.read/{event_id}", {}) == {}
    assert alice.ok("POST", f"/rooms/{room_id}/read_markers", {"m.fully_read": event_id}) == {}
    assert bob.call("POST", f"/rooms/{room_id}/read_markers", {}).status == 403
