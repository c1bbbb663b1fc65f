import pathlib

import kestrava


def test_version():
    assert kestrava.__version__ == "0.14.1"


def test_built_for_the_stable_abi():
    assert pathlib.Path(kestrava.__file__).name == "kestrava.abi3.so"
