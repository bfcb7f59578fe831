"""Keys upload, query and claim, and to-device messages."""
import copy

import pytest

from homeserver.testing import MatrixUser


def device_keys(user: MatrixUser) -> dict:
    return {
        "user_id": user.user_id,
        "device_id": user.device_id,
        "algorithms": ["m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"],
        "keys": {f"curve25519:{user.device_id}": "3C5BFWi2Y8MaVvjM8M22DBmh24PmgR0nPvJOIArzgG4",
                 f"ed25519:{user.device_id}": "lEuiRJBit0IG6nUf5pUzWTUEsRVVe/HJkoKuEww9ULI"},
        "signatures": {user.user_id: {f"ed25519:{user.device_id}": "dSO80A01XiigH3uBiDVx/EjzaoycHcjq9lfQX0uWsqx"}},
        "unsigned": {"note": "ünïcödé kept as sent"},
    }


def one_time_key(name: str, fallback: bool = False) -> dict:
    key = {"key": f"key-{name}", "signatures": {"@x:localhost": {"ed25519:X": f"sig-{name}"}}}
    return {**key, "fallback": True} if fallback else key


def claim(by: MatrixUser, owner: MatrixUser) -> dict:
    answer = by.ok("POST", "/keys/claim", {"one_time_keys": {owner.user_id: {owner.device_id: "signed_curve25519"}}})
    assert answer["failures"] == {}
    return answer["one_time_keys"].get(owner.user_id, {}).get(owner.device_id, {})


def test_device_keys_are_served_exactly_as_uploaded(server, alice, bob):
    keys = device_keys(alice)
    answer = alice.ok("POST", "/keys/upload", {"device_keys": copy.deepcopy(keys)})
    assert answer == {"one_time_key_counts": {"signed_curve25519": 0}}
    query = bob.ok("POST", "/keys/query", {"device_keys": {alice.user_id: [], "@nobody:localhost": []}})
    assert query == {"device_keys": {alice.user_id: {alice.device_id: keys}, "@nobody:localhost": {}},
                     "master_keys": {}, "self_signing_keys": {}, "user_signing_keys": {}, "failures": {}}
    assert server.control("GET", f"/users/{alice.user_id}")["devices"][alice.device_id]["device_keys"] == keys


def test_query_can_name_devices(server):
    server.create_user("twodevices")
    first, second = server.login("twodevices"), server.login("twodevices")
    for user in (first, second):
        user.ok("POST", "/keys/upload", {"device_keys": device_keys(user)})

    def devices(names: list[str]) -> set[str]:
        return set(first.ok("POST", "/keys/query", {"device_keys": {first.user_id: names}})["device_keys"][first.user_id])

    assert devices([]) == {first.device_id, second.device_id}
    assert devices([second.device_id]) == {second.device_id}
    assert devices(["UNKNOWN"]) == set()


@pytest.mark.parametrize("body", [
    {"device_keys": {"user_id": "@someone:localhost", "device_id": "X", "keys": {}}},
    {"one_time_keys": {"no-algorithm": {"key": "k"}}},
    {"one_time_keys": []},
])
def test_uploads_that_do_not_fit_are_refused(server, alice, body):
    reply = alice.call("POST", "/keys/upload", body)
    assert (reply.status, reply.json["errcode"]) == (400, "M_INVALID_PARAM")


def test_one_time_keys_go_out_once_then_the_fallback_stands_in(server, alice, bob):
    counts = alice.ok("POST", "/keys/upload", {
        "one_time_keys": {"signed_curve25519:AAAAAQ": one_time_key("1"), "signed_curve25519:AAAAAg": one_time_key("2")},
        "fallback_keys": {"signed_curve25519:AAAAFB": one_time_key("fb", fallback=True)},
    })["one_time_key_counts"]
    assert counts == {"signed_curve25519": 2}
    first_sync = alice.sync()
    assert first_sync["device_one_time_keys_count"] == {"signed_curve25519": 2}
    assert first_sync["device_unused_fallback_key_types"] == ["signed_curve25519"]

    claimed = [claim(bob, alice) for _ in range(4)]
    assert claimed[0] == {"signed_curve25519:AAAAAQ": one_time_key("1")}
    assert claimed[1] == {"signed_curve25519:AAAAAg": one_time_key("2")}
    assert claimed[2] == claimed[3] == {"signed_curve25519:AAAAFB": one_time_key("fb", fallback=True)}

    after = alice.sync()
    assert after["device_one_time_keys_count"] == {"signed_curve25519": 0}
    assert after["device_unused_fallback_key_types"] == []
    alice.ok("POST", "/keys/upload", {"fallback_keys": {"signed_curve25519:AAAAFC": one_time_key("fb2", True)}})
    assert alice.sync()["device_unused_fallback_key_types"] == ["signed_curve25519"]


