"""A short leak check under valgrind's memcheck: a few rounds of every
estimator (tests/leak_check.py) with Python's allocator switched to plain
malloc. Fails on any memory error memcheck reports, and on any block
definitely lost whose allocation stack passes through c_tarnbok_core (the
interpreter's own blocks lost at exit are not ours).

    python tests/valgrind_check.py [name ...]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
ERROR_EXIT = 99


def lost_records(log):
    """The 'definitely lost' records of a memcheck log, each as its lines."""
    records, current = [], None
    for line in log.splitlines():
        text = re.sub(r"^==\d+== ?", "", line)
        if "are definitely lost in loss record" in text:
            current = [text]
            records.append(current)
        elif current is not None:
            if text.strip():
                current.append(text)
            else:
                current = None
    return records


def main():
    if shutil.which("valgrind") is None:
        print("valgrind not installed: skipped")
        return 0
    with tempfile.NamedTemporaryFile("r", suffix=".log") as log_file:
        command = [
            "valgrind", "--tool=memcheck", f"--error-exitcode={ERROR_EXIT}",
            f"--suppressions={os.path.join(TESTS_DIR, 'valgrind.supp')}",
            "--leak-check=full", "--show-leak-kinds=definite", "--errors-for-leak-kinds=none",
            "--num-callers=40", f"--log-file={log_file.name}",
            sys.executable, os.path.join(TESTS_DIR, "leak_check.py"),
            "--rounds", "2", "--warmup", "1", "--no-bounds", *sys.argv[1:],
        ]
        env = dict(os.environ, PYTHONMALLOC="malloc")
        status = subprocess.run(command, env=env).returncode
        log = log_file.read()
    ours = [record for record in lost_records(log) if any("c_tarnbok_core" in line for line in record)]
    for record in ours:
        print("\n".join(record))
    if status == ERROR_EXIT:
        print(log)
        print("memcheck reported memory errors")
        return 1
    if status != 0:
        print(log)
        print(f"the leak check failed under valgrind (status {status})")
        return 1
    if ours:
        print(f"{len(ours)} block(s) allocated by c_tarnbok_core definitely lost")
        return 1
    print("valgrind: no memory error, nothing of ours lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
