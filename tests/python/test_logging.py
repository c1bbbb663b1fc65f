import os
import subprocess
import sys

import pytest

import kestrava

LEVEL_ERROR = (
    'error parsing level filter: expected one of "off", "error", "warn", "info", '
    '"debug", "trace", or a number 0-5'
)

# Writes one event per (level, target) and then marks the end of the run.
SCRIPT = """
import kestrava
import kestrava_testing
for level in ("error", "warn", "info", "debug", "trace"):
    for target in ("kestrava_core::storage::hdf5", "elsewhere"):
        kestrava_testing.emit_log(level, target, f"{level} at {target}")
"""


def run(log_value, *, color=False, script=SCRIPT):
    env = {k: v for k, v in os.environ.items() if k not in ("KESTRAVA_LOG", "NO_COLOR")}
    if log_value is not None:
        env["KESTRAVA_LOG"] = log_value
    if not color:
        env["NO_COLOR"] = "1"
    result = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True
    )
    return result.stdout, result.stderr


def events(stdout):
    # "<time> <LEVEL> <target>: <message>" -> "<message>"
    return [line.split(": ", 1)[1] for line in stdout.splitlines()]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ["error at kestrava_core::storage::hdf5", "error at elsewhere"]),
        ("", ["error at kestrava_core::storage::hdf5", "error at elsewhere"]),
        (
            "debug",
            [f"{level} at {target}" for level in ("error", "warn", "info", "debug")
             for target in ("kestrava_core::storage::hdf5", "elsewhere")],
        ),
        (
            "warn,kestrava_core=trace",
            [f"{level} at kestrava_core::storage::hdf5" for level in ("error", "warn", "info", "debug", "trace")]
            + ["error at elsewhere", "warn at elsewhere"],
        ),
    ],
)
def test_filter_variable_selects_events(value, expected):
    stdout, stderr = run(value)
    assert sorted(events(stdout)) == sorted(expected)
    assert stderr == ""


def test_malformed_piece_is_ignored_with_one_notice():
    stdout, stderr = run("kestrava_core=loud,debug")
    assert stderr == f"ignoring `kestrava_core=loud`: {LEVEL_ERROR}\n"
    assert "debug at elsewhere" in events(stdout)
    assert "trace at elsewhere" not in events(stdout)


def test_variable_that_is_not_utf8_counts_as_unset():
    stdout, stderr = run(os.fsdecode(b"debug\xff"))
    assert sorted(events(stdout)) == ["error at elsewhere", "error at kestrava_core::storage::hdf5"]
    assert stderr == ""


def test_line_layout_and_colour():
    plain, _ = run(None)
    first = plain.splitlines()[0]
    stamp, level, rest = first.split(" ", 2)
    assert stamp.endswith("Z") and "T" in stamp
    assert (level, rest) == ("ERROR", "kestrava_core::storage::hdf5: error at kestrava_core::storage::hdf5")
    assert "\x1b[" not in plain

    coloured, _ = run(None, color=True)
    assert "\x1b[31mERROR\x1b[0m" in coloured


def test_init_tracing_never_changes_the_active_filter():
    script = (
        "import kestrava\n"
        "import kestrava_testing\n"
        "assert kestrava.init_tracing('trace') is None\n"
        "kestrava_testing.emit_log('debug', 'kestrava_core', 'hidden')\n"
        "kestrava_testing.emit_log('error', 'kestrava_core', 'shown')\n"
    )
    stdout, _ = run(None, script=script)
    assert events(stdout) == ["shown"]


def test_init_tracing_validates_its_argument():
    assert kestrava.init_tracing("") is None
    assert kestrava.init_tracing(",,") is None
    assert kestrava.init_tracing(filter="warn,kestrava_core=trace") is None

    with pytest.raises(ValueError) as info:
        kestrava.init_tracing("debug,kestrava_core=loud")
    assert info.value.args == (LEVEL_ERROR,)

    with pytest.raises(ValueError, match="^invalid filter directive$"):
        kestrava.init_tracing("=debug")

    with pytest.raises(TypeError) as info:
        kestrava.init_tracing(5)
    assert "'filter'" in str(info.value)
    assert info.value.__notes__ == ["while processing 'filter'"]
