"""The /_test/ control API: injected faults, token revocation, the request log and user creation."""
import base64
import http.client
import json
import time

import pytest

from homeserver.testing import CLIENT_PREFIX

WHOAMI = CLIENT_PREFIX + "/account/whoami"
V3_SYNC = CLIENT_PREFIX + "/sync"
R0_SYNC = "/_matrix/client/r0/sync"


@pytest.fixture(autouse=True)
def no_faults_left(server):
    server.control("DELETE", "/faults")


def clear_log(server) -> None:
    server.control("DELETE", "/requests")


@pytest.mark.parametrize("spec, requests, statuses", [
    ({"path": WHOAMI, "status": 502}, [WHOAMI, WHOAMI], [502, 200]),
    ({"path": "/_matrix/client/", "status": 500, "count": 2}, [WHOAMI, V3_SYNC, WHOAMI], [500, 500, 200]),
    ({"path_regex": r"^/_matrix/client/(r0|v3)/sync$", "count": 2, "status": 429},
     [R0_SYNC, WHOAMI, V3_SYNC, V3_SYNC], [429, 200, 429, 200]),
    ({"path": WHOAMI, "method": "post", "status": 500}, [WHOAMI], [200]),
    ({"path": WHOAMI, "method": "GET", "status": 500}, [WHOAMI, WHOAMI], [500, 200]),
])
def test_faults_hit_the_next_matching_requests_as_often_as_told(server, alice, spec, requests, statuses):
    server.add_fault(**spec)
    assert [alice.hs.request("GET", path, token=alice.token).status for path in requests] == statuses


@pytest.mark.parametrize("body, content_type, raw", [
    ({"errcode": "M_UNKNOWN", "error": "kaputt"}, "application/json", b'{"errcode": "M_UNKNOWN", "error": "kaputt"}'),
    ("<html>Bad Gateway</html>", "text/plain", b"<html>Bad Gateway</html>"),
])
def test_a_fault_answers_with_the_given_body_and_headers(server, body, content_type, raw):
    server.add_fault(path="/_matrix/client/versions", status=401, body=body, headers={"Retry-After": "7"})
    reply = server.request("GET", "/_matrix/client/versions")
    headers = {name.lower(): value for name, value in reply.headers}
    assert (reply.status, reply.raw) == (401, raw)
    assert headers["retry-after"] == "7"
    assert headers["content-type"].startswith(content_type)


def test_a_fault_comes_before_the_gateway_check(server):
    server.add_fault(path="/_matrix/client/versions", status=503)
    assert server.request("GET", "/_matrix/client/versions", gateway=False).status == 503


def test_a_delay_holds_the_answer_back_then_serves_it(server, alice):
    server.add_fault(path=WHOAMI, delay_ms=300)
    started = time.monotonic()
    reply = alice.call("GET", "/account/whoami")
    assert time.monotonic() - started >= 0.3
    assert reply.json["user_id"] == alice.user_id


def test_a_delay_can_precede_an_error(server, alice):
    server.add_fault(path=WHOAMI, delay_ms=100, status=504)
    assert alice.call("GET", "/account/whoami").status == 504


def test_a_dropped_connection_gets_no_answer_at_all(server, alice):
    clear_log(server)
    server.add_fault(path=WHOAMI, drop=True)
    with pytest.raises(ConnectionError):
        alice.call("GET", "/account/whoami")
    assert alice.call("GET", "/account/whoami").status == 200
    assert [entry["status"] for entry in server.requests()] == [None, 200]


@pytest.mark.parametrize("spec, status", [({"status": 503}, 503), ({"drop": True}, None)])
def test_an_outage_hits_every_matching_request_until_its_time_is_up(server, alice, spec, status):
    clear_log(server)
    server.add_fault(path=WHOAMI, duration_ms=1000, **spec)
    for _ in range(3):
        try:
            alice.call("GET", "/account/whoami")
        except ConnectionError:
            pass
    assert alice.call("GET", "/joined_rooms").status == 200  # another path is not affected
    time.sleep(1.0)
    assert alice.call("GET", "/account/whoami").status == 200
    assert [entry["status"] for entry in server.requests()] == [status] * 3 + [200, 200]


def test_clearing_faults_removes_the_pending_ones(server, alice):
    server.add_fault(path=WHOAMI, status=500, count=5)
    server.control("DELETE", "/faults")
    assert alice.call("GET", "/account/whoami").status == 200


