#!/usr/bin/env python3
"""The Python module against scikit-learn's tree, on the benchmark's rule case.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_fit.py [BUILD] [ROWS] [RUNS]

Generates the rule case (build/bench-generate rule ROWS 20 5: ROWS training rows, a quarter as
many test rows), reads it into DataFrames of pandas' categorical dtype, then in a fresh process
per measurement: ID3Classifier.fit with n_jobs=1 and on all cores, DecisionTreeClassifier(
criterion="entropy").fit on the same columns as ordinal codes (the encoding not counted),
predict on the test rows for each, and the peak memory of each fit's process (ru_maxrss) beside
the program's own on the CSV files. Prints the medians over RUNS (default 5) runs.
"""
import os
import pickle
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def frames(train, test, cache):
    """The files as categorical DataFrames, pickled once for the measured processes."""
    import pandas as pd
    if not os.path.exists(cache):
        read = [pd.read_csv(p, dtype="category") for p in (train, test)]
        with open(cache, "wb") as f:
            pickle.dump(read, f, protocol=5)
    return cache


def measure(what, cache, jobs):
    """In this process: seconds of `what`, and the process's peak memory in MiB."""
    with open(cache, "rb") as f:
        train, test = pickle.load(f)
    X, y = train.iloc[:, :-1], train.iloc[:, -1]
    tX = test.iloc[:, :-1]
    if what == "ours":
        from decisiontree import ID3Classifier
        model = ID3Classifier(n_jobs=jobs)
        start = time.perf_counter()
        model.fit(X, y)
        fit = time.perf_counter() - start
        start = time.perf_counter()
        model.predict(tX)
        predict = time.perf_counter() - start
    else:
        import numpy as np
        from sklearn.tree import DecisionTreeClassifier
        codes = np.column_stack([X[c].cat.codes.to_numpy() for c in X.columns])
        test_codes = np.column_stack([tX[c].cat.codes.to_numpy() for c in tX.columns])
        model = DecisionTreeClassifier(criterion="entropy", random_state=0)
        start = time.perf_counter()
        model.fit(codes, y.cat.codes.to_numpy())
        fit = time.perf_counter() - start
        start = time.perf_counter()
        model.predict(test_codes)
        predict = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(fit, predict, peak)


def fresh(what, cache, jobs):
    done = subprocess.run([sys.executable, __file__, "--measure", what, cache, str(jobs)],
                          capture_output=True, text=True, check=True)
    return [float(v) for v in done.stdout.split()]


def program_peak(build, train, test):
    """The program's peak memory in MiB on the same rows as CSV, from a process that runs it
    alone (a process's children's peak is its largest child's)."""
    code = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], capture_output=True,"
            " check=True); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    done = subprocess.run([sys.executable, "-c", code, os.path.join(build, "decisiontree"),
                           train, test], capture_output=True, text=True, check=True)
    return int(done.stdout) / 1024


def main():
    if sys.argv[1:2] == ["--measure"]:
        measure(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    folder = tempfile.mkdtemp(prefix="python-fit-")
    train, test = (os.path.join(folder, n) for n in ("train.csv", "test.csv"))
    subprocess.run([os.path.join(build, "bench-generate"), "rule", str(rows), "20", "5", train,
                    test], check=True)
    cache = frames(train, test, os.path.join(folder, "frames.pkl"))
    cores = len(os.sched_getaffinity(0))
    print("rule case, %d x 20 (predict on %d rows); nproc %d; load %s" % (
        rows, rows // 4, cores, os.getloadavg()[0]))
    results = {}
    for name, what, jobs in (("ID3Classifier n_jobs=1", "ours", 1),
                             ("ID3Classifier n_jobs=None", "ours", 0),
                             ("sklearn entropy", "sklearn", 1)):
        runs_of = [fresh(what, cache, jobs) for _ in range(runs)]
        results[name] = [statistics.median(r[k] for r in runs_of) for k in range(3)]
        print("%-28s fit %.3f s  predict %.4f s  peak %.0f MiB" % (name, *results[name]))
    base = results["sklearn entropy"]
    for name in ("ID3Classifier n_jobs=1", "ID3Classifier n_jobs=None"):
        print("%-28s fit %.1fx faster, predict %.1fx faster" % (
            name, base[0] / results[name][0], base[1] / results[name][1]))
    print("program on the CSV files: peak %.0f MiB" % program_peak(build, train, test))


if __name__ == "__main__":
    main()
