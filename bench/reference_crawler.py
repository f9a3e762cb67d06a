#!/usr/bin/env python3
"""A plain reference crawler for the benchmark: the same breadth-first crawl, budget, link
pattern, successive search and report as the program, written with urllib and re.
Reads HarvelinConf.txt in the working directory and writes HarvelinOutput_reference.txt."""
import re
import urllib.error
import urllib.request

LINK = re.compile(rb"\b(?:(?:http|ftp)s?:\/\/)?\w+(\.\w+)+(?:\/(?:\w+\/)*(?:\w+\.\w+)?)?\b")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def fetch(url):
    try:
        with OPENER.open(url) as reply:
            return reply.read()
    except urllib.error.HTTPError as error:
        return error.read()
    except Exception:
        return b""


def text(match_bytes):
    return match_bytes.split(b"\0", 1)[0].decode("utf-8", "replace")


def matches(pattern, page):
    """Each remaining text is a new input; an empty match moves one byte on, uncounted."""
    view = memoryview(page)
    pos = 0
    while pos <= len(page):
        m = pattern.search(view[pos:])
        if not m:
            return
        start, end = pos + m.start(), pos + m.end()
        if start == end:
            if start == len(page):
                return
            pos = start + 1
            continue
        yield page[start:end]
        pos = end


def main():
    with open("HarvelinConf.txt", "rb") as f:
        lines = f.read().split(b"\n")
    start = text(lines[0]) if lines else ""
    try:
        budget = int(text(lines[1]).strip()) if len(lines) > 1 else 0
    except ValueError:
        budget = 0
    raw = [line.rstrip(b"\r") for line in lines[2:]]
    if raw and raw[-1] == b"":
        raw.pop()
    patterns = [(text(p), re.compile(p.split(b"\0", 1)[0])) for p in raw]

    out = open("HarvelinOutput_reference.txt", "w", encoding="utf-8")
    visited = set()
    lists = [[], []]

    def handle(url, page, into):
        header = False
        for name, pattern in patterns:
            counts = {}
            for m in matches(pattern, page):
                t = text(m)
                counts[t] = counts.get(t, 0) + 1
            if counts:
                if not header:
                    out.write("Site: %s\n" % url)
                    header = True
                out.write("\nRegex: %s\n" % name)
                for t in sorted(counts):
                    out.write("%s (%d times)\n" % (t, counts[t]))
        if header:
            out.write("\n\n")
        visited.add(url)
        for m in LINK.finditer(page):
            link = text(m.group(0))
            if link not in visited:
                into.append(link)

    handle(start, fetch(start), lists[0])
    index, position, switch = 0, 0, True
    while True:
        if budget == 0:
            break
        if switch:
            position = 0
            if not lists[index]:
                break
            lists[1 - index] = []
            switch = False
        url = lists[index][position]
        if url not in visited:
            handle(url, fetch(url), lists[1 - index])
            budget -= 1
        position += 1
        if position >= len(lists[index]):
            switch = True
            index = 1 - index
    out.write("\nEND\n")
    out.close()


if __name__ == "__main__":
    main()
