"""What the wheel ships, and the one version the package and the module carry."""
import importlib.metadata
import pathlib
import zipfile

import pytest

import kestrava
import kestrava_testing
from conftest import hourly

# The wheel scripts/test builds, and tests from build/dev/site.
DIST = pathlib.Path(__file__).resolve().parents[2] / "build" / "dev" / "dist"


def test_wheel_ships_the_module_without_the_test_hooks():
    wheels = sorted(DIST.glob("kestrava-*.whl"))
    if not wheels:
        pytest.skip("no wheel in build/dev/dist: scripts/test builds one")
    names = zipfile.ZipFile(wheels[-1]).namelist()
    assert [n for n in names if n.endswith(".so")] == ["kestrava.abi3.so"]
    assert [n for n in names if "testing" in n] == []


def test_the_module_has_no_test_hooks():
    assert [name for name in dir(kestrava) if "testing" in name] == []


def test_package_and_module_carry_one_version():
    assert importlib.metadata.version("kestrava") == kestrava.__version__ == "0.14.1"


def test_hooks_are_a_module_of_their_own_sharing_the_classes():
    assert pathlib.Path(kestrava_testing.__file__).name == "kestrava_testing.abi3.so"
    assert pathlib.Path(kestrava_testing.__file__).parent != pathlib.Path(kestrava.__file__).parent
    copy = kestrava_testing.series_copy(hourly([1.0, 2.0]))
    assert type(copy) is kestrava.SingleTimeSeries and copy == hourly([1.0, 2.0])
    with pytest.raises(kestrava.InvalidParameterError):
        kestrava_testing.raise_invalid_parameter("no")
