"""Store attributes: free-form key/value texts on a whole store."""
import pytest

from kestrava import InvalidParameterError, ReadOnlyStoreError, Store

RESERVED = "store attribute key '{}' uses the reserved 'kestrava.' prefix"


def test_set_get_list_remove(store):
    assert store.get_store_attribute("creator") is None
    assert store.set_store_attribute("creator", "first") is None
    store.set_store_attribute("creator", "second")
    store.set_store_attribute("empty", "")
    assert store.get_store_attribute("creator") == "second"
    assert store.get_store_attribute("empty") == ""
    assert store.list_store_attributes() == {"creator": "second", "empty": ""}
    assert store.remove_store_attribute("creator") is True
    assert store.remove_store_attribute("creator") is False
    assert store.remove_store_attribute("never") is False


def test_listing_is_in_key_byte_order(store):
    for key in ["b", "a", "c", "\u00e9", "B"]:
        store.set_store_attribute(key, key.upper())
    assert list(store.list_store_attributes()) == ["B", "a", "b", "c", "\u00e9"]


@pytest.mark.parametrize(
    "key, message",
    [
        ("", "store attribute key must not be empty"),
        ("kestrava.", RESERVED.format("kestrava.")),
        ("kestrava.version", RESERVED.format("kestrava.version")),
        ("xkestrava.version", None),
        ("Kestrava.version", None),
    ],
)
def test_key_rule_on_set_and_remove(store, key, message):
    if message is None:
        store.set_store_attribute(key, "v")
        assert store.remove_store_attribute(key) is True
        return
    for call in (lambda: store.set_store_attribute(key, "v"),
                 lambda: store.remove_store_attribute(key)):
        with pytest.raises(InvalidParameterError) as info:
            call()
        assert str(info.value) == message
    assert store.get_store_attribute(key) is None
    assert store.list_store_attributes() == {}


@pytest.mark.parametrize("call, argument", [
    (lambda s: s.set_store_attribute(1, "v"), "key"),
    (lambda s: s.set_store_attribute("k", b"v"), "value"),
    (lambda s: s.remove_store_attribute(None), "key"),
])
def test_key_and_value_must_be_str(store, call, argument):
    with pytest.raises(TypeError) as info:
        call(store)
    assert info.value.__notes__ == [f"while processing '{argument}'"]


def test_attributes_survive_reopening_and_read_only_refuses_writes_after_the_key_rule(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path) as s:
        s.set_store_attribute("source", "model v3")
        s.set_store_attribute("note", "")
    with Store.open(path, read_only=True) as s:
        assert s.list_store_attributes() == {"note": "", "source": "model v3"}
        assert s.get_store_attribute("kestrava.version") is None
        with pytest.raises(ReadOnlyStoreError, match="^store is read-only$"):
            s.set_store_attribute("source", "x")
        with pytest.raises(ReadOnlyStoreError):
            s.remove_store_attribute("source")
        # The key is judged first, even on a read-only store.
        with pytest.raises(InvalidParameterError, match="reserved"):
            s.set_store_attribute("kestrava.version", "1")
        with pytest.raises(InvalidParameterError, match="must not be empty"):
            s.remove_store_attribute("")
    with Store.open(path) as s:
        assert s.get_store_attribute("source") == "model v3"
