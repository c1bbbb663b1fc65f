# Sourced by the scripts that run $PYTHON's pip: pip_flags holds the flags
# every such run takes, --break-system-packages included where the
# interpreter's environment is marked as managed by the system (Debian's
# python3), so that a bare Debian machine works as root.
pip_flags=(--disable-pip-version-check)
export PIP_ROOT_USER_ACTION=ignore
if "$PYTHON" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["stdlib"], "EXTERNALLY-MANAGED")))'; then
  pip_flags+=(--break-system-packages)
fi
