"""What bench/mpi and bench/mpi-links share: the generator of the cases, and the statistics
decisiontree-mpi's ranks write with DECISIONTREE_MPI_STATS=FILE, one line a rank: words in pairs
(a name, its value), per level counted over the ranks `level
NODES:COUNTERS:HANDED:SECONDS:HANDOFF_SECONDS`."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def generator():
    """build/bench-generate, built first where it is not."""
    generate = os.path.join(ROOT, "build", "bench-generate")
    if not os.access(generate, os.X_OK):
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target",
                        "bench-generate"], check=True, stdout=subprocess.DEVNULL)
    return generate


def stats_of(path):
    """Each rank's line as a dictionary: the numbers by name, and "levels", a list of tuples."""
    ranks = []
    for line in open(path):
        words = line.split()
        rank = {"levels": []}
        for name, value in zip(words[0::2], words[1::2]):
            if name == "level":
                nodes, counters, handed, seconds, handing = value.split(":")
                rank["levels"].append((int(nodes), int(counters), int(handed), float(seconds),
                                       float(handing)))
            else:
                rank[name] = float(value) if "." in value else int(value)
        ranks.append(rank)
    return ranks
