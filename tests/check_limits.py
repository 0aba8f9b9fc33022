"""The program where the system refuses it threads or memory: it ends, within a bound, as a run on
one thread does or with the one-line out-of-memory message and status 1, never by a signal.

Usage: check_limits.py DECISIONTREE BENCH_GENERATE SANITIZER (none, address or thread)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN, GENERATE, SANITIZER = sys.argv[1:4]
# Not a measure of speed: a run that has not ended by then waits for something that never comes.
HANG = 60
OUT_OF_MEMORY = re.compile(r"decisiontree: out of memory while [^\n]+\n\Z")
# RLIMIT_NPROC does not hold for root: the runs under it are another user's.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
if os.geteuid() != 0:
    NOBODY = []


def run(limit, args, piped=b"", user=(), env=None):
    """Exit status, standard output and standard error of the program under a prlimit option,
    `piped` on its standard input, as `user` (a command that changes it) if any."""
    command = ["timeout", str(HANG)] + list(user) + ["prlimit", limit, "--", BIN] + args
    done = subprocess.run(command, input=piped, capture_output=True, env=env)
    return done.returncode, done.stdout, done.stderr


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Open to the other user: the folder, the inputs and a copy of the program.
        cls.work = tempfile.mkdtemp(prefix="decisiontree-limits-")
        os.chmod(cls.work, 0o755)
        global BIN
        BIN = shutil.copy(BIN, os.path.join(cls.work, "decisiontree"))
        for rows, name in ((20000, "small"), (300000, "large")):
            subprocess.run([GENERATE, "rule", str(rows), "20", "7", cls.path(name + ".csv"),
                            cls.path(name + "-test.csv")], check=True)
        # A chain of 2M nodes, to be read from a pipe: the streamed reader.
        with open(cls.path("chain.json"), "wb") as f:
            f.write(b'{"format":"decisiontree-model","version":1,\n"columns":["a","b","cls"],\n'
                    b'"classes":["y","n"],\n"nodes":[\n' + b'[0,0,"x"],\n' * 2000000
                    + b'1\n]}\n')
        with open(cls.path("t.csv"), "wb") as f:
            f.write(b"a,b,cls\nx,p,n\nz,p,y\n")
        for name in os.listdir(cls.work):
            os.chmod(cls.path(name), 0o755)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.work, name)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def reference(self, args, piped=b""):
        """What the run prints on one thread, without limits."""
        done = subprocess.run([BIN, "-j1"] + args, input=piped, capture_output=True, check=True)
        return done.stdout, done.stderr

    def assertEnded(self, status, out, err, expected):
        """As the run on one thread, or out of memory after a prefix of its standard error."""
        self.assertNotEqual(status, 124, "still running after %d s" % HANG)
        self.assertIn(status, (0, 1), err[-500:])
        if status == 0:
            self.assertEqual((out, err), expected)
            return False
        self.assertRegex(err.decode(), OUT_OF_MEMORY.pattern)
        head = err[: err.rindex(b"decisiontree: ")]
        self.assertTrue(expected[1].startswith(head), err[-500:])
        self.assertEqual(out, b"")
        return True

    def test_threads_refused(self):
        # Another user cannot read ThreadSanitizer's suppressions in a clone only root may enter.
        if NOBODY and "TSAN_OPTIONS" in os.environ:
            self.skipTest("ThreadSanitizer's suppressions file may be unreadable to user 65534")
        args = [self.path("small.csv"), self.path("small-test.csv")]
        expected = self.reference(args)
        env = dict(os.environ)
        if SANITIZER == "address":
            # The leak check stops the program's threads from a thread of its own, which the
            # limit refuses too; the other tests check for leaks.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        # 1: no thread beside the caller's; more: some of them (fewer where the user runs other
        # processes meanwhile).
        for processes in (1, 2, 4, 8):
            for threads in ([], ["-j16"]):
                with self.subTest(processes=processes, threads=threads):
                    limit = "--nproc=%d" % processes
                    status, out, err = run(limit, threads + args, user=NOBODY, env=env)
                    self.assertEqual(status, 0, err[-500:])
                    self.assertEqual((out, err), expected)

    # Address-space limits from just above what the program needs to start (which depends on
    # the machine's libraries) to room enough for the run on most machines.
    STEPS_MB = (0, 20, 40, 60, 80, 100, 150, 200, 250, 300, 400, 500, 700, 1000)

    def startingLimit(self):
        """The least address space, in MB and by tens, in which the program starts."""
        for mb in range(20, 1000, 10):
            if run("--as=%d" % (mb << 20), ["--version"])[0] == 0:
                return mb
        self.fail("the program does not start in 1000 MB")

    def sweepMemory(self, args, piped=b""):
        if SANITIZER != "none":
            self.skipTest("the %s sanitizer reserves more address space than any limit here"
                          % SANITIZER)
        expected = self.reference(args, piped)
        base = self.startingLimit()
        outOfMemory = 0
        for step in self.STEPS_MB:
            with self.subTest(megabytes=base + step):
                status, out, err = run("--as=%d" % ((base + step) << 20), args, piped)
                outOfMemory += self.assertEnded(status, out, err, expected)
        self.assertGreater(outOfMemory, 0, "no limit ran out of memory")

    def test_memory_refused_reading_files(self):
        self.sweepMemory([self.path("large.csv"), self.path("large-test.csv")])

    def test_memory_refused_model_from_pipe(self):
        with open(self.path("chain.json"), "rb") as model:
            self.sweepMemory(["--load-model=/dev/stdin", self.path("t.csv")], model.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
