#!/usr/bin/python3
"""Writes ARFF copies of a training and a test CSV file for Weka: every column nominal, its
values those seen in either file, in order of first appearance."""
import sys


def read(path):
    with open(path, newline="") as f:
        lines = f.read().split("\n")
    header = lines[0].split(",")
    rows = [line.split(",") for line in lines[1:] if line]
    return header, rows


PLAIN = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.")


def quote(value):
    if value and set(value) <= PLAIN:
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def main():
    train_csv, test_csv, train_arff, test_arff = sys.argv[1:5]
    header, train = read(train_csv)
    _, test = read(test_csv)
    values = [dict() for _ in header]
    for rows in (train, test):
        for row in rows:
            for k, v in enumerate(row):
                values[k].setdefault(v, None)
    for rows, path in ((train, train_arff), (test, test_arff)):
        with open(path, "w") as out:
            out.write("@relation data\n")
            for k, name in enumerate(header):
                out.write("@attribute %s {%s}\n" % (quote(name), ",".join(map(quote, values[k]))))
            out.write("@data\n")
            for row in rows:
                out.write(",".join(map(quote, row)) + "\n")


if __name__ == "__main__":
    main()
