"""The gateway header on every request, and access tokens on every authenticated endpoint."""
import pytest

from homeserver.testing import CLIENT_PREFIX

# (method, path, body): endpoints of every kind, with and without authentication
GUARDED = [
    ("GET", "/_matrix/client/versions", None),
    ("GET", CLIENT_PREFIX + "/login", None),
    ("POST", CLIENT_PREFIX + "/login", {"type": "m.login.password", "user": "nobody", "password": "x"}),
    ("GET", CLIENT_PREFIX + "/account/whoami", None),
    ("GET", CLIENT_PREFIX + "/sync", None),
    ("POST", "/_zelvo/ai/provision", None),
    ("GET", "/_matrix/client/r0/account/whoami", None),
    ("GET", CLIENT_PREFIX + "/no/such/endpoint", None),
]
AUTHENTICATED = [
    ("GET", CLIENT_PREFIX + "/account/whoami", None),
    ("GET", CLIENT_PREFIX + "/sync", None),
    ("POST", CLIENT_PREFIX + "/createRoom", {}),
    ("POST", CLIENT_PREFIX + "/keys/query", {"device_keys": {}}),
    ("PUT", CLIENT_PREFIX + "/sendToDevice/m.test/t1", {"messages": {}}),
    ("POST", "/_zelvo/ai/provision", None),
    ("GET", "/_matrix/client/r0/joined_rooms", None),
    ("GET", CLIENT_PREFIX + "/pushrules/", None),
]


@pytest.mark.parametrize("method, path, body", GUARDED)
@pytest.mark.parametrize("gateway_value, error", [(None, "Missing"), ("wrong-key", "Wrong"), ("", "Wrong")])
def test_requests_without_the_right_gateway_key_are_refused(server, method, path, body, gateway_value, error):
    headers = {} if gateway_value is None else {"X-ZELVO-Auth": gateway_value}
    reply = server.request(method, path, body, headers=headers, gateway=False)
    assert reply.status == 403
    assert reply.json["errcode"] == "M_FORBIDDEN"
    assert reply.json["error"].startswith(error)


@pytest.mark.parametrize("header_name", ["X-ZELVO-Auth", "x-zelvo-auth", "X-Zelvo-AUTH"])
def test_gateway_header_name_is_case_insensitive(server, header_name):
    reply = server.request("GET", "/_matrix/client/versions", headers={header_name: server.gateway_key},
                           gateway=False)
    assert reply.status == 200
    assert "v1.1" in reply.json["versions"]


@pytest.mark.parametrize("method, path, body", AUTHENTICATED)
@pytest.mark.parametrize("token, errcode", [(None, "M_MISSING_TOKEN"), ("syt_not_a_token", "M_UNKNOWN_TOKEN")])
def test_authenticated_endpoints_refuse_missing_and_unknown_tokens(server, method, path, body, token, errcode):
    reply = server.request(method, path, body, token=token)
    assert reply.status == 401
    assert reply.json["errcode"] == errcode
    assert isinstance(reply.json["error"], str)


@pytest.mark.parametrize("how", ["header", "query"])
def test_a_token_may_come_in_the_header_or_the_query(server, alice, how):
    if how == "header":
        reply = server.request("GET", CLIENT_PREFIX + "/account/whoami", token=alice.token)
    else:
        reply = server.request("GET", CLIENT_PREFIX + f"/account/whoami?access_token={alice.token}")
    assert reply.status == 200
    assert reply.json == {"user_id": alice.user_id, "device_id": alice.device_id, "is_guest": False}


def test_a_malformed_authorization_header_counts_as_no_token(server, alice):
    reply = server.request("GET", CLIENT_PREFIX + "/account/whoami", headers={"Authorization": f"Basic {alice.token}"})
    assert (reply.status, reply.json["errcode"]) == (401, "M_MISSING_TOKEN")


@pytest.mark.parametrize("path, status, errcode", [
    (CLIENT_PREFIX + "/no/such/endpoint", 404, "M_UNRECOGNIZED"),
    (CLIENT_PREFIX + "/account/whoami", 405, "M_UNRECOGNIZED"),  # exists, but not for DELETE
])
def test_unknown_endpoints_answer_with_matrix_errors(server, alice, path, status, errcode):
    reply = server.request("DELETE", path, token=alice.token)
    assert (reply.status, reply.json["errcode"]) == (status, errcode)


def test_malformed_json_bodies_are_refused(server, alice):
    not_json = server.request("POST", CLIENT_PREFIX + "/createRoom", "{oops", token=alice.token)
    not_object = server.request("POST", CLIENT_PREFIX + "/createRoom", "[1]", token=alice.token)
    assert (not_json.status, not_json.json["errcode"]) == (400, "M_NOT_JSON")
    assert (not_object.status, not_object.json["errcode"]) == (400, "M_BAD_JSON")


def test_logout_ends_the_device_and_its_tokens_but_not_other_devices(server):
    server.create_user("leaver")
    first, second = server.login("leaver"), server.login("leaver")
    same_device = server.login("leaver", device_id=first.device_id)
    first.ok("POST", "/logout", {})
    for ended in (first, same_device):
        assert ended.call("GET", "/account/whoami").json["errcode"] == "M_UNKNOWN_TOKEN"
    assert second.ok("GET", "/account/whoami")["device_id"] == second.device_id


def test_logout_all_ends_every_device(server):
    server.create_user("quitter")
    first, second = server.login("quitter"), server.login("quitter")
    first.ok("POST", "/logout/all", {})
    assert second.call("GET", "/account/whoami").status == 401
