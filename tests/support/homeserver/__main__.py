"""python3 -m homeserver --port 0 --test-mode [--server-name localhost] [--gateway-key KEY] [--state-file PATH]

Prints one JSON line as soon as it listens on 127.0.0.1, then serves until SIGTERM or SIGINT."""
import argparse
import asyncio
import json
import secrets
import signal
import string
from pathlib import Path

from .persistence import StateFileError
from .server import start

GATEWAY_KEY_ALPHABET = string.ascii_letters + string.digits + "-"
GATEWAY_KEY_LENGTH = 25


def _arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="homeserver", description="Loopback Matrix homeserver with ZELVO extensions")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--server-name", default="localhost")
    parser.add_argument("--gateway-key", help="the X-ZELVO-Auth value; random when not given")
    parser.add_argument("--test-mode", action="store_true", help="serve the /_test/ control API")
    parser.add_argument("--state-file", type=Path,
                        help="load the state from this file when it exists, and keep it there")
    return parser.parse_args()


async def _serve(args: argparse.Namespace) -> None:
    gateway_key = args.gateway_key or "".join(
        secrets.choice(GATEWAY_KEY_ALPHABET) for _ in range(GATEWAY_KEY_LENGTH))
    runner, info = await start(port=args.port, server_name=args.server_name, gateway_key=gateway_key,
                               test_mode=args.test_mode, state_file=args.state_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    print(json.dumps(info), flush=True)
    await stop.wait()
    await runner.cleanup()


if __name__ == "__main__":
    try:
        asyncio.run(_serve(_arguments()))
    except StateFileError as error:
        raise SystemExit(f"homeserver: {error}")
