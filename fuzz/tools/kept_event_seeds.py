"""Makes the seeds of the kept_events fuzz target from sync_response/crypto-join (written by
fuzz_seed_maker): the join response without its to-device room keys, so its encrypted messages wait
for their key, and that response with one poisoned event each — an encrypted event of a session
nobody has, whose ID or time could be kept but never read back. Writes into the corpus folder given
by the first argument (fuzz/corpus). Run with Debian's /usr/bin/python3."""
import copy
import json
import sys
from pathlib import Path


def encrypted_events(response: dict) -> list:
    return [event for room in response["rooms"]["join"].values() for event in room["timeline"]["events"]
            if event["type"] == "m.room.encrypted"]


def with_poisoned(response: dict, change) -> dict:
    poisoned = copy.deepcopy(encrypted_events(response)[0])
    poisoned["event_id"] = "$poisoned"
    poisoned["content"]["session_id"] = "a session nobody has"
    change(poisoned)
    result = copy.deepcopy(response)
    next(iter(result["rooms"]["join"].values()))["timeline"]["events"].append(poisoned)
    return result


def main() -> None:
    corpus = Path(sys.argv[1])
    join = json.loads((corpus / "sync_response" / "crypto-join").read_text())
    waiting = copy.deepcopy(join)
    del waiting["to_device"]
    del waiting["device_lists"]
    seeds = {
        "crypto-join": join,
        "waiting-for-key": waiting,
        "poisoned-time-zero": with_poisoned(waiting, lambda event: event.update(origin_server_ts=0)),
        "poisoned-no-time": with_poisoned(waiting, lambda event: event.pop("origin_server_ts")),
        "poisoned-empty-id": with_poisoned(waiting, lambda event: event.update(event_id="")),
        "poisoned-id-line-break": with_poisoned(waiting, lambda event: event.update(event_id="$a\nb")),
    }
    folder = corpus / "kept_events"
    folder.mkdir(parents=True, exist_ok=True)
    for name, response in seeds.items():
        (folder / name).write_text(json.dumps(response, ensure_ascii=False, separators=(",", ":")))


if __name__ == "__main__":
    main()
