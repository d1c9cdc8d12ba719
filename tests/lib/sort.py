# SPDX-License-Identifier: MIT
# sort.py: the Python module as a user imports it from an installed
# prefix (PYTHONPATH): a sort on keys returns its account, a missing input
# raises SortError with the program's status and message, and, with
# CANCEL set, Ctrl-C (SIGINT, sent once the second run is written) stops a
# sort of big.dat and raises KeyboardInterrupt. Usage: sort.py DIR; prints
# one line a check, "ok ..." or "FAIL ...".
import os
import signal
import sys
import threading
import time

import tolbrike

here = sys.argv[1]
os.chdir(here)


def say(ok, what):
    print(("ok " if ok else "FAIL ") + what)


account = tolbrike.sort("in.dat", 100, keys=[(0, 10, "desc"), (10, 5)], threads=2)
say(account["status"] == 0 and account["records"] == 2000 and account["record_length"] == 100, "sort account")

try:
    tolbrike.sort("missing.dat", 100)
    say(False, "missing input raises")
except tolbrike.SortError as error:
    say(error.status == 3, "missing input status %d" % error.status)
    say(error.message == "Cannot open input file.\ntolbrike: missing.dat: No such file or directory\n",
        "missing input message %r" % error.message)

try:
    tolbrike.sort("in.dat", 100, keys=[(95, 10)])
    say(False, "key outside raises")
except tolbrike.SortError as error:
    say(error.status == 1 and error.message == "tolbrike: a key does not lie within the record\n",
        "key outside %d %r" % (error.status, error.message))

if os.environ.get("CANCEL"):
    def interrupt_later():
        while not os.path.exists("runs/TOLBRIKE.001"):
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_later, daemon=True).start()
    try:
        tolbrike.sort("big.dat", 100, merge_dir="runs", threads=1)
        say(False, "Ctrl-C raises KeyboardInterrupt")
    except KeyboardInterrupt:
        say(os.listdir("runs") == [], "Ctrl-C raises KeyboardInterrupt, the runs removed")
