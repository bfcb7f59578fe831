"""The control API's events for one user's syncs only: a stored event replayed with a new timestamp, and
a forged event served exactly as given, as a hostile server could."""
import pytest

FORGED = {"event_id": "", "type": "m.room.encrypted", "sender": "@someone:localhost", "origin_server_ts": 0,
          "content": {"algorithm": "m.megolm.v1.aes-sha2", "session_id": "nirgends", "ciphertext": "AwgA"}}


def shared_room(alice, bob) -> str:
    room_id = alice.create_room(invite=[bob.user_id])
    bob.ok("POST", f"/join/{room_id}", {})
    return room_id


def timeline(user, since: str, room_id: str) -> list[dict]:
    room = user.sync(since)["rooms"]["join"].get(room_id)
    return room["timeline"]["events"] if room else []


def control_post(server, path: str, body) -> int:
    return server.request("POST", "/_test" + path, body, gateway=False).status


def test_a_replay_reaches_only_the_named_users_next_sync_with_the_new_timestamp(server, alice, bob):
    room_id = shared_room(alice, bob)
    event_id = alice.send_text(room_id, "einmal")
    since = {user.user_id: user.sync()["next_batch"] for user in (alice, bob)}
    (original,) = [event for event in timeline(bob, None, room_id) if event["event_id"] == event_id]

    answer = server.control("POST", f"/rooms/{room_id}/replay",
                            {"user_id": bob.user_id, "event_id": event_id, "origin_server_ts": 4_102_444_800_000})
    later = bob.send_text(room_id, "danach")

    replayed, after = timeline(bob, since[bob.user_id], room_id)
    assert answer == {"origin_server_ts": 4_102_444_800_000}
    assert replayed["origin_server_ts"] == 4_102_444_800_000
    assert {**replayed, "origin_server_ts": 0, "unsigned": {}} == {**original, "origin_server_ts": 0, "unsigned": {}}
    assert after["event_id"] == later  # in its place in the stream
    assert [event["event_id"] for event in timeline(alice, since[alice.user_id], room_id)] == [later]
    assert [event["event_id"] for event in timeline(bob, bob.sync(since[bob.user_id])["next_batch"], room_id)] == []
    # The room's history holds the event once.
    history = server.control("GET", f"/rooms/{room_id}")["events"]
    assert [event["event_id"] for event in history].count(event_id) == 1


def test_a_replay_without_a_timestamp_takes_the_current_time(server, alice, bob):
    room_id = shared_room(alice, bob)
    event_id = alice.send_text(room_id, "nochmal")
    since = bob.sync()["next_batch"]
    sent_at = next(e for e in timeline(bob, None, room_id) if e["event_id"] == event_id)["origin_server_ts"]
    answer = server.control("POST", f"/rooms/{room_id}/replay", {"user_id": bob.user_id, "event_id": event_id})
    (replayed,) = timeline(bob, since, room_id)
    assert replayed["origin_server_ts"] == answer["origin_server_ts"] >= sent_at


def test_an_injected_event_is_served_as_given_to_that_user_alone(server, alice, bob):
    room_id = shared_room(alice, bob)
    since = {user.user_id: user.sync()["next_batch"] for user in (alice, bob)}
    assert server.control("POST", f"/rooms/{room_id}/inject", {"user_id": bob.user_id, "event": FORGED}) == {}
    (served,) = timeline(bob, since[bob.user_id], room_id)
    assert {name: served[name] for name in FORGED} == FORGED
    assert timeline(alice, since[alice.user_id], room_id) == []
    assert "" not in [event["event_id"] for event in server.control("GET", f"/rooms/{room_id}")["events"]]


@pytest.mark.parametrize("path, body, status", [
    ("replay", {"event_id": "$x"}, 400),
    ("replay", {"user_id": "BOB", "event_id": "$x", "origin_server_ts": True}, 400),
    ("replay", {"user_id": "BOB", "event_id": "$unbekannt"}, 404),
    ("replay", {"user_id": "CAROL", "event_id": "MESSAGE"}, 403),
    ("inject", {"user_id": "BOB"}, 400),
    ("inject", {"user_id": "BOB", "event": {**FORGED, "origin_server_ts": "0"}}, 400),
    ("inject", {"user_id": "BOB", "event": {key: FORGED[key] for key in FORGED if key != "event_id"}}, 400),
    ("inject", {"user_id": "BOB", "event": {**FORGED, "state_key": ""}}, 400),
    ("inject", {"user_id": "CAROL", "event": FORGED}, 403),
])
def test_requests_to_serve_events_are_checked(server, alice, bob, carol, path, body, status):
    room_id = shared_room(alice, bob)
    names = {"BOB": bob.user_id, "CAROL": carol.user_id, "MESSAGE": alice.send_text(room_id, "da")}
    body = {key: names.get(value, value) if isinstance(value, str) else value for key, value in body.items()}
    assert control_post(server, f"/rooms/{room_id}/{path}", body) == status


def test_events_are_served_only_in_rooms_that_exist(server, bob):
    for path, body in (("replay", {"event_id": "$x"}), ("inject", {"event": FORGED})):
        assert control_post(server, f"/rooms/!nirgends:localhost/{path}", {**body, "user_id": bob.user_id}) == 404
