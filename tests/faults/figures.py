"""The figures of the fault runs of one session, printed at its end (see conftest.py)."""
REPORTED: list[tuple[str, dict]] = []


def report(title: str, figures: dict) -> None:
    REPORTED.append((title, figures))
