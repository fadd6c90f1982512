"""The books every end-to-end run reads from commagent-host's --json
summary, whatever its pipe: no message alive, none released twice, every
message made released, no wrong answer.

A run imports this module with its folder on sys.path (and
sys.dont_write_bytecode set, so that nothing compiled is left in the
source tree).
"""


def check_message_books(s, check):
    """check(ok, what) for each of the books' rows of summary `s`."""
    check(s["messages_alive"] == 0, f"messages_alive {s['messages_alive']}")
    check(s["double_releases"] == 0,
          f"double_releases {s['double_releases']}")
    check(s["messages_created"] > 0 and
          s["messages_created"] == s["messages_released"],
          "created and released messages differ")
    check(s["wrong_answers"] == 0, f"wrong_answers {s['wrong_answers']}")
