"""End-to-end benchmark: the headless bridge and a matrix-nio echo bot, both in an end-to-end-encrypted
direct chat with an owner of their own (matrix-nio) on the test homeserver, answer N sequential
messages each in alternating order (bridge, bot, bridge, bot, …). The bridge's backend is the instant
echo service. Reported per bot: latency from the owner's send to the answer seen by the owner, CPU per
message of the bot's process, its RSS; for the bridge also its own time per message from its time stamps.
Run through scripts/bench-e2e."""
import argparse
import asyncio
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[2]
SUPPORT = ROOT / "tests" / "support"
sys.path[:0] = [str(SUPPORT), str(ROOT / "tests" / "interop")]
# The bridge's time stamps, on its stderr; the driver takes its environment from here.
os.environ["QT_LOGGING_RULES"] = "zelvo.timing.info=true"
os.environ["QT_FORCE_STDERR_LOGGING"] = "1"

from nio import RoomMessageText  # noqa: E402

from bridge_timing import message_paths  # noqa: E402
from child_process import stop_by_pid  # noqa: E402
from encrypted_chat import chat_with_joined_bridge, encrypted_bridge, owner_device  # noqa: E402
from homeserver import nio_client  # noqa: E402
from homeserver.testing import running_homeserver  # noqa: E402
from owner import PASSWORD, OwnerDevice  # noqa: E402
from peers import STOP_TIMEOUT_S, HeadlessBridge, OutputLines, end_process  # noqa: E402
from process_stats import cpu_seconds, machine_load, rss_mib  # noqa: E402
from report import print_report, print_restarts  # noqa: E402
from restart_timing import RestartFigures, restart_figures  # noqa: E402

ECHO_PREFIX = "Echo: "  # what both the echo backend and the echo bot put before the owner's text
BOT_PASSWORD = "echo-bot-pw"
ATTACHED_STOP_TIMEOUT_S = 120.0  # perf may take a while to write its data
GROWTH_BASE = 100  # RSS is also read after this many measured messages, the base of its growth


