"""Other users of a shared machine, for tests that run store calls as them.

Where the tests run as root, a forked child gives up root for a user's
numeric ids (the ids need no entry in /etc/passwd), sets its umask, runs a
call and reports back through a pipe. A call may stop half way: a body
that is a generator reports each value it yields and waits for the test's
word to go on, so a test can start several users' calls at once, act while
a store is held open, or kill a writer with its store open."""
import contextlib
import dataclasses
import errno
import inspect
import json
import os
import pathlib
import select
import shutil
import signal
import struct
import tempfile
import traceback

import pytest

# The group that the owner and the member share.
GROUP = 2000

TIMEOUT = 60


@dataclasses.dataclass(frozen=True)
class User:
    name: str
    uid: int
    gid: int
    groups: tuple = ()

    def __str__(self):
        return self.name


ROOT = User("root", 0, 0)
OWNER = User("owner", 1001, 1001, (GROUP,))
MEMBER = User("member", 1002, 1002, (GROUP,))
# Someone whose files neither the owner nor the member may open.
STRANGER = User("stranger", 1003, 1003)
# Another member of the group, whom a store's ACL may let in while it keeps
# the member out.
COLLEAGUE = User("colleague", 1004, 1004, (GROUP,))
# The unprivileged user of last resort, in no group but its own.
NOBODY = User("nobody", 65534, 65534)


# Access ACLs, as the kernel keeps them ("system.posix_acl_access", and
# "system.posix_acl_default" on a folder): a version, then (tag,
# permissions, id) entries in the order of their tags.
ACL_XATTR = "system.posix_acl_access"
DEFAULT_ACL_XATTR = "system.posix_acl_default"
USER_OBJ, USER, GROUP_OBJ, NAMED_GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


def acl(*entries):
    undefined = 0xFFFFFFFF
    return struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", tag, perm, entry[0] if entry else undefined)
        for tag, perm, *entry in entries)


def acl_of(path):
    try:
        return os.getxattr(path, ACL_XATTR)
    except OSError as e:
        if e.errno == errno.ENODATA:
            return None
        raise


def need_root():
    if os.geteuid() != 0:
        pytest.skip("only root may run calls as other users")


def become(user, umask=None):
    """Gives up root for `user`'s ids and groups; sets `umask` where given."""
    os.setgroups(list(user.groups))
    os.setgid(user.gid)
    os.setuid(user.uid)
    if umask is not None:
        os.umask(umask)


def pause(word):
    """In a Child's body, even deep inside a call (a hook the engine calls):
    reports `word` as a yield does, and waits for the test's go()."""
    raise AssertionError("pause() is only for a Child's body")


def stop(word):
    """In a Child's body, even deep inside a call: ends the child at once,
    as a kill would, its body answering `word`."""
    raise AssertionError("stop() is only for a Child's body")


class ChildFailed(Exception):
    """A child's call raised: the class name of its exception and its text."""

    def __init__(self, user, kind, message):
        super().__init__(f"{user}: {kind}: {message}")
        self.kind = kind
        self.message = message


class Child:
    """`body()` run as `user` under `umask` in a forked child, started at once
    (`user` None: as the test's own user, which need not be root).

    next() answers what the body yielded or returned, or raises ChildFailed
    with what it raised; go() lets a body that yielded go on."""

    def __init__(self, user, body, umask=0o022):
        self.user = user if user is not None else "the test's own user"
        self._from_child, to_parent = os.pipe()
        from_parent, self._to_child = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # pragma: no cover - the child
            os.close(self._from_child)
            os.close(self._to_child)
            self._run(body, user, umask, to_parent, from_parent)
        os.close(to_parent)
        os.close(from_parent)
        self._buffer = b""
        self.done = False

    @staticmethod
    def _run(body, user, umask, to_parent, from_parent):  # pragma: no cover - the child
        def say(message):
            os.write(to_parent, (json.dumps(message) + "\n").encode())

        def pause_here(word):
            say({"yield": word})
            if not os.read(from_parent, 1):
                os._exit(0)

        def stop_here(word):
            say({"return": word})
            os._exit(0)

        global pause, stop
        pause, stop = pause_here, stop_here
        try:
            if user is not None:
                become(user, umask)
            else:
                os.umask(umask)
            result = body()
            if inspect.isgenerator(result):
                try:
                    while True:
                        pause_here(next(result))
                except StopIteration as stop:
                    result = stop.value
            say({"return": result})
        except BaseException as e:  # noqa: BLE001 - everything is reported
            say({"error": [type(e).__name__, str(e) or traceback.format_exc()]})
        os._exit(0)

    def ready(self):
        """Whether the child has said something that next() would read."""
        return b"\n" in self._buffer or bool(select.select([self._from_child], [], [], 0)[0])

    def next(self):
        while b"\n" not in self._buffer:
            if not select.select([self._from_child], [], [], TIMEOUT)[0]:
                self.kill()
                raise AssertionError(f"{self.user}'s call took more than {TIMEOUT} s")
            chunk = os.read(self._from_child, 65536)
            if not chunk:
                self._reap()
                raise AssertionError(f"{self.user}'s child ended without a word")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        message = json.loads(line)
        if "yield" in message:
            return message["yield"]
        self._reap()
        if "error" in message:
            raise ChildFailed(self.user, *message["error"])
        return message["return"]

    def go(self):
        os.write(self._to_child, b"g")

    def finish(self):
        """Lets the body run to its end: what it returned."""
        out = None
        while not self.done:
            self.go()
            out = self.next()
        return out

    def kill(self):
        """SIGKILL, as a killed writer meets it."""
        if not self.done:
            os.kill(self.pid, signal.SIGKILL)
            self._reap()

    def _reap(self):
        if self.done:
            return
        self.done = True
        for fd in (self._from_child, self._to_child):
            os.close(fd)
        _, status = os.waitpid(self.pid, 0)
        if os.WIFEXITED(status):
            assert os.WEXITSTATUS(status) == 0, f"{self.user}'s child exited {status}"


def all_at_once(calls, umask=0o022):
    """Starts each of `calls` ((user, body) pairs, each body a generator that
    yields once when it is ready) in a child under `umask`, lets them all go
    on at once once every one is ready, and answers, in order, what each
    returned, or "Kind: message" for what it raised."""
    children = [Child(user, body, umask) for user, body in calls]
    assert [c.next() for c in children] == ["ready"] * len(children)
    for c in children:
        c.go()
    outcomes = []
    for c in children:
        try:
            outcomes.append(c.next())
        except ChildFailed as e:
            outcomes.append(f"{e.kind}: {e.message}")
    return outcomes


def run_as(user, body, umask=0o022):
    """What `body()` returns, run as `user`; ChildFailed with what it raised."""
    return Child(user, body, umask).next()


def make_folder(path, user, group, mode):
    """A folder at `path` that `user` and `group` own, of exactly `mode`."""
    os.mkdir(path)
    os.chown(path, user.uid, group)
    os.chmod(path, mode)
    return path


@contextlib.contextmanager
def folder_of_every_user(prefix):
    """A new folder under /tmp that every user may enter (pytest's own is
    root's), deleted with everything in it afterwards. Skips where the tests
    do not run as root."""
    need_root()
    folder = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    os.chmod(folder, 0o755)
    try:
        yield folder
    finally:
        shutil.rmtree(folder)