def test_claiming_from_a_device_without_keys_gives_nothing(server, alice, bob):
    assert claim(bob, alice) == {}


def test_a_one_time_key_id_cannot_be_reused_for_other_content(server, alice):
    alice.ok("POST", "/keys/upload", {"one_time_keys": {"signed_curve25519:A": one_time_key("a")}})
    same_again = alice.ok("POST", "/keys/upload", {"one_time_keys": {"signed_curve25519:A": one_time_key("a")}})
    assert same_again["one_time_key_counts"] == {"signed_curve25519": 1}
    conflicting = alice.call("POST", "/keys/upload", {"one_time_keys": {
        "signed_curve25519:B": one_time_key("b"), "signed_curve25519:A": one_time_key("other")}})
    assert conflicting.status == 400
    stored = server.control("GET", f"/users/{alice.user_id}")["devices"][alice.device_id]["one_time_keys"]
    assert stored == {"signed_curve25519:A": one_time_key("a")}  # nothing of the refused upload was kept


def test_to_device_messages_reach_the_named_or_all_devices_once(server, alice):
    server.create_user("receiver")
    first, second = server.login("receiver"), server.login("receiver")
    since = {user.device_id: user.sync()["next_batch"] for user in (first, second)}

    def inbox(user: MatrixUser) -> list[dict]:
        return [event["content"] for event in user.sync(since[user.device_id])["to_device"]["events"]]

    alice.ok("PUT", "/sendToDevice/m.test/a", {"messages": {first.user_id: {first.device_id: {"to": "first"}}}})
    alice.ok("PUT", "/sendToDevice/m.test/b", {"messages": {first.user_id: {"*": {"to": "all"}}}})
    alice.ok("PUT", "/sendToDevice/m.test/b", {"messages": {first.user_id: {"*": {"to": "all"}}}})  # repeated txn
    alice.ok("PUT", "/sendToDevice/m.test/c", {"messages": {first.user_id: {"GONE": {"to": "nobody"}},
                                                            "@nobody:localhost": {"*": {"to": "nobody"}}}})
    assert inbox(first) == [{"to": "first"}, {"to": "all"}]
    assert inbox(second) == [{"to": "all"}]


def test_held_to_device_messages_arrive_in_order_once_released(server, alice):
    server.create_user("late")
    receiver = server.login("late")
    since = receiver.sync()["next_batch"]
    server.control("POST", "/to_device/hold", {"user_id": receiver.user_id, "hold": True})
    alice.ok("PUT", "/sendToDevice/m.test/h1", {"messages": {receiver.user_id: {"*": {"n": 1}}}})
    alice.ok("PUT", "/sendToDevice/m.test/h2", {"messages": {receiver.user_id: {receiver.device_id: {"n": 2}}}})
    held = receiver.sync(since)
    assert held["to_device"]["events"] == []
    assert server.control("POST", "/to_device/hold", {"user_id": receiver.user_id, "hold": False}) == {"released": 2}
    released = receiver.sync(held["next_batch"])
    assert [event["content"] for event in released["to_device"]["events"]] == [{"n": 1}, {"n": 2}]

    server.control("POST", "/to_device/hold", {"user_id": receiver.user_id, "hold": True})
    alice.ok("PUT", "/sendToDevice/m.test/h3", {"messages": {receiver.user_id: {"*": {"n": 3}}}})
    assert server.control("POST", "/to_device/hold",
                          {"user_id": receiver.user_id, "hold": False, "discard": True}) == {"released": 1}
    alice.ok("PUT", "/sendToDevice/m.test/h4", {"messages": {receiver.user_id: {"*": {"n": 4}}}})
    assert [event["content"] for event in receiver.sync(released["next_batch"])["to_device"]["events"]] == [{"n": 4}]


def test_send_to_device_needs_messages(server, alice):
    assert alice.call("PUT", "/sendToDevice/m.test/x", {"messages": {"@a:localhost": ["not", "a", "map"]}}).status == 400
