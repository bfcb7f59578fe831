"""The headless driver itself: the real sync loop serves an owner's plain room (with the notice that it
answers only in the encrypted chat), and the driver's controls (stdin commands, SIGTERM, end of stdin) do
what the tests above rely on."""
from encrypted_chat import PLAIN_ROOM_NOTICE
from peers import STOP_TIMEOUT_S, provision, wait_for

NOT_RUNNING = "RESET error Bad state: Brücke läuft nicht / nicht angemeldet."


def test_plain_room_gets_the_notice_and_closed_stdin_is_no_stop(server, ollama, launch):
    owner = server.new_user("plain")
    ai = provision(server, owner.token)
    bridge = launch(ai, owner.user_id)
    bridge.wait_running()
    bridge.process.stdin.close()

    room = owner.create_room(preset="private_chat", is_direct=True, invite=[ai["user_id"]])
    wait_for(lambda: server.control("GET", f"/rooms/{room}")["members"].get(ai["user_id"]) == "join",
             "the bridge to join the owner's invitation")
    owner.send_text(room, "Hallo Brücke")

    def answers():
        events = server.control("GET", f"/rooms/{room}")["events"]
        return [e for e in events if e["sender"] == ai["user_id"] and e["type"] == "m.room.message"]
    assert [e["content"]["body"] for e in wait_for(answers, "the bridge's notice")] == [PLAIN_ROOM_NOTICE]
    assert ollama.prompts == []

    assert bridge.stop() == 0
    assert bridge.stdout.snapshot()[-1] == "STATUS stopped"


def test_stop_command_ends_the_driver(server, launch, tmp_path):
    owner = server.new_user("stopper")
    bridge = launch(provision(server, owner.token), owner.user_id)
    bridge.wait_running()
    bridge.command("stop")
    assert bridge.process.wait(STOP_TIMEOUT_S) == 0
    bridge.stdout.join()
    assert bridge.stdout.snapshot()[-1] == "STATUS stopped"
    assert (tmp_path / "bridge" / "zelvo_bridge_sync.db").exists()


def test_reset_of_a_bridge_that_did_not_start_reports_the_error(server, launch):
    owner = server.new_user("revoked")
    ai = provision(server, owner.token)
    server.control("POST", "/tokens/revoke", {"access_token": ai["access_token"]})
    bridge = launch(ai, owner.user_id)
    bridge.stdout.wait(lambda line: line.startswith("STATUS error"), "the failed start")
    bridge.command("reset")
    _, outcome = bridge.stdout.wait(lambda line: line.startswith("RESET "), "the reset's outcome")
    assert outcome == NOT_RUNNING
