"""The ledger's counts, on made-up runs: each kind of fault shows in its figure, covered messages do not."""
import pytest

from ledger import BUSY, ECHO, INTERRUPTED, UNDECRYPTABLE, Ledger, faults_in

UP, IN_FLIGHT, DOWN = dict(bridge_up=True, awaited=True), dict(bridge_up=True, awaited=False), \
    dict(bridge_up=False, awaited=False)


@pytest.mark.parametrize("sent, bodies, prompts, expected", [
    ([("a", UP)], [ECHO + "a"], ["a"], {"answered": 1}),
    ([("a", UP)], [ECHO + "a", ECHO + "a"], ["a"], {"doubled": 1}),
    ([("a", UP)], [], [], {"lost": 1}),
    ([("a", DOWN)], [], [], {"covered_sent_while_down": 1}),
    ([("a", IN_FLIGHT)], [INTERRUPTED], ["a"], {"covered_by_interrupted_notice": 1}),
    ([("a", IN_FLIGHT)], [], ["a"], {"lost": 1}),
    ([("a", IN_FLIGHT)], [], [], {"covered_not_taken_before_kill": 1}),
    ([("a", IN_FLIGHT)], [BUSY], [], {"covered_by_busy_or_key_notice": 1}),
    ([("a", UP), ("b", UP)], [ECHO + "a", BUSY], ["a"], {"answered": 1, "covered_by_busy_or_key_notice": 1}),
    ([("a", UP), ("b", UP)], [ECHO + "a", UNDECRYPTABLE], ["a"], {"answered": 1, "covered_by_busy_or_key_notice": 1}),
    ([("a", IN_FLIGHT)], [ECHO + "a", INTERRUPTED], ["a"], {"answered": 1, "notices_after_delivered_answer": 1}),
    ([("a", UP)], [ECHO + "a", INTERRUPTED], ["a"], {"answered": 1, "surplus_notices": 1}),
    ([("a", UP)], [ECHO + "a", ECHO + "b"], ["a"], {"answered": 1, "answers_to_unknown_texts": 1}),
])
def test_every_message_lands_in_exactly_one_figure(sent, bodies, prompts, expected):
    ledger = Ledger()
    for text, how in sent:
        ledger.sent(text, **how)
    figures = ledger.figures(bodies, prompts)
    assert {name: value for name, value in figures.items() if value and name != "messages"} == expected


def test_only_lost_doubled_falsely_noticed_and_unexplained_figures_are_faults():
    figures = Ledger().figures([], [])
    figures.update(lost=1, covered_sent_while_down=2, notices_after_delivered_answer=1)
    assert faults_in(figures) == {"lost": 1, "notices_after_delivered_answer": 1}
