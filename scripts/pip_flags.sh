# Sourced by the scripts that run $PYTHON's pip or the commands it installs:
# the folder where that pip puts commands (CMake and Ninja, where the system
# has none recent enough) goes first on PATH, so that a virtual
# environment's own are found too, and pip_flags holds the flags every run
# of the pip takes, --break-system-packages included where the
# interpreter's environment is managed by the system (Debian's python3), so
# that a bare Debian machine works as root. An environment is managed where
# an EXTERNALLY-MANAGED file lies in its standard library folder, unless it
# is a virtual environment (its prefix is not its base prefix): that shares
# the folder with the interpreter it was made from but is never managed, and
# the pip it gets there (23.0.1 on Debian 12) knows no such flag for `pip
# wheel`.
PATH="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
pip_flags=(--disable-pip-version-check)
export PIP_ROOT_USER_ACTION=ignore
if "$PYTHON" -c '
import os, sys, sysconfig
managed = os.path.exists(os.path.join(sysconfig.get_paths()["stdlib"], "EXTERNALLY-MANAGED"))
sys.exit(not (managed and sys.prefix == sys.base_prefix))'; then
  pip_flags+=(--break-system-packages)
fi

# Sets pip_settings to the arguments given, each scikit-build-core setting
# in scikit-build-core's short form (-Ckey=value) written in the long one
# (--config-settings=key=value): every pip since 22.1 knows that, while the
# short one came with pip 23.1, newer than the pip a virtual environment of
# Debian 12's Python gets (23.0.1).
to_pip_settings() {
  pip_settings=()
  local arg
  for arg in "$@"; do
    case "$arg" in
      -C?*) pip_settings+=("--config-settings=${arg#-C}") ;;
      *) pip_settings+=("$arg") ;;
    esac
  done
}
