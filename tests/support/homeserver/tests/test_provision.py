"""ZELVO's provisioning of a user's AI account."""
from homeserver.testing import CLIENT_PREFIX

PROVISION = "/_zelvo/ai/provision"


def provision(server, token: str, **kwargs):
    # Sent as the bridge sends it: JSON content type, no body.
    return server.request("POST", PROVISION, token=token, headers={"Content-Type": "application/json"}, **kwargs)


def test_first_provisioning_creates_the_ai_account_of_the_caller(server):
    server.create_user("owner")
    owner = server.login("owner")
    reply = provision(server, owner.token)
    assert reply.status == 200
    assert reply.json == {"user_id": "@owner-ai:localhost", "access_token": reply.json["access_token"],
                          "homeserver": server.url}
    ai_whoami = server.request("GET", CLIENT_PREFIX + "/account/whoami", token=reply.json["access_token"])
    assert ai_whoami.json["user_id"] == "@owner-ai:localhost"
    assert server.control("GET", "/users/@owner-ai:localhost")["owner"] == owner.user_id


def test_repeated_provisioning_keeps_the_account_and_gives_a_new_working_token(server):
    server.create_user("repeater")
    owner = server.login("repeater")
    first, second = provision(server, owner.token).json, provision(server, owner.token).json
    assert first["user_id"] == second["user_id"] == "@repeater-ai:localhost"
    assert first["access_token"] != second["access_token"]
    devices = set()
    for answer in (first, second):  # earlier tokens stay valid, each on its own device
        whoami = server.request("GET", CLIENT_PREFIX + "/account/whoami", token=answer["access_token"]).json
        assert whoami["user_id"] == "@repeater-ai:localhost"
        devices.add(whoami["device_id"])
    assert len(devices) == 2


def test_provisioning_needs_a_token_of_a_person(server):
    server.create_user("parent")
    ai_token = provision(server, server.login("parent").token).json["access_token"]
    without = server.request("POST", PROVISION)
    by_ai = provision(server, ai_token)
    assert (without.status, without.json["errcode"]) == (401, "M_MISSING_TOKEN")
    assert (by_ai.status, by_ai.json["errcode"]) == (403, "M_FORBIDDEN")


def test_the_ai_account_cannot_log_in_with_a_password(server):
    server.create_user("keeper")
    provision(server, server.login("keeper").token)
    reply = server.request("POST", CLIENT_PREFIX + "/login",
                           {"type": "m.login.password", "user": "keeper-ai", "password": ""})
    assert (reply.status, reply.json["errcode"]) == (403, "M_FORBIDDEN")


def test_a_person_named_like_an_ai_account_blocks_provisioning_instead_of_being_taken_over(server):
    server.create_user("twin")
    server.create_user("twin-ai")
    reply = provision(server, server.login("twin").token)
    assert reply.status == 403


def test_sign_in_with_totp_then_provisioning(server):
    server.create_user("careful", totp_secret=True)
    code = server.control("GET", "/users/@careful:localhost/totp")["code"]
    owner = server.login("careful", totp_code=code)
    assert provision(server, owner.token).json["user_id"] == "@careful-ai:localhost"
