"""Push rules, which matrix-js-sdk reads before its first sync: none, of every kind."""


def test_push_rules_are_served_empty(server):
    alice = server.new_user("pushrules")
    rules = alice.ok("GET", "/pushrules/")
    assert rules == {"global": {"override": [], "content": [], "room": [], "sender": [], "underride": []}}
