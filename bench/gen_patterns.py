#!/usr/bin/env python3
"""Prints pattern lines for the benchmarks of many patterns, one per line.

usage: gen_patterns.py keywords COUNT   plain words: the shop site's own, then made-up ones
       gen_patterns.py mixed COUNT      a quarter each of \\bW\\b, W \\d+, [a-z]+N@[a-z]+\\.test and
                                        (W|V) \\w+, with words as above
       gen_patterns.py blank BYTES      blank lines, BYTES bytes of them
The same arguments always give the same lines."""
import sys

SITE_WORDS = ("kettle teapot copper stoneware brewing steeping leaf green black oolong water "
              "temperature minutes strainer cup saucer tray spoon honey lemon milk sugar order "
              "delivery price stock shop blog notes tasting morning evening garden porcelain").split()
SYLLABLES = ("ka", "ro", "mi", "sel", "tan", "vo", "lin", "dre", "pu", "gos", "ne", "fa", "zu",
             "tri", "bel", "om")


def words(count):
    out = list(SITE_WORDS[:count])
    seen = set(out)
    n = 300
    while len(out) < count:
        word, m = "", n
        while m:
            word += SYLLABLES[m % 16]
            m //= 16
        n += 1
        if word not in seen:
            seen.add(word)
            out.append(word)
    return out


def mixed(count):
    pool = words(count)
    out = []
    for i in range(count):
        word, other = pool[i], pool[(i * 7 + 3) % count]
        shape = i % 4
        if shape == 0:
            out.append("\\b%s\\b" % word)
        elif shape == 1:
            out.append("%s \\d+" % word)
        elif shape == 2:
            out.append("[a-z]+%d@[a-z]+\\.test" % i)
        else:
            out.append("(%s|%s) \\w+" % (word, other))
    return out


def main():
    kind, count = sys.argv[1], int(sys.argv[2])
    if kind == "keywords":
        lines = words(count)
    elif kind == "mixed":
        lines = mixed(count)
    elif kind == "blank":
        sys.stdout.write("\n" * count)
        return
    else:
        sys.exit("unknown kind: " + kind)
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
