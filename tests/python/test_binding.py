import sys
import threading

import pytest

import kestrava
import kestrava_testing

hooks = kestrava_testing
BoundCell = hooks.BoundCell
UNSENDABLE = "kestrava_py::BoundCell is unsendable, but sent to another thread"


def test_probe_binds_positional_and_keyword_arguments():
    assert hooks.probe(1, c=True) == (1, None, True, 3)
    assert hooks.probe(1, "x", c=False, level=255) == (1, "x", False, 255)
    assert hooks.probe(a=2, b=None, c=True) == (2, None, True, 3)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, "x", 3), {"c": True}, "probe() takes from 1 to 2 positional arguments but 3 were given"),
        ((), {"c": True}, "probe() missing 1 required positional argument: 'a'"),
        ((1,), {}, "probe() missing 1 required keyword-only argument: 'c'"),
        ((1,), {"c": True, "d": 1}, "probe() got an unexpected keyword argument 'd'"),
        ((1,), {"a": 1, "c": True}, "probe() got multiple values for argument 'a'"),
        ((1, "x"), {"b": "y", "c": True}, "probe() got multiple values for argument 'b'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        hooks.probe(*args, **kwargs)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", [])


@pytest.mark.parametrize(
    "kwargs, error, message, argument",
    [
        ({"a": "1", "c": True}, TypeError, "probe() argument 'a' must be int, not str", "a"),
        ({"a": 1, "c": 1}, TypeError, "probe() argument 'c' must be bool, not int", "c"),
        ({"a": 1, "b": 2, "c": True}, TypeError, "probe() argument 'b' must be str, not int", "b"),
        ({"a": 2**64, "c": True}, OverflowError, "Python int too large to convert to C long", "a"),
        ({"a": 1, "c": True, "level": 256}, OverflowError, "out of range integral type conversion attempted", "level"),
        ({"a": 1, "c": True, "level": -1}, OverflowError, "out of range integral type conversion attempted", "level"),
        ({"a": 1, "b": "\ud800", "c": True}, UnicodeEncodeError, None, "b"),
    ],
)
def test_extraction_errors_keep_their_class_and_carry_a_note(kwargs, error, message, argument):
    with pytest.raises(error) as info:
        hooks.probe(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_arguments_convert_in_declared_order():
    with pytest.raises(TypeError) as info:
        hooks.probe("a", "b", c="c", level="level")
    assert info.value.__notes__ == ["while processing 'a'"]


def test_errors_of_an_arguments_own_conversion_are_kept():
    class Bad:
        def __index__(self):
            raise KeyError("inner")

    with pytest.raises(KeyError) as info:
        hooks.probe(Bad(), c=True)
    assert info.value.__notes__ == ["while processing 'a'"]


def test_text_signature_of_keyword_only_parameters():
    import inspect

    assert str(inspect.signature(hooks.probe)) == "(a, b=None, *, c, level=3)"
    assert str(inspect.signature(BoundCell.set)) == "(self, /, value)"


def run_in_thread(fn):
    outcome = {}

    def body():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # the fatal error is not an Exception
            outcome["error"] = exc

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome


@pytest.mark.parametrize("call", [lambda c: c.get(), lambda c: c.set(9), lambda c: c.value])
def test_foreign_thread_is_a_fatal_error_and_changes_nothing(call):
    cell = BoundCell(4)
    outcome = run_in_thread(lambda: call(cell))
    error = outcome["error"]
    assert type(error) is hooks.FatalInternalError
    assert not isinstance(error, Exception)
    assert error.args == (UNSENDABLE,)
    assert cell.get() == 4


def test_foreign_thread_argument_errors_win_over_the_thread_check():
    cell = BoundCell(4)
    outcome = run_in_thread(lambda: cell.set())
    assert type(outcome["error"]) is TypeError


def test_reentrant_borrow_conflicts():
    cell = BoundCell(4)
    with pytest.raises(RuntimeError) as info:
        cell.call_shared(lambda: cell.set(5))
    assert info.value.args == ("Already borrowed",)
    with pytest.raises(RuntimeError) as info:
        cell.call_exclusive(lambda: cell.get())
    assert info.value.args == ("Already mutably borrowed",)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        cell.call_exclusive(lambda: cell.call_exclusive(lambda: None))
    assert cell.get() == 4
    # Shared borrows nest, and every borrow is released on the way out.
    assert cell.call_shared(lambda: cell.call_shared(lambda: cell.value)) == 4
    cell.set(6)
    assert cell.get() == 6


def test_conflict_from_an_arguments_own_conversion():
    cell = BoundCell(4)

    class Sneaky:
        def __index__(self):
            return cell.get()

    with pytest.raises(RuntimeError) as info:
        cell.set(Sneaky())
    assert info.value.args == ("Already mutably borrowed",)
    assert info.value.__notes__ == ["while processing 'value'"]
    assert cell.get() == 4


def test_dropping_on_a_foreign_thread_is_reported_as_unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    holder = [BoundCell(1)]
    run_in_thread(lambda: holder.clear())
    assert len(reports) == 1
    assert type(reports[0].exc_value) is RuntimeError
    assert reports[0].object is BoundCell  # never the object being freed
    assert str(reports[0].exc_value) == (
        "kestrava_py::BoundCell is unsendable, but is being dropped on another thread"
    )


def test_method_errors_name_the_class_and_method():
    cell = BoundCell(4)
    with pytest.raises(TypeError) as info:
        cell.set("x")
    assert str(info.value) == "BoundCell.set() argument 'value' must be int, not str"
    assert info.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(TypeError, match=r"^BoundCell\.set\(\) missing 1 required positional argument: 'value'$"):
        cell.set()
    assert cell.get() == 4