@pytest.mark.parametrize("spec", [
    {"status": 500},
    {"path": "/a", "path_regex": "/a", "status": 500},
    {"path": "/a"},
    {"path": "/a", "drop": True, "status": 500},
    {"path": "/a", "status": 1000},
    {"path": "/a", "count": 0, "status": 500},
    {"path_regex": "(", "status": 500},
    {"path": "/a", "status": 500, "duration_ms": 0},
    {"path": "/a", "status": 500, "duration_ms": 1000, "count": 2},
])
def test_fault_specifications_that_make_no_sense_are_refused(server, spec):
    assert server.request("POST", "/_test/faults", spec, gateway=False).status == 400


def test_a_revoked_token_stops_working_and_others_do_not(server, alice):
    same_device = server.login(alice.user_id[1:].split(":")[0], device_id=alice.device_id)
    server.control("POST", "/tokens/revoke", {"access_token": alice.token})
    reply = alice.call("GET", "/account/whoami")
    assert (reply.status, reply.json["errcode"], reply.json["soft_logout"]) == (401, "M_UNKNOWN_TOKEN", False)
    assert same_device.call("GET", "/account/whoami").status == 200
    assert server.request("POST", "/_test/tokens/revoke", {"access_token": alice.token}, gateway=False).status == 404


def test_the_log_keeps_headers_in_order_and_spelling_as_received(server, alice):
    clear_log(server)
    path = f"{CLIENT_PREFIX}/createRoom?x=%21y&z=1"
    body = json.dumps({"name": "Grüße"}).encode()
    headers = [("Host", "127.0.0.1"), ("x-zelvo-auth", server.gateway_key), ("Authorization", f"Bearer {alice.token}"),
               ("Content-Type", "application/json"), ("X-Repeated", "one"), ("x-repeated", "two"),
               ("Content-Length", str(len(body)))]
    connection = http.client.HTTPConnection(server.url.split("//")[1], timeout=30)
    try:
        connection.putrequest("POST", path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers:
            connection.putheader(name, value)
        connection.endheaders(body)
        assert connection.getresponse().status == 200
    finally:
        connection.close()
    (entry,) = server.requests()
    assert entry == {"method": "POST", "path": path, "headers": [list(header) for header in headers],
                     "body": '{"name": "Gr\\u00fc\\u00dfe"}', "body_encoding": "text", "status": 200}


def test_the_log_keeps_arrival_order_binary_bodies_and_refused_requests(server, alice):
    clear_log(server)
    alice.call("GET", "/account/whoami")
    server.request("POST", "/_matrix/client/versions", b"\xff\x00\x01", gateway=False)
    server.control("GET", f"/users/{alice.user_id}")  # the control API itself is not logged
    entries = server.requests()
    assert [(entry["method"], entry["path"], entry["status"]) for entry in entries] == [
        ("GET", WHOAMI, 200), ("POST", "/_matrix/client/versions", 403)]
    assert (entries[1]["body_encoding"], base64.b64decode(entries[1]["body"])) == ("base64", b"\xff\x00\x01")
    clear_log(server)
    assert server.requests() == []


@pytest.mark.parametrize("body, errcode", [
    ({"username": "Bad Name!", "password": "x"}, "M_INVALID_USERNAME"),
    ({"username": "nopassword"}, "M_INVALID_PARAM"),
    ({"username": "badsecret", "password": "x", "totp_secret": "not base32 !"}, "M_INVALID_PARAM"),
])
def test_user_creation_checks_its_input(server, body, errcode):
    reply = server.request("POST", "/_test/users", body, gateway=False)
    assert (reply.status, reply.json["errcode"]) == (400, errcode)


def test_user_names_are_unique(server):
    server.create_user("unique")
    reply = server.request("POST", "/_test/users", {"username": "unique", "password": "y"}, gateway=False)
    assert (reply.status, reply.json["errcode"]) == (400, "M_USER_IN_USE")


def test_state_views_of_unknown_things_are_not_found(server):
    assert server.request("GET", "/_test/users/@nobody:localhost", gateway=False).status == 404
    assert server.request("GET", "/_test/rooms/!nowhere:localhost", gateway=False).status == 404
    server.create_user("nosecret")
    assert server.request("GET", "/_test/users/@nosecret:localhost/totp", gateway=False).status == 404


def test_the_user_view_shows_devices_rooms_and_owner(server, alice, bob):
    room_id = alice.create_room(invite=[bob.user_id])
    view = server.control("GET", f"/users/{bob.user_id}")
    assert view["user_id"] == bob.user_id and view["owner"] is None
    assert view["rooms"] == {room_id: "invite"}
    assert list(view["devices"]) == [bob.device_id]
    assert view["devices"][bob.device_id]["device_keys"] is None
