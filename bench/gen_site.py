#!/usr/bin/env python3
"""Generates a local site for the benchmarks: PAGES pages of about 20 KB of plain HTML on two
hosts, each linking to a few others (absolute http:// links in href attributes, so that any
crawler finds them), with e-mail addresses, phone numbers and prices in the text.

usage: gen_site.py FOLDER PAGES [PAGE_BYTES]
The start page is http://shop.test/p0.html; every page is reachable from it."""
import os
import random
import sys

WORDS = ("kettle teapot copper stoneware brewing steeping leaf green black oolong water "
         "temperature minutes strainer cup saucer tray spoon honey lemon milk sugar order "
         "delivery price stock shop blog notes tasting morning evening garden porcelain").split()


def host_of(i):
    return "shop.test" if i % 2 == 0 else "blog.test"


def url_of(i):
    return "http://%s/p%d.html" % (host_of(i), i)


def paragraph(rng):
    parts = []
    for _ in range(rng.randint(40, 90)):
        r = rng.random()
        if r < 0.015:
            parts.append("%s.%s@%s" % (rng.choice(WORDS), rng.choice(WORDS), host_of(rng.randint(0, 1))))
        elif r < 0.03:
            parts.append("(555) %03d-%04d" % (rng.randint(0, 999), rng.randint(0, 9999)))
        elif r < 0.04:
            parts.append("%d,%02d EUR" % (rng.randint(1, 99), rng.randint(0, 99)))
        else:
            parts.append(rng.choice(WORDS))
    return "<p>" + " ".join(parts) + "</p>\n"


def page(i, pages, rng, size):
    # A chain keeps every page reachable; a few random links make the levels wide.
    targets = [(i * 3 + k) % pages for k in (1, 2, 3)] + [rng.randrange(pages) for _ in range(5)]
    out = ["<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page %d</title>"
           "<style>body { font-family: sans-serif; }</style></head>\n<body>\n"
           "<nav><ul>\n" % i]
    for t in targets:
        out.append("<li><a class=\"nav-link\" href=\"%s\">%s %d</a></li>\n" % (url_of(t), rng.choice(WORDS), t))
    out.append("</ul></nav>\n<main>\n")
    body = []
    length = 0
    while length < size:
        p = paragraph(rng)
        body.append(p)
        length += len(p)
    out.extend(body)
    out.append("</main>\n</body></html>\n")
    return "".join(out)


def main():
    folder, pages = sys.argv[1], int(sys.argv[2])
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    rng = random.Random(12345)
    for i in range(pages):
        directory = os.path.join(folder, host_of(i))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "p%d.html" % i), "w") as f:
            f.write(page(i, pages, rng, size))


if __name__ == "__main__":
    main()
