"""The device-token tables (`read_tokens`) and token resolution (`compute_tokens`)."""

import os

import pytest

HEADER = "pid,os,platform,model\n"


def table_state(module):
    return {
        name: getattr(module, name)
        for name in ("TOKEN_HIERARCHY", "PLATFORM_TOKENS", "MODEL_TOKENS", "PID_TOKENS")
    }


# --- read_tokens ------------------------------------------------------------


def test_read_tokens_fills_the_four_tables(tokens):
    assert tokens.TOKEN_HIERARCHY == {
        "orkane": {
            "kes7k": {"q7200ap": ["Q7200-AP-KV"], "q7400": ["Q7400-KV"]},
            "t4120": {"t4120": ["T4120-24X"]},
        },
        "orkaro": {
            "kes9k": {"z93180": ["KES9K-Z93180"]},
            "nb5k": {"z93180": ["NB5K-Z93180"], "z56128": ["NB5K-Z56128"]},
            "t4120": {"t4120": ["T4120-24X-O"]},
        },
        "vantis": {"vx8": {"r8812": ["VX8-R8812"]}},
    }
    assert tokens.PLATFORM_TOKENS == {
        "kes7k": {"orkane"},
        "kes9k": {"orkaro"},
        "nb5k": {"orkaro"},
        "t4120": {"orkane", "orkaro"},
        "vx8": {"vantis"},
    }
    assert tokens.MODEL_TOKENS == {
        "q7200ap": {"kes7k": {"orkane"}},
        "q7400": {"kes7k": {"orkane"}},
        "z93180": {"kes9k": {"orkaro"}, "nb5k": {"orkaro"}},
        "z56128": {"nb5k": {"orkaro"}},
        "t4120": {"t4120": {"orkane", "orkaro"}},
        "r8812": {"vx8": {"vantis"}},
    }
    assert tokens.PID_TOKENS["T4120-24X-O"] == ["t4120", "t4120", "orkaro"]
    assert len(tokens.PID_TOKENS) == 8
    # Keys keep the order in which the file first names them.
    assert list(tokens.MODEL_TOKENS) == ["q7200ap", "q7400", "z93180", "z56128", "t4120", "r8812"]
    assert list(tokens.MODEL_TOKENS["z93180"]) == ["kes9k", "nb5k"]
    assert list(tokens.TOKEN_HIERARCHY["orkaro"]) == ["kes9k", "nb5k", "t4120"]


def test_read_tokens_returns_the_pid_table_itself(token_file, fresh_tables):
    token_file()
    assert fresh_tables.read_tokens() is fresh_tables.PID_TOKENS


def test_filled_tables_are_not_read_again(tokens):
    path = tokens.PID_TOKENS_FILE
    before = {name: repr(value) for name, value in table_state(tokens).items()}
    os.remove(path)
    assert tokens.read_tokens() is tokens.PID_TOKENS
    assert {name: repr(value) for name, value in table_state(tokens).items()} == before


def test_header_only_file_leaves_tables_empty_and_is_read_again(token_file, fresh_tables):
    token_file(HEADER)
    assert fresh_tables.read_tokens() == {}
    assert all(table == {} for table in table_state(fresh_tables).values())
    assert fresh_tables.compute_tokens("q7400") == {"unknown": "q7400"}
    assert fresh_tables.compute_tokens("Q7400L") == {
        "os": "orkane",
        "platform": "kes7k",
        "model": "q7400",
        "submodel": "q7400l",
    }
    # Nothing was loaded, so the next call looks at the file again.
    token_file(HEADER + "P1,orkane,kes7k,q7400\n")
    assert fresh_tables.read_tokens() == {"P1": ["q7400", "kes7k", "orkane"]}


def test_empty_file_leaves_tables_empty(token_file, fresh_tables):
    token_file("")
    assert fresh_tables.read_tokens() == {}


def test_header_is_discarded_unread(token_file, fresh_tables):
    token_file("whatever,is,here\n" "P1,orkane,kes7k,q7400\n")
    assert fresh_tables.read_tokens() == {"P1": ["q7400", "kes7k", "orkane"]}


