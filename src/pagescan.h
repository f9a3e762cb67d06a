#ifndef PAGESCAN_H
#define PAGESCAN_H

// The scanning engine behind addResults and addUrls, as the window, the tests, the fuzzers and
// the benchmarks see it. It needs Qt Core only and knows nothing of the window. Its parts, in
// src/engine/:
//
// - compiler: the parser and compiler, from a pattern's text to the library's own automaton;
// - program: that automaton, what the matchers read off it once, and the one evaluator of
//   "^", "$", "\b" and "\B" every matcher asks;
// - positionwalk: the library's walk at one position, written once;
// - linearmatcher, lookaheads, positionbits: the linear matcher (a Pike-style simulation), for
//   every pattern without back-references;
// - backtracker: the library's depth-first walk without recursion, for back-references, and the
//   walk that remembers failures, for short attempts of the simplest patterns;
// - startfinder, literalsearch: where a match can begin, to skip the rest of a page;
// - pattern: a pattern ready to scan, the one place its way of scanning is chosen, and the plain
//   successive search it is held to;
// - patternset: the patterns of a run, each distinct line compiled once, and one pass over a
//   page for every literal their finders look for;
// - counting, linksearch: what the report and the crawl take from a page;
// - scanbudget, workerpool: how long a scan may run, and the threads that run them.

#include "engine/counting.h"
#include "engine/linksearch.h"
#include "engine/pattern.h"
#include "engine/patternset.h"
#include "engine/scanbudget.h"
#include "engine/workerpool.h"

#endif // PAGESCAN_H
