"""The command line and the start-up line that C++ tests parse."""
import re

from homeserver.testing import start, stop

KEY = "Given-Key-0123456789abcde"


def test_startup_line_describes_a_loopback_server_with_a_random_gateway_key():
    process, running = start()
    try:
        info = running.info
        assert set(info) == {"url", "gateway_key", "control", "server_name", "pid"}
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+", info["url"])
        assert re.fullmatch(r"[A-Za-z0-9-]{25}", info["gateway_key"])
        assert info["control"] == info["url"] + "/_test"
        assert info["server_name"] == "localhost"
        assert info["pid"] == process.pid
        assert running.request("GET", "/_matrix/client/versions").status == 200
    finally:
        assert stop(process) == 0  # SIGTERM ends it cleanly


def test_gateway_key_and_server_name_come_from_the_command_line():
    process, running = start("--gateway-key", KEY, "--server-name", "zelvo.test")
    try:
        assert running.gateway_key == KEY
        assert running.create_user("dora")["user_id"] == "@dora:zelvo.test"
        assert running.login("dora").user_id == "@dora:zelvo.test"
    finally:
        stop(process)


def test_two_servers_get_different_ports_and_keys():
    first_process, first = start()
    second_process, second = start()
    try:
        assert first.url != second.url
        assert first.gateway_key != second.gateway_key
    finally:
        stop(first_process)
        stop(second_process)


def test_without_test_mode_the_control_api_does_not_exist():
    process, running = start(test_mode=False)
    try:
        assert running.info["control"] is None
        reply = running.request("POST", "/_test/users", {"username": "eve", "password": "x"})
        assert reply.status == 404
        assert reply.json["errcode"] == "M_UNRECOGNIZED"
        # and the gateway still guards that path like any other
        assert running.request("GET", "/_test/requests", gateway=False).status == 403
    finally:
        assert stop(process) == 0