def test_repeated_pids(token_file, fresh_tables):
    token_file(
        HEADER
        + "P1,orkane,kes7k,q7400\n"
        + "P1,orkane,kes7k,q7600\n"
        + "P2,orkaro,nb5k,z56128\n"
        + "P2,orkaro,nb5k,z56128\n"
    )
    fresh_tables.read_tokens()
    # The last row of a pid wins in the pid table ...
    assert fresh_tables.PID_TOKENS == {"P1": ["q7600", "kes7k", "orkane"], "P2": ["z56128", "nb5k", "orkaro"]}
    # ... while every row counts in the hierarchy, duplicates included.
    assert fresh_tables.TOKEN_HIERARCHY == {
        "orkane": {"kes7k": {"q7400": ["P1"], "q7600": ["P1"]}},
        "orkaro": {"nb5k": {"z56128": ["P2", "P2"]}},
    }


def test_csv_fields_are_read_by_the_standard_dialect(token_file, fresh_tables):
    token_file(
        HEADER
        + "P1,orkane,kes7k,q7400,extra,fields\n"
        + 'P2,orkane,"kes,7k",q7400\n'
        + "P3, orkane,kes7k,Q7400\n"
        + 'P4,orkane,"kes\n7k","q""74"\n'
    )
    fresh_tables.read_tokens()
    assert fresh_tables.PID_TOKENS == {
        "P1": ["q7400", "kes7k", "orkane"],
        "P2": ["q7400", "kes,7k", "orkane"],
        # Values are kept untrimmed and in their case.
        "P3": ["Q7400", "kes7k", " orkane"],
        "P4": ['q"74', "kes\n7k", "orkane"],
    }
    assert list(fresh_tables.TOKEN_HIERARCHY) == ["orkane", " orkane"]


@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_rows_end_at_any_line_break(token_file, fresh_tables, newline):
    text = newline.join(["pid,os,platform,model", "P1,orkane,kes7k,q7400", "P2,vantis,vx8,r8812", ""])
    path = token_file()
    path.write_bytes(text.encode())
    fresh_tables.read_tokens()
    assert fresh_tables.PID_TOKENS == {"P1": ["q7400", "kes7k", "orkane"], "P2": ["r8812", "vx8", "vantis"]}


@pytest.mark.parametrize(
    "bad_row, hierarchy",
    [
        # A blank line is a row without fields: nothing of it is stored.
        ("", {"orkane": {"kes7k": {"q7400": ["P1"]}}}),
        # Two fields: the entry of its os is already made.
        ("P2,vantis", {"orkane": {"kes7k": {"q7400": ["P1"]}}, "vantis": {}}),
        # Three fields: also the entry of its platform.
        ("P2,orkane,vx8", {"orkane": {"kes7k": {"q7400": ["P1"]}, "vx8": {}}}),
    ],
)
def test_short_row_stops_reading_with_index_error(token_file, fresh_tables, bad_row, hierarchy):
    token_file(HEADER + "P1,orkane,kes7k,q7400\n" + bad_row + "\n" + "P3,orkaro,nb5k,z56128\n")
    with pytest.raises(IndexError):
        fresh_tables.read_tokens()
    assert fresh_tables.TOKEN_HIERARCHY == hierarchy
    assert fresh_tables.PID_TOKENS == {"P1": ["q7400", "kes7k", "orkane"]}
    assert fresh_tables.PLATFORM_TOKENS == {"kes7k": {"orkane"}}
    assert fresh_tables.MODEL_TOKENS == {"q7400": {"kes7k": {"orkane"}}}
    # The rows before the failure filled both guarded tables: a later call
    # keeps what is there and does not read the file again.
    assert fresh_tables.read_tokens() == {"P1": ["q7400", "kes7k", "orkane"]}


def test_missing_file_raises_and_leaves_tables_empty(fresh_tables, tmp_path, monkeypatch):
    monkeypatch.setattr(fresh_tables, "PID_TOKENS_FILE", str(tmp_path / "missing.csv"))
    with pytest.raises(FileNotFoundError):
        fresh_tables.read_tokens()
    assert all(table == {} for table in table_state(fresh_tables).values())


def test_file_location_is_read_when_called(token_file, fresh_tables, tmp_path, monkeypatch):
    token_file()
    other = tmp_path / "other.csv"
    other.write_text(HEADER + "Z1,skylo,zz,zmodel\n")
    monkeypatch.setattr(fresh_tables, "PID_TOKENS_FILE", str(other))
    assert fresh_tables.read_tokens() == {"Z1": ["zmodel", "zz", "skylo"]}


