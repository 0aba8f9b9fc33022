#!/usr/bin/python3
"""Writes ARFF copies of a training and a test CSV file for Weka: every column nominal, its
values those seen in either file, in order of first appearance."""
import sys


def read(path):
    """A CSV file as the program reads it: the header, then the rows up to the first empty line,
    carriage returns dropped, no quoting."""
    with open(path, newline="") as f:
        lines = f.read().replace("\r", "").split("\n")
    header = lines[0].split(",")
    rows = []
    for line in lines[1:]:
        if not line:
            break
        rows.append(line.split(","))
    return header, rows


PLAIN = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.")


def quote(value):
    if value and set(value) <= PLAIN:
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def nominal_values(columns, tables):
    """Per column, the values the rows of all tables take, in order of first appearance."""
    values = [dict() for _ in range(columns)]
    for rows in tables:
        for row in rows:
            for k, v in enumerate(row):
                values[k].setdefault(v, None)
    return [list(v) for v in values]


def write_arff(path, header, values, rows):
    """An ARFF file of nominal columns: header names, each column's declared values, the rows."""
    with open(path, "w") as out:
        out.write("@relation data\n")
        for name, declared in zip(header, values):
            out.write("@attribute %s {%s}\n" % (quote(name), ",".join(map(quote, declared))))
        out.write("@data\n")
        for row in rows:
            out.write(",".join(map(quote, row)) + "\n")


def main():
    train_csv, test_csv, train_arff, test_arff = sys.argv[1:5]
    header, train = read(train_csv)
    _, test = read(test_csv)
    values = nominal_values(len(header), (train, test))
    for rows, path in ((train, train_arff), (test, test_arff)):
        write_arff(path, header, values, rows)


if __name__ == "__main__":
    main()
