"""A matrix-nio echo bot with end-to-end encryption, the peer the bridge is measured against: it joins the
rooms its owner invites it to and answers each text of the owner with "Echo: " and the text, as a
plain nio bot would (sync loop, event callback, encrypted send). Prints "READY" once it syncs.

    /usr/bin/python3 echo_bot.py --homeserver URL --gateway-key KEY --user NAME --owner @owner:server --store DIR
    (the password in the environment variable ECHO_BOT_PASSWORD)
"""
import argparse
import asyncio
import os
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))

from nio import MatrixRoom, RoomMessageText  # noqa: E402

from homeserver import nio_client  # noqa: E402

POLL_MS = 30000
ANSWER_PREFIX = "Echo: "


async def serve(arguments) -> None:
    Path(arguments.store).mkdir(parents=True, exist_ok=True)
    client = nio_client.make_client(arguments.homeserver, arguments.gateway_key, arguments.user,
                                    store_path=arguments.store)
    await nio_client.login(client, os.environ["ECHO_BOT_PASSWORD"])
    await nio_client.sync(client)

    async def echo(room: MatrixRoom, event: RoomMessageText) -> None:
        if event.sender == arguments.owner:
            await nio_client.send_text(client, room.room_id, ANSWER_PREFIX + event.body)
    # Registered after the first sync, so what was written before the start stays unanswered.
    client.add_event_callback(echo, RoomMessageText)
    print("READY", flush=True)
    while True:
        for room_id, room in list(client.invited_rooms.items()):
            if room.inviter == arguments.owner:
                nio_client.checked(await client.join(room_id))
        await nio_client.sync(client, POLL_MS)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--homeserver", "--gateway-key", "--user", "--owner", "--store"):
        parser.add_argument(option, required=True)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
