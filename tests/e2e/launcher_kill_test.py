"""A killed launcher leaves nothing of the unit behind: `unit.py run` (as `make run`
starts it, with the host link) is killed outright (SIGKILL: it stops nothing itself) once
the unit runs; within seconds none of its processes remains, nothing refers to the unit's
network or IPC namespace (the program's message queue goes with the latter) and the host
link is gone."""
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from unit_env import BUILD, SRC, pids, process_start, referring, started_by, ticks_since_boot, wait_for
from unit import HOST_LINK_WAIT, PYTHON

UNIT_PY = os.path.join(SRC, "tools", "unit", "unit.py")
STARTED = "unit: door_station pid"  # the launcher's last line of start()
HOST_LINK_WAITING = "waiting for the host link"  # the launcher's line while another unit has it
HOLDER = re.compile(r"network namespace: holder pid (\d+)")
NAMESPACES = ("net", "ipc")
GONE_WITHIN = 10  # seconds


def descendants(root):
    children = {}
    for pid in pids():
        try:
            with open("/proc/%d/stat" % pid) as f:
                children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(pid)
        except OSError:
            pass
    out, todo = set(), [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.add(child)
            todo.append(child)
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


class LauncherKill(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the unit needs root for its namespaces")
        self.dir = tempfile.mkdtemp(prefix="zubo_launcher_kill_")
        os.chmod(self.dir, 0o755)  # the broker, under its own user, reads the run folder inside
        self.started = {}  # pid -> start time: the unit's processes
        self.veth = None
        self.lines = queue.Queue()
        self.output = []
        # TMPDIR: the launcher's run folder, left behind by the kill, goes with the test's.
        self.launcher = subprocess.Popen(
            [PYTHON, UNIT_PY, "--build", BUILD, "--board", os.path.join(self.dir, "board"), "run", "--fresh"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True, env=dict(os.environ, TMPDIR=self.dir))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.launcher.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def tearDown(self):
        if self.launcher.poll() is None:
            self.launcher.kill()
        self.launcher.wait()
        for pid, start in self.started.items():  # only after a failure: what the kill left
            if process_start(pid) == start:
                os.kill(pid, signal.SIGKILL)
        if self.veth and os.path.exists("/sys/class/net/" + self.veth):
            subprocess.run(["ip", "link", "del", self.veth], check=False)
        self.launcher.stdin.close()
        self.launcher.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def wait_started(self, timeout=90):
        """The holder's pid once the launcher has started the whole unit. While another
        unit on the machine (a make run, say) has the host link, the launcher waits for
        it up to HOST_LINK_WAIT s, and so does this."""
        holder = None
        waiting = False
        while True:
            try:
                line = self.lines.get(timeout=timeout + (HOST_LINK_WAIT if waiting else 0))
            except queue.Empty:
                line = None
            if line is None:
                why = ("another unit on this machine (a make run?) held the host link while the launcher waited"
                       if waiting else "the launcher did not start the unit")
                self.fail(why + ":\n" + "\n".join(self.output))
            self.output.append(line)
            found = HOLDER.search(line)  # the launcher has the link once it names the holder
            waiting = (waiting or HOST_LINK_WAITING in line) and not found
            holder = int(found.group(1)) if found else holder
            if line.startswith(STARTED) and holder:
                return holder

    def unit_queues(self, holder):
        r = subprocess.run(["nsenter", "--ipc=/proc/%d/ns/ipc" % holder, "cat", "/proc/sysvipc/msg"],
                           capture_output=True, text=True)
        return r.stdout.splitlines()[1:]

    def test_sigkill_leaves_nothing(self):
        holder = self.wait_started()
        self.veth = "zu%d" % holder
        self.assertTrue(os.path.exists("/sys/class/net/" + self.veth), "no host link")
        self.assertTrue(wait_for(lambda: self.unit_queues(holder), 20), "the program made no message queue")
        namespaces = {os.readlink("/proc/%d/ns/%s" % (holder, kind)) for kind in NAMESPACES}
        for pid in descendants(self.launcher.pid) | referring(namespaces):
            start = process_start(pid)
            if start is not None:
                self.started[pid] = start
        names = {comm(pid) for pid in self.started}
        self.assertLessEqual({"mosquitto", "turnserver", "door_station", "board"}, names)

        os.kill(self.launcher.pid, signal.SIGKILL)
        killed = ticks_since_boot()
        self.launcher.wait()

        def left():
            running = ["%d %s" % (pid, comm(pid)) for pid, start in self.started.items()
                       if process_start(pid) == start]
            # A namespace's number is given again once it is gone: a unit that another
            # test starts after the kill may get it.
            holding = ["%d %s" % (pid, comm(pid)) for pid in referring(namespaces)
                       if started_by(pid, killed)]
            link = [self.veth] if os.path.exists("/sys/class/net/" + self.veth) else []
            return {"running": running, "in or holding the namespaces": holding, "host link": link}
        self.assertTrue(wait_for(lambda: not any(left().values()), GONE_WITHIN), left())


if __name__ == "__main__":
    unittest.main()
