"""What the wheel ships, the one version the package and the module carry, and
the environments the scripts install it into."""
import importlib.metadata
import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

import kestrava
import kestrava_testing
from conftest import hourly

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The wheel scripts/test builds, and tests from build/dev/site.
DIST = ROOT / "build" / "dev" / "dist"
# Debian's own interpreter, whose environment the system manages.
SYSTEM_PYTHON = pathlib.Path("/usr/bin/python3")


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


def scripts_pip_flags(python):
    """The flags the scripts give `python`'s pip (scripts/pip_flags.sh)."""
    done = subprocess.run(
        ["bash", "-c", 'source scripts/pip_flags.sh && printf "%s\\n" "${pip_flags[@]}"'],
        cwd=ROOT, env={**os.environ, "PYTHON": str(python)}, capture_output=True, text=True,
        check=True)
    return done.stdout.split()


def system_python():
    """Debian's python3, where this machine has one managed by the system."""
    if not SYSTEM_PYTHON.exists():
        pytest.skip(f"this machine has no {SYSTEM_PYTHON}")
    stdlib = subprocess.run([SYSTEM_PYTHON, "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"],
                            capture_output=True, text=True, check=True).stdout.strip()
    if not (pathlib.Path(stdlib) / "EXTERNALLY-MANAGED").exists():
        pytest.skip(f"{SYSTEM_PYTHON}'s environment is not marked as managed by the system")
    return SYSTEM_PYTHON


def other_python():
    """An interpreter other than Debian's own: the one running the tests, where it is one."""
    if SYSTEM_PYTHON.exists() and os.path.samefile(os.path.realpath(sys.executable),
                                                   os.path.realpath(SYSTEM_PYTHON)):
        pytest.skip("the tests run on the system's Python: this machine has no other")
    if sys.prefix != sys.base_prefix:
        pytest.skip("the tests run in a virtual environment: its base is not at hand")
    return pathlib.Path(sys.executable)


def venv_of(python, folder, with_pip=False):
    """A fresh virtual environment made by `python -m venv` in `folder`: its interpreter."""
    done = subprocess.run([python, "-m", "venv", *([] if with_pip else ["--without-pip"]), folder],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"{python} makes no virtual environment here: {done.stderr.strip()}")
    return pathlib.Path(folder) / "bin" / "python"


BREAK = "--break-system-packages"


@pytest.fixture(scope="module")
def system_venv(tmp_path_factory):
    """A virtual environment of the system's Python, with the pip it gets."""
    return venv_of(system_python(), tmp_path_factory.mktemp("system") / "venv", with_pip=True)


@pytest.mark.parametrize("python, managed", [
    (lambda tmp: system_python(), True),
    (lambda tmp: venv_of(system_python(), tmp / "venv"), False),
    (lambda tmp: venv_of(other_python(), tmp / "venv"), False),
], ids=["system python", "venv of the system python", "venv of another python"])
def test_pip_is_told_to_break_system_packages_only_in_a_managed_environment(tmp_path, python,
                                                                            managed):
    flags = scripts_pip_flags(python(tmp_path))
    assert (BREAK in flags) == managed, flags


def test_a_venv_pip_of_the_system_python_takes_the_settings_the_scripts_build_with(
        system_venv):
    # Debian 12's venvs get pip 23.0.1, which knows no -C.
    python = system_venv
    done = subprocess.run(
        ["bash", "-c", 'source scripts/pip_flags.sh && '
                       'to_pip_settings -Cbuild-dir=build/x "-Ccmake.define.A=B C" -w out && '
                       '"$PYTHON" -m pip wheel "${pip_flags[@]}" --no-deps "${pip_settings[@]}" '
                       '--help'],
        cwd=ROOT, env={**os.environ, "PYTHON": str(python)}, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_the_test_wheel_installs_with_the_scripts_flags_into_a_venv_of_the_system_python(
        tmp_path, system_venv):
    wheels = sorted(DIST.glob("kestrava-*.whl"))
    if not wheels:
        pytest.skip("no wheel in build/dev/dist: scripts/test builds one")
    python = system_venv
    flags = scripts_pip_flags(python)
    assert BREAK not in flags
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run([python, "-m", "pip", "install", "-q", *flags, "--no-deps", wheels[-1]],
                   env=env, capture_output=True, text=True, check=True)
    done = subprocess.run(
        [python, "-c", "import kestrava; s = kestrava.Store.create(in_memory=True); s.close(); "
                       "print(kestrava.__file__)"],
        cwd=tmp_path, env=env, capture_output=True, text=True, check=True)
    assert pathlib.Path(done.stdout.strip()).is_relative_to(python.parent.parent)
