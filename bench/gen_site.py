#!/usr/bin/env python3
"""Generates a local site for the benchmarks: PAGES pages of about 20 KB of plain HTML on two
hosts, each linking to a few others (absolute http:// links in href attributes, so that any
crawler finds them), with e-mail addresses, phone numbers and prices in the text.

usage: gen_site.py FOLDER PAGES [PAGE_BYTES]
       gen_site.py --docs FOLDER PAGES
The start page is http://shop.test/p0.html; every page is reachable from it.

--docs makes a site of another shape: pages from 2 KB to 120 KB on three hosts, deep paths,
a dozen links each (some in the text, some without a scheme), headings, prices, names and
ISBNs; its start page is http://docs.test/guide/p0.html."""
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


DOCS_HOSTS = ("docs.test", "api.test", "forum.test")
NAMES = ("Ada Lovelace", "Alan Turing", "Grace Hopper", "Edsger Dijkstra", "Barbara Liskov",
         "Donald Knuth", "Frances Allen", "John Backus")


def docs_url(i):
    host = DOCS_HOSTS[i % 3]
    section = ("guide", "reference/v2", "threads/2026/12")[i % 3]
    return "http://%s/%s/p%d.html" % (host, section, i)


def docs_page(i, pages, rng):
    size = rng.choice((2000, 5000, 20000, 60000, 120000))
    targets = [(i * 4 + k) % pages for k in (1, 2, 3, 4)] + [rng.randrange(pages) for _ in range(8)]
    out = ["<!DOCTYPE html>\n<html><head><title>Doc %d</title></head><body>\n<div id=\"nav\">" % i]
    for t in targets[:6]:
        out.append("<a href=\"%s\">%s</a> | " % (docs_url(t), rng.choice(WORDS).title()))
    out.append("</div>\n")
    length = 0
    while length < size:
        parts = ["<h2>%s %s</h2>\n<p>" % (rng.choice(WORDS).title(), rng.choice(WORDS))]
        for _ in range(rng.randint(60, 140)):
            r = rng.random()
            if r < 0.01:
                parts.append("$%d.%02d" % (rng.randint(1, 999), rng.randint(0, 99)))
            elif r < 0.02:
                parts.append(rng.choice(NAMES))
            elif r < 0.025:
                parts.append("ISBN 978-%d-%03d-%05d-%d" % (rng.randint(0, 9), rng.randint(0, 999),
                                                           rng.randint(0, 99999), rng.randint(0, 9)))
            elif r < 0.03:
                # Mentioned in the text: with a scheme a link to follow, without one a dead end.
                t = targets[6 + rng.randrange(6)]
                parts.append(docs_url(t) if rng.random() < 0.5 else docs_url(t)[len("http://"):])
            else:
                parts.append(rng.choice(WORDS))
        block = "".join(parts[:1]) + " ".join(parts[1:]) + "</p>\n"
        out.append(block)
        length += len(block)
    out.append("</body></html>\n")
    return "".join(out)


def main():
    if sys.argv[1] == "--docs":
        folder, pages = sys.argv[2], int(sys.argv[3])
        rng = random.Random(54321)
        for i in range(pages):
            url = docs_url(i)[len("http://"):]
            path = os.path.join(folder, url)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(docs_page(i, pages, rng))
        return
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
