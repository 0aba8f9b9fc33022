"""show-tree --svg in a real browser: the README's picture is what `make tree-picture` makes, each
picture is well-formed XML whose text elements hold every node of its tree with no two labels
overlapping, and Chromium renders it as something other than a blank page. Needs Debian's
chromium (`scripts/bootstrap browser`); run by `make check-picture`.

    tests/check_svg.py DECISIONTREE_BIN
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import unittest
import xml.etree.ElementTree as ET
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCRIPT = os.path.join(ROOT, "scripts", "show-tree")
PICTURE = os.path.join(ROOT, "doc", "play-tennis-tree.svg")
SVG = "{http://www.w3.org/2000/svg}"
BINARY = None

show_tree = types.ModuleType("show_tree")
with open(SCRIPT, encoding="utf-8") as source:
    exec(compile(source.read(), SCRIPT, "exec"), show_tree.__dict__)


def tree_line(train, test):
    done = subprocess.run([BINARY, train, test], capture_output=True, text=True, check=True)
    return done.stderr


def to_svg(line):
    done = subprocess.run([sys.executable, SCRIPT, "--svg"], input=line, capture_output=True,
                          text=True)
    return done.returncode, done.stdout, done.stderr


def values(root):
    """Every value of the tree: attributes, branch values and classes."""
    out, stack = [], [root]
    while stack:
        node = stack.pop()
        out.append(node.value)
        stack.extend(node.children)
    return out


def pixels(png):
    """(width, height, rows of RGB(A) bytes) of an 8-bit, non-interlaced PNG."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, data, header = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        chunk = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            data += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0 and colour in (2, 6), header
    step = 3 if colour == 2 else 4
    raw, rows, previous = zlib.decompress(data), [], bytearray(width * step)
    stride = width * step + 1
    for y in range(height):
        kind, line = raw[y * stride], bytearray(raw[y * stride + 1:(y + 1) * stride])
        for i in range(len(line)):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, step, rows


class Picture(unittest.TestCase):
    def check_svg(self, svg, line):
        root = ET.fromstring(svg)
        self.assertEqual(root.tag, SVG + "svg")
        texts = [t for t in root.iter(SVG + "text")]
        expected = values(show_tree.parse(show_tree.unquote(line)))
        self.assertEqual(sorted(t.text or "" for t in texts), sorted(expected))
        # Labels, as the boxes the layout gives them, never overlap.
        boxes = []
        for t in texts:
            x, y = float(t.get("x")), float(t.get("y"))
            half = show_tree.label_width(t.text or "") / 2 - 6
            boxes.append((x - half, x + half, y - show_tree.FONT, y + 3))
        boxes.sort()
        for i, a in enumerate(boxes):
            for b in boxes[i + 1:]:
                if b[0] >= a[1]:
                    break
                self.assertFalse(a[2] < b[3] and b[2] < a[3], "labels overlap: %s %s" % (a, b))
        return int(float(root.get("width"))), int(float(root.get("height")))

    def render(self, svg, width, height):
        with tempfile.TemporaryDirectory() as scratch:
            path, shot = os.path.join(scratch, "tree.svg"), os.path.join(scratch, "shot.png")
            with open(path, "w", encoding="utf-8") as f:
                f.write(svg)
            subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                            "--hide-scrollbars", "--screenshot=" + shot,
                            "--window-size=%d,%d" % (min(width, 16000), min(height, 16000)),
                            "file://" + path], capture_output=True, check=True, timeout=120)
            with open(shot, "rb") as f:
                return pixels(f.read())

    def check_rendered(self, svg, size):
        width, height, step, rows = self.render(svg, *size)
        self.assertEqual((width, height), (min(size[0], 16000), min(size[1], 16000)))
        ink = sum(1 for row in rows for i in range(0, len(row), step)
                  if row[i:i + 3] != b"\xff\xff\xff")
        colours = {row[i:i + 3] for row in rows[::7] for i in range(0, len(row), step * 7)}
        self.assertGreater(ink, width * height // 200, "the screenshot is blank")
        self.assertGreater(len(colours), 3)

    def test_readme_picture_is_current(self):
        examples = os.path.join(ROOT, "examples")
        line = tree_line(os.path.join(examples, "play-tennis-train.csv"),
                         os.path.join(examples, "play-tennis-test.csv"))
        status, svg, err = to_svg(line)
        self.assertEqual((status, err), (0, ""))
        with open(PICTURE, encoding="utf-8") as f:
            self.assertEqual(f.read(), svg, "run `make tree-picture` and commit the result")
        self.check_rendered(svg, self.check_svg(svg, line))

    def test_large_tree(self):
        # A tree of over 500 nodes, from a generated file with many values per attribute.
        rng = random.Random(4)
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "train.csv")
            with open(path, "w") as f:
                f.write("colour,size,shape,class\n")
                for _ in range(900):
                    row = ["c%d" % rng.randrange(20), "s%d" % rng.randrange(6),
                           "h%d" % rng.randrange(5)]
                    f.write(",".join(row + ["k%d" % rng.randrange(3)]) + "\n")
            line = tree_line(path, path)
        nodes = show_tree.count(show_tree.parse(show_tree.unquote(line)))
        self.assertGreaterEqual(nodes, 500)
        status, svg, err = to_svg(line)
        self.assertEqual((status, err), (0, ""))
        self.check_rendered(svg, self.check_svg(svg, line))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    if not shutil.which("chromium"):
        sys.exit("check_svg: chromium is not installed (scripts/bootstrap browser)")
    unittest.main()
