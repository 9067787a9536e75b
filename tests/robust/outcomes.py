"""How the tables of awkward inputs judge what a row gave."""


def assert_outcome(got, expected):
    """`got` is ('error', type name, message) or ('value', value); `expected` a
    predicate on the value, or the (type name, word of the message) of an error
    whose message must be one line."""
    if callable(expected):
        assert got[0] == "value", got
        assert expected(got[1]), got
    else:
        kind, word = expected
        assert got[:2] == ("error", kind), got
        assert word in got[2], got
        assert "\n" not in got[2], got  # one line
