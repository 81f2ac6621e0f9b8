#!/usr/bin/python3
"""The first process of the unit's PID namespace (started by tools/unit/unit.py): says
"ready", then reaps every process orphaned in the namespace, which the kernel hands to
it, until it is killed; its end kills every other process of the namespace."""
import os
import signal
import sys


def main():
    # Blocked, a SIGCHLD that comes between the reaping and the wait stays pending.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    print("ready", flush=True)
    sys.stdout.close()
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
        signal.sigwait({signal.SIGCHLD})


if __name__ == "__main__":
    main()
