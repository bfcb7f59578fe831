"""The benchmark's figures as Markdown, ready for docs/performance.md."""
import math
import statistics
from collections import Counter

from bridge_timing import MessagePath
from restart_timing import RestartFigures

LABELS = {"bridge": "this bridge (headless driver), E2EE", "bot": "matrix-nio echo bot, E2EE"}


def p90(values: list[float]) -> float:
    """Nearest rank: the smallest value that at least 90 % of the values do not exceed."""
    ordered = sorted(values)
    return ordered[math.ceil(0.9 * len(ordered)) - 1]


def _median_p90(values: list[float]) -> str:
    return f"{statistics.median(values):.1f} | {p90(values):.1f}"


def print_report(arguments, peers, paths: dict[str, MessagePath], loads: tuple[str, str]) -> None:
    print(f"{arguments.messages} measured messages per bot after {arguments.warmup} unmeasured, in turns "
          f"({', '.join(peer.name for peer in peers)}), {arguments.gap_ms:g} ms pause after each answer.")
    print(f"Machine before: {loads[0]}; after: {loads[1]}.")
    print()
    print("| bot | median latency (ms) | p90 (ms) | CPU per message (ms) | RSS idle (MiB) | RSS after (MiB) |")
    print("|---|---|---|---|---|---|")
    for peer in peers:
        cpu_ms = peer.cpu_s * 1000 / arguments.messages
        print(f"| {LABELS[peer.name]} | {_median_p90(peer.latencies_ms)} | {cpu_ms:.2f} | "
              f"{peer.rss_idle_mib:.1f} | {peer.rss_after_mib:.1f} |")
    for peer in peers:
        if peer.rss_at_100_mib is not None:
            print(f"\nRSS of the {peer.name}: {peer.rss_at_100_mib:.1f} MiB after 100 messages, "
                  f"{peer.rss_after_mib:.1f} MiB after {arguments.messages} "
                  f"({peer.rss_after_mib - peer.rss_at_100_mib:+.1f} MiB).")
    print()
    measured = list(paths.values())
    print("The bridge's path per message, from its own time stamps (sync answer received → answer sent):")
    print()
    print("| part | median (ms) | p90 (ms) |")
    print("|---|---|---|")
    for label, values in (
            ("whole path", [path.total_ms for path in measured]),
            ("**own time** (path less the waits)", [path.own_ms for path in measured]),
            ("sync answer → message handed to the bridge (own)", [path.sync_to_event_ms for path in measured]),
            ("waiting for the homeserver", [path.homeserver_wait_ms for path in measured]),
            ("waiting for the backend", [path.backend_wait_ms for path in measured])):
        print(f"| {label} | {_median_p90(values)} |")
    print()
    sequences = Counter(", ".join(path.requests) for path in measured)
    print("Homeserver requests on the path (how many messages had each sequence):")
    for sequence, count in sequences.most_common():
        print(f"- {count}× {sequence}")


def print_restarts(restarts: list[RestartFigures]) -> None:
    print()
    print(f"Restarts on the reusable session ({len(restarts)}), to the status \"running\":")
    print()
    print("| from | median (ms) | max (ms) |")
    print("|---|---|---|")
    for label, values in (("process spawned", [r.spawn_to_running_ms for r in restarts]),
                          ("service's start", [r.start_to_running_ms for r in restarts])):
        print(f"| {label} | {statistics.median(values):.1f} | {max(values):.1f} |")
    print()
    sequences = Counter(", ".join(r.requests_before_first_sync) or "none" for r in restarts)
    print("Homeserver requests before the first sync (how many restarts had each sequence):")
    for sequence, count in sequences.most_common():
        print(f"- {count}× {sequence}")
