"""Password log-in with ZELVO's extra "totp_code" member."""
import time

import pytest

from homeserver import totp
from homeserver.testing import CLIENT_PREFIX

MISSING = object()


@pytest.fixture(scope="module")
def secret(server) -> str:
    server.create_user("plain", "right")
    return server.create_user("guarded", "right", totp_secret=True)["totp_secret"]


def code_outside_the_window(secret: str) -> str:
    accepted = {totp.code_at(secret, time.time() + drift * totp.STEP_SECONDS) for drift in range(-3, 4)}
    return next(code for drift in range(5, 50)
                if (code := totp.code_at(secret, time.time() + drift * totp.STEP_SECONDS)) not in accepted)


def login_body(user: str, password: str, code) -> dict:
    body = {"type": "m.login.password", "identifier": {"type": "m.id.user", "user": user}, "password": password}
    if code is not MISSING:
        body["totp_code"] = code
    return body


@pytest.mark.parametrize("user, password, code, status, errcode", [
    ("plain", "right", MISSING, 200, None),
    ("plain", "right", "000000", 200, None),  # a code is ignored where none is needed
    ("plain", "wrong", MISSING, 403, "M_FORBIDDEN"),
    ("nobody", "right", MISSING, 403, "M_FORBIDDEN"),
    ("guarded", "right", MISSING, 401, "M_TOTP_REQUIRED"),
    ("guarded", "right", "", 401, "M_TOTP_INVALID"),
    ("guarded", "right", "outside", 401, "M_TOTP_INVALID"),
    ("guarded", "right", 123456, 401, "M_TOTP_INVALID"),
    ("guarded", "wrong", MISSING, 403, "M_FORBIDDEN"),  # no hint about a second factor before the password fits
    ("guarded", "wrong", "current", 403, "M_FORBIDDEN"),
    ("guarded", "right", "current", 200, None),
    ("guarded", "right", "previous", 200, None),
])
def test_login_outcomes(server, secret, user, password, code, status, errcode):
    code = {"current": totp.current_code(secret),
            "previous": totp.code_at(secret, time.time() - totp.STEP_SECONDS),
            "outside": code_outside_the_window(secret)}.get(code, code)
    reply = server.request("POST", CLIENT_PREFIX + "/login", login_body(user, password, code))
    assert reply.status == status, reply.raw
    if errcode is None:
        assert set(reply.json) == {"user_id", "access_token", "device_id", "home_server"}
        assert reply.json["user_id"] == f"@{user}:{server.server_name}"
        assert reply.json["home_server"] == server.server_name
    else:
        assert reply.json["errcode"] == errcode
        assert isinstance(reply.json["error"], str)


def test_the_control_api_gives_a_code_that_logs_in(server, secret):
    code = server.control("GET", f"/users/@guarded:{server.server_name}/totp")["code"]
    assert server.login("guarded", "right", totp_code=code).user_id == f"@guarded:{server.server_name}"


@pytest.mark.parametrize("body", [
    {"type": "m.login.password", "user": "plain", "password": "right"},  # before identifiers existed
    {"type": "m.login.password", "identifier": {"type": "m.id.user", "user": "@plain:localhost"}, "password": "right"},
    {"type": "m.login.password", "identifier": {"type": "m.id.user", "user": "PLAIN"}, "password": "right"},
])
def test_other_spellings_of_the_user(server, secret, body):
    reply = server.request("POST", CLIENT_PREFIX + "/login", body)
    assert (reply.status, reply.json.get("user_id")) == (200, "@plain:localhost")


@pytest.mark.parametrize("body, status", [
    ({"type": "m.login.token", "token": "x"}, 400),
    ({"type": "m.login.password", "identifier": {"type": "m.id.phone", "number": "1"}, "password": "x"}, 400),
    ({"type": "m.login.password", "identifier": {"type": "m.id.user", "user": "plain"}}, 400),
])
def test_unsupported_or_incomplete_logins_are_refused(server, secret, body, status):
    assert server.request("POST", CLIENT_PREFIX + "/login", body).status == status


def test_login_flows_offer_the_password(server):
    assert {"type": "m.login.password"} in server.request("GET", CLIENT_PREFIX + "/login").json["flows"]


def test_each_login_makes_a_new_device_unless_one_is_named(server, secret):
    first, second = server.login("plain", "right"), server.login("plain", "right")
    again = server.login("plain", "right", device_id=first.device_id)
    assert first.device_id != second.device_id
    assert again.device_id == first.device_id
    assert len({first.token, second.token, again.token}) == 3
    for user in (first, second, again):
        assert user.ok("GET", "/account/whoami")["device_id"] == user.device_id