class TimedOwner(OwnerDevice):
    """An owner device that notes when each answer arrived (decrypted), by its text."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.answers: dict[str, int] = {}

    def _on_message(self, room, event) -> None:
        if isinstance(event, RoomMessageText) and event.sender != self.user_id:
            self.answers.setdefault(event.body, time.monotonic_ns())


@dataclass
class Peer:
    name: str
    pid: int
    owner: TimedOwner
    room: str
    latencies_ms: list[float] = field(default_factory=list)
    event_ids: list[str] = field(default_factory=list)
    rss_idle_mib: float = 0.0
    rss_after_mib: float = 0.0
    rss_at_100_mib: float | None = None  # after the 100th measured message, when there are more
    cpu_s: float = 0.0

    async def exchange(self, text: str, measured: bool) -> None:
        started = time.monotonic_ns()
        event_id = await nio_client.send_text(self.owner.client, self.room, text)
        answer = ECHO_PREFIX + text
        await self.owner.sync_until(lambda: answer in self.owner.answers)
        if measured:
            self.latencies_ms.append((self.owner.answers[answer] - started) / 1e6)
            self.event_ids.append(event_id)


def start_echo_backend() -> tuple[subprocess.Popen, str]:
    process = subprocess.Popen([sys.executable, "-m", "echo_ollama", "--port", "0"], cwd=SUPPORT,
                               stdout=subprocess.PIPE, text=True)
    return process, process.stdout.readline().strip()


def start_echo_bot(server, store: Path, owner: str) -> tuple[subprocess.Popen, str]:
    user_id = server.create_user("echobot", BOT_PASSWORD)["user_id"]
    process = subprocess.Popen(
        [sys.executable, str(Path(__file__).with_name("echo_bot.py")), "--homeserver", server.url,
         "--gateway-key", server.gateway_key, "--user", user_id, "--owner", owner, "--store", str(store)],
        env=dict(os.environ, ECHO_BOT_PASSWORD=BOT_PASSWORD), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    stdout, stderr = OutputLines(process.stdout), OutputLines(process.stderr)
    try:
        stdout.wait(lambda line: line == "READY", "the echo bot to sync")
    except AssertionError as error:
        raise AssertionError(f"{error} (stderr: {stderr.snapshot()})") from None
    return process, user_id


def start_attached(command: str | None, peers: list[Peer]) -> subprocess.Popen | None:
    if not command:
        return None
    pids = {peer.name: peer.pid for peer in peers}
    return subprocess.Popen(shlex.split(command.format(**pids)))


def stop_attached(process: subprocess.Popen | None) -> None:
    """SIGINT, as perf and heaptrack expect to finish their output."""
    if process is None or process.poll() is not None:
        return
    os.kill(process.pid, signal.SIGINT)
    try:
        process.wait(ATTACHED_STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        stop_by_pid(process, STOP_TIMEOUT_S)


async def measure(peers: list[Peer], arguments) -> tuple[str, str]:
    for peer in peers:
        peer.rss_idle_mib = rss_mib(peer.pid)
    for number in range(arguments.warmup):
        for peer in peers:
            await peer.exchange(f"Aufwärmen {number} für {peer.name}", measured=False)
    load_before = machine_load()
    attached = start_attached(arguments.attach, peers)
    try:
        cpu_before = [cpu_seconds(peer.pid) for peer in peers]
        for number in range(arguments.messages):
            for peer in peers:
                await peer.exchange(f"Nachricht {number} für {peer.name} – Grüße 🔐", measured=True)
                await asyncio.sleep(arguments.gap_ms / 1000)
                if number == GROWTH_BASE - 1 and arguments.messages > GROWTH_BASE:
                    peer.rss_at_100_mib = rss_mib(peer.pid)
        for peer, before in zip(peers, cpu_before):
            peer.cpu_s = cpu_seconds(peer.pid) - before
            peer.rss_after_mib = rss_mib(peer.pid)
    finally:
        stop_attached(attached)
    return load_before, machine_load()


def restart(bridges: list[HeadlessBridge], launch) -> RestartFigures:
    """Stops the newest bridge and starts it again on its store, up to its first sync request."""
    bridges[-1].stop()
    spawned_ns = time.monotonic_ns()
    bridge = launch()
    bridge.wait_running()
    # stdout and stderr are read apart, so the time stamps are awaited on stderr themselves.
    bridge.stderr.wait(lambda line: "http-start" in line and line.endswith("/sync"), "the first sync")
    bridge.stderr.wait(lambda line: line.startswith("zelvo.timing: ") and line.split()[2:3] == ["running"],
                       "the running time stamp")
    return restart_figures(bridge.stderr.snapshot(), spawned_ns)


async def benchmark(arguments, server, scratch: Path) -> None:
    backend, backend_url = start_echo_backend()
    bridges: list[HeadlessBridge] = []
    bot = None
    try:
        server.create_user("bridgeowner", PASSWORD)
        server.create_user("botowner", PASSWORD)
        async with owner_device(server, "bridgeowner", scratch / "bridge-owner", kind=TimedOwner) as bridge_owner, \
                owner_device(server, "botowner", scratch / "bot-owner", kind=TimedOwner) as bot_owner:
            def launch(ai: dict, owner: str) -> HeadlessBridge:
                bridges.append(HeadlessBridge(
                    homeserver_url=server.url, gateway_key=server.gateway_key, ai_user=ai["user_id"],
                    ai_token=ai["access_token"], owner=owner, store_dir=scratch / "bridge",
                    secure_store=scratch / "secure_store.json", ollama_url=backend_url))
                return bridges[-1]
            ai, bridge = encrypted_bridge(server, launch, bridge_owner)
            bridge_room = await chat_with_joined_bridge(bridge_owner, ai["user_id"])
            peers = [Peer("bridge", bridge.process.pid, bridge_owner, bridge_room)]
            if not arguments.without_bot:
                bot, bot_user = start_echo_bot(server, scratch / "bot", bot_owner.user_id)
                bot_room = await chat_with_joined_bridge(bot_owner, bot_user)
                peers.append(Peer("bot", bot.pid, bot_owner, bot_room))
            loads = await measure(peers, arguments)
            paths = message_paths(bridge.stderr.snapshot(), peers[0].event_ids)
            print_report(arguments, peers, paths, loads)
            if arguments.restarts:
                print_restarts([restart(bridges, lambda: launch(ai, bridge_owner.user_id))
                                for _ in range(arguments.restarts)])
    finally:
        if bot is not None:
            end_process(bot)
        for bridge in bridges:
            bridge.stop()
        stop_by_pid(backend, STOP_TIMEOUT_S)
        backend.stdout.close()


def main() -> None:
    parser = argparse.ArgumentParser(description="Ende-zu-Ende-Messung: Brücke gegen matrix-nio-Echo-Bot.")
    parser.add_argument("-n", "--messages", type=int, default=100, help="measured messages per bot (default 100)")
    parser.add_argument("--warmup", type=int, default=3, help="unmeasured messages per bot first (default 3)")
    parser.add_argument("--gap-ms", type=float, default=50.0,
                        help="pause after each answer, so one bot's trailing work ends before the other's turn")
    parser.add_argument("--attach", metavar="COMMAND",
                        help="run during the measured messages, ended with SIGINT; {bridge} and {bot} are "
                             "replaced by the PIDs, e.g. 'perf record -g -p {bridge} -o perf.data'")
    parser.add_argument("--without-bot", action="store_true",
                        help="the bridge alone, e.g. for the growth of its RSS over many messages")
    parser.add_argument("--restarts", type=int, default=5,
                        help="restarts on the reusable session after the messages, timed (default 5)")
    arguments = parser.parse_args()
    if not os.environ.get("ZELVO_HEADLESS_BRIDGE"):
        parser.error("ZELVO_HEADLESS_BRIDGE must name the headless bridge driver")
    with running_homeserver() as server, tempfile.TemporaryDirectory(prefix="zelvo-bench-e2e-") as scratch:
        asyncio.run(benchmark(arguments, server, Path(scratch)))


if __name__ == "__main__":
    main()