# --- compute_tokens ---------------------------------------------------------

Q7200AP = {"os": "orkane", "platform": "kes7k", "model": "q7200ap"}
Q7400CL = {"os": "orkane", "platform": "kes7k", "model": "q7400", "submodel": "q7400cl"}
Q7400L = {"os": "orkane", "platform": "kes7k", "model": "q7400", "submodel": "q7400l"}


@pytest.mark.parametrize(
    "value, expected",
    [
        ("orkane", {"os": "orkane"}),
        ("ORKANE", {"os": "orkane"}),
        ("Trafko", {"platform": "trafko"}),
        ("L2VSIM", {"platform": "l2vsim"}),
        ("Q7400-KV", {"os": "orkane", "platform": "kes7k", "model": "q7400", "pid": "Q7400-KV"}),
        ("T4120-24X-O", {"os": "orkaro", "platform": "t4120", "model": "t4120", "pid": "T4120-24X-O"}),
        # A pid is found only in the case the file writes it.
        ("q7400-kv", {"unknown": "q7400-kv"}),
        ("pardel", Q7200AP),
        ("Pardel", Q7200AP),
        ("AP", Q7200AP),
        ("hxw_AP", Q7200AP),
        ("Q7400_CL", Q7400CL),
        ("q7400cl", Q7400CL),
        ("q7400_l", Q7400L),
        ("Q7400L", Q7400L),
        ("Q7400", {"os": ["orkane"], "platform": ["kes7k"], "model": "q7400"}),
        ("VX8", {"os": ["vantis"], "platform": "vx8"}),
        ("Some-Lab_Box", {"unknown": "Some-Lab_Box"}),
        ("", {"unknown": ""}),
    ],
)
def test_compute_tokens(tokens, value, expected):
    result = tokens.compute_tokens(value)
    assert result == expected
    # Keys come in the fixed order os, platform, model, pid, submodel.
    assert list(result) == list(expected)


def test_model_under_two_platforms(tokens):
    result = tokens.compute_tokens("Z93180")
    assert list(result) == ["os", "platform", "model"]
    assert result["platform"] == ["kes9k", "nb5k"]
    assert result["os"] == ["orkaro"]
    assert result["model"] == "z93180"


def test_model_wins_over_platform_of_the_same_name(tokens):
    result = tokens.compute_tokens("t4120")
    assert result["platform"] == ["t4120"]
    assert sorted(result["os"]) == ["orkane", "orkaro"]
    assert result["model"] == "t4120"


def test_listed_pid_wins_over_built_in_rules_and_rules_over_models(token_file, fresh_tables):
    token_file(HEADER + "ap,vantis,vx8,r8812\n" + "Q7400-CL-KV,orkane,kes7k,q7400cl\n")
    fresh_tables.read_tokens()
    assert fresh_tables.compute_tokens("ap") == {"os": "vantis", "platform": "vx8", "model": "r8812", "pid": "ap"}
    assert fresh_tables.compute_tokens("AP") == Q7200AP
    assert fresh_tables.compute_tokens("q7400cl") == Q7400CL


def test_results_are_new_objects(tokens):
    first = tokens.compute_tokens("z93180")
    first["platform"].append("changed")
    first["os"].clear()
    assert tokens.compute_tokens("z93180") == {"os": ["orkaro"], "platform": ["kes9k", "nb5k"], "model": "z93180"}
    assert tokens.MODEL_TOKENS["z93180"] == {"kes9k": {"orkaro"}, "nb5k": {"orkaro"}}
    platform = tokens.compute_tokens("vx8")
    platform["os"].append("changed")
    assert tokens.PLATFORM_TOKENS["vx8"] == {"vantis"}


def test_a_platform_entry_held_as_a_list_is_copied(fresh_tables):
    fresh_tables.PLATFORM_TOKENS["zz9"] = ["vantis"]
    tokens = fresh_tables.compute_tokens("ZZ9")
    assert tokens == {"os": ["vantis"], "platform": "zz9"}
    tokens["os"].append("changed")
    assert fresh_tables.PLATFORM_TOKENS["zz9"] == ["vantis"]


@pytest.mark.parametrize("value", [42, None, True])
def test_value_that_is_not_text_fails(tokens, value):
    with pytest.raises(AttributeError):
        tokens.compute_tokens(value)
