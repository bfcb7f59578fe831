"""What became of every owner message of a fault run, counted from the AI account's messages as the owner's
device decrypted them: answered once, covered by one of the bridge's rules, lost, or answered twice.

The rules that cover a message left unanswered:
- sent while no bridge ran: older than the next start, which answers nothing older than itself;
- in flight when a kill came: "interrupted" notice at the next start if the bridge had taken it up
  (it is marked before it goes to the backend), otherwise older than the next start as well;
- the busy reply, and the notice for a message whose room key never came.
A kill can also come after the answer reached the homeserver but before the bridge noted that: the owner
then has the answer and the "interrupted" notice as well; such notices are counted apart.
"""
from collections import Counter
from dataclasses import dataclass

ECHO = "Echo: "
INTERRUPTED = ("⚠️ Die Brücke wurde unterbrochen — deine Nachricht wurde nicht beantwortet. "
               "Bitte sende sie noch einmal.")
UNDECRYPTABLE = "⚠️ Eine Nachricht konnte nicht entschlüsselt werden — bitte sende sie noch einmal."
BUSY = "⏳ Agent arbeitet noch — bitte warten."


@dataclass
class OwnerMessage:
    text: str
    bridge_up: bool  # sent while a bridge run had reported running; else while none ran
    awaited: bool  # no kill came before its answer (or the wait for it ran out)


class Ledger:
    def __init__(self):
        self.messages: list[OwnerMessage] = []

    def sent(self, text: str, *, bridge_up: bool, awaited: bool) -> None:
        assert text not in (m.text for m in self.messages), f"{text!r} sent twice: answers could not be told apart"
        self.messages.append(OwnerMessage(text, bridge_up, awaited))

    def figures(self, ai_bodies: list[str], prompts: list[str]) -> dict:
        """`ai_bodies`: the AI account's messages as decrypted by the owner, in order; `prompts`: what
        reached the backend."""
        answers = Counter(body[len(ECHO):] for body in ai_bodies if body.startswith(ECHO))
        texts = {m.text for m in self.messages}
        notices = ai_bodies.count(INTERRUPTED)
        busy, undecryptable = ai_bodies.count(BUSY), ai_bodies.count(UNDECRYPTABLE)
        unanswered = [m for m in self.messages if answers[m.text] == 0]
        while_down = [m for m in unanswered if not m.bridge_up]
        never_answered = [m for m in unanswered if m.bridge_up and m.awaited]
        in_flight = [m for m in unanswered if m.bridge_up and not m.awaited]
        answered_in_flight = sum(1 for m in self.messages if m.bridge_up and not m.awaited and answers[m.text] == 1)
        taken_up = [m for m in in_flight if m.text in prompts]
        by_notice = min(notices, len(in_flight))
        # Two messages in one sync: the second gets the busy reply, whether awaited or not.
        awaited_covered = min(busy + undecryptable, len(never_answered))
        by_busy_or_key = min(busy + undecryptable - awaited_covered, len(in_flight) - by_notice)
        # A message the backend had was marked: only the notice covers it.
        lost_in_flight = max(0, len(taken_up) - notices)
        beyond_unanswered = max(0, notices - len(in_flight))
        return {
            "messages": len(self.messages),
            "answered": sum(1 for m in self.messages if answers[m.text] == 1),
            "covered_sent_while_down": len(while_down),
            "covered_by_interrupted_notice": by_notice,
            "covered_by_busy_or_key_notice": awaited_covered + by_busy_or_key,
            "covered_not_taken_before_kill": len(in_flight) - by_notice - by_busy_or_key - lost_in_flight,
            "lost": len(never_answered) - awaited_covered + lost_in_flight,
            "doubled": sum(1 for m in self.messages if answers[m.text] > 1),
            "notices_after_delivered_answer": min(beyond_unanswered, answered_in_flight),
            "surplus_notices": max(0, beyond_unanswered - answered_in_flight),
            "answers_to_unknown_texts": sum(n for text, n in answers.items() if text not in texts),
        }


FAULT_FIGURES = ("lost", "doubled", "notices_after_delivered_answer", "surplus_notices", "answers_to_unknown_texts")


def faults_in(figures: dict) -> dict:
    """The figures that must be zero, where they are not."""
    return {name: figures[name] for name in FAULT_FIGURES if figures[name]}
