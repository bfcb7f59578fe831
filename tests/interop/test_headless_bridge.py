"""The headless bridge answers an owner's message end to end: test homeserver, real sync loop,
an Ollama-compatible stub backend on loopback."""

import json
import os
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

DRIVER = os.environ.get("ZELVO_HEADLESS_BRIDGE")
WAIT_S = 30


class StubOllama(BaseHTTPRequestHandler):
    prompts: list = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        StubOllama.prompts.append(body["messages"][-1]["content"])
        answer = json.dumps({"message": {"role": "assistant", "content": "Echo: " + body["messages"][-1]["content"]}})
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer.encode())))
        self.end_headers()
        self.wfile.write(answer.encode())

    def log_message(self, *args):
        pass


@pytest.fixture
def ollama():
    stub = ThreadingHTTPServer(("127.0.0.1", 0), StubOllama)
    thread = threading.Thread(target=stub.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{stub.server_address[1]}"
    stub.shutdown()
    stub.server_close()


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.mark.skipif(not DRIVER, reason="ZELVO_HEADLESS_BRIDGE not set")
def test_owner_message_is_answered_through_the_real_sync_loop(server, ollama, tmp_path):
    owner = server.new_user("owner")
    reply = server.request("POST", "/_zelvo/ai/provision", token=owner.token)
    assert reply.status == 200, reply.raw
    ai = reply.json

    environment = dict(os.environ, ZELVO_AI_TOKEN=ai["access_token"])
    driver = subprocess.Popen(
        [DRIVER, "--homeserver", server.url, "--gateway-key", server.gateway_key, "--ai-user", ai["user_id"],
         "--owner", owner.user_id, "--store-dir", str(tmp_path), "--backend", "ollama", "--ollama-url", ollama],
        env=environment, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert driver.stdout.readline().strip() == "STATUS starting"
        assert driver.stdout.readline().strip() == "STATUS running ⚠️ unverschlüsselt"

        # Invited while the bridge runs: the invitation wakes its long-poll at once.
        room = owner.create_room(preset="private_chat", is_direct=True, invite=[ai["user_id"]])

        def members():
            return server.control("GET", f"/rooms/{room}")["members"]
        wait_for(lambda: members().get(ai["user_id"]) == "join", "the bridge to join the owner's invitation")

        owner.send_text(room, "Hallo Brücke")

        def answer():
            events = server.control("GET", f"/rooms/{room}")["events"]
            return [e for e in events if e["sender"] == ai["user_id"] and e["type"] == "m.room.message"]
        answers = wait_for(answer, "the bridge's answer")
        assert answers[0]["content"]["body"] == "Echo: Hallo Brücke"
        assert StubOllama.prompts == ["Hallo Brücke"]
    finally:
        driver.terminate()
        assert driver.wait(timeout=WAIT_S) == 0
    assert "STATUS stopped" in driver.stdout.read()
    assert (tmp_path / "zelvo_bridge_sync.db").exists()
