"""The owner as a matrix-nio device that verifies another user's device by emoji (SAS) over to-device
messages, the way nio does it: it starts without a request, offers only its own MACs, sends no done.
Driven line by line, for the C++ tests that play the other side with the Matrix library.

    /usr/bin/python3 nio_verification_peer.py URL GATEWAY_KEY USERNAME PASSWORD STORE_DIR [device|master]

It logs in, sets up the owner's cross-signing (master, self-signing and user-signing keys; this device
signed by the self-signing key, and the master key signed by this device, as clients do when they
migrate from device verification), and prints `READY <device id>`. nio's MAC vouches for its device key
alone (`device`, the default); with `master` it vouches for the owner's master key as well, computed
with nio's own MAC function, as a client with cross-signing does. Then, on its input:

    start <user> <device>   starts the verification with that device      → STARTED
    confirm                  the emoji match                               → (its MAC goes out)
    mismatch                 they do not                                   → (cancels with m.mismatched_sas)
    quit

and on its output, once each: `SAS <three numbers> <seven emoji numbers>` when the keys are exchanged,
`THEIR_MAC` when the other side's MAC came and checked, `VERIFIED` once that and the user's confirmation
are there, `CANCELLED <code>` when the other side cancelled, and `FAILED <text>` for anything that went
wrong here."""
import asyncio
import sys
from pathlib import Path

from nio import KeyVerificationCancel
from nio.crypto import Sas
from nio.crypto.sas import SasState

import cross_signing
from homeserver import nio_client

SYNC_TIMEOUT_MS = 300


def say(*words) -> None:
    print(*words, flush=True)


def vouch_for_master_key(master_key: str) -> None:
    """Has nio's MAC message vouch for the owner's master key as well as for the device."""
    device_only = Sas.get_mac

    def get_mac(sas: Sas):
        message = device_only(sas)
        info = (f"MATRIX_KEY_VERIFICATION_MAC{sas.own_user}{sas.own_device}"
                f"{sas.other_olm_device.user_id}{sas.other_olm_device.id}{sas.transaction_id}")
        key_id = f"ed25519:{master_key}"
        message.content["mac"][key_id] = sas.calculate_mac(master_key, info + key_id)
        message.content["keys"] = sas.calculate_mac(",".join(sorted(message.content["mac"])), info + "KEY_IDS")
        return message
    Sas.get_mac = get_mac


async def set_up_cross_signing(client, password: str) -> str:
    user_id, device_id = client.user_id, client.device_id
    access = cross_signing.Access.of(client)
    keys = cross_signing.CrossSigningKeys()
    (await cross_signing.upload_keys(access, keys.keys_for_upload(user_id), password=password)).ok()
    failures = await cross_signing.cross_sign_own_device(access, keys, user_id, device_id)
    assert failures == {}, failures
    # nio's MAC vouches for its device key only: the device's signature carries that over to the master key.
    master = keys.key_object(user_id, "master")
    signature = client.olm.account.sign(cross_signing.canonical_json(master).decode())
    master["signatures"] = {user_id: {f"ed25519:{device_id}": signature}}
    answer = (await cross_signing.upload_signatures(access, cross_signing.signatures_body(master))).ok()
    assert answer["failures"] == {}, answer
    return cross_signing.public_key(keys.master)


async def read_commands(queue: asyncio.Queue) -> None:
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        await queue.put(line.strip() if line else "quit")
        if not line:
            return


async def run(url: str, gateway_key: str, username: str, password: str, store_dir: str, vouches: str) -> None:
    Path(store_dir).mkdir(parents=True, exist_ok=True)
    client = nio_client.make_client(url, gateway_key, username, store_path=store_dir)
    try:
        await nio_client.login(client, password)
        await nio_client.sync(client)
        master_key = await set_up_cross_signing(client, password)
        if vouches == "master":
            vouch_for_master_key(master_key)
        say("READY", client.device_id)
        client.add_to_device_callback(lambda event: say("CANCELLED", event.code), KeyVerificationCancel)
        commands: asyncio.Queue = asyncio.Queue()
        reader = asyncio.create_task(read_commands(commands))
        sas: Sas | None = None
        told_sas = told_mac = told_verified = False
        while True:
            while not commands.empty():
                command, *words = (await commands.get()).split()
                if command == "quit":
                    reader.cancel()
                    return
                if command == "start":
                    user, device_id = words
                    client.olm.users_for_key_query.add(user)
                    nio_client.checked(await client.keys_query())
                    device = client.device_store[user][device_id]
                    nio_client.checked(await client.start_key_verification(device))
                    sas = client.olm.get_active_sas(user, device_id)
                    say("STARTED")
                elif command == "confirm":
                    nio_client.checked(await client.confirm_short_auth_string(sas.transaction_id))
                    if sas.verified:
                        told_verified = True
                        say("VERIFIED")
                elif command == "mismatch":
                    nio_client.checked(await client.cancel_key_verification(sas.transaction_id, reject=True))
            await nio_client.sync(client, SYNC_TIMEOUT_MS)
            if sas and sas.other_key_set and not told_sas:
                told_sas = True
                emoji = [str(Sas.emoji.index(entry)) for entry in sas.get_emoji()]
                say("SAS", *sas.get_decimals(), *emoji)
            if sas and sas.state == SasState.mac_received and not told_mac:
                told_mac = True
                say("THEIR_MAC")
            if sas and sas.verified and not told_verified:
                told_verified = True
                say("VERIFIED")
    except Exception as error:  # the driving test reads it instead of a traceback it cannot see
        say("FAILED", repr(error))
        raise
    finally:
        await client.close()


if __name__ == "__main__":
    asyncio.run(run(*sys.argv[1:6], sys.argv[6] if len(sys.argv) > 6 else "device"))
