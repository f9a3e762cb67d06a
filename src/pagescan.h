#ifndef PAGESCAN_H
#define PAGESCAN_H

// The scanning engine behind addResults and addUrls, as the window, the tests, the fuzzers and
// the benchmarks see it. It needs Qt Core only and knows nothing of the window.
//
// The words its comments use:
// - the library: libstdc++'s std::regex with the ECMAScript grammar. What it finds is what every
//   scan must find; the tests hold each matcher to it.
// - the successive search: std::regex_search again and again over a page, each search starting
//   where the previous match ended, and one byte further on after an empty match (pattern.h).
//   The report counts its matches.
// - input: what one search of the successive search is given, from where it starts to the
//   page's end. Its first byte stands at the start of a text: "^" holds there, and "\b" sees
//   no byte before it.
// - attempt: the library's try, within one search, for a match that begins at one position; a
//   search makes one at each position from its input's start on, until one matches.
// - first attempt: the attempt at the input's start, the only one that sees no byte before it.
//   The later attempts of a search see the byte before them: "^" fails there, and "\b" looks
//   back. Lookaheads inherit which of the two they are in.
// - comes round again at one position: a repeat whose body can match without consuming a byte
//   is entered again where it was entered. The library enters it at most twice at one position
//   (its _M_rep_once_more), and every matcher here does the same.
//
// Its parts, in src/engine/, each header saying which suite tests it:
//
// - compiler: the parser and compiler, libstdc++'s ECMAScript scanner and compiler followed token
//   for token, from a pattern's text to the library's own automaton, state for state;
// - program: that automaton, what the matchers read off it once (reachable states, repeats that
//   can come round again at one position, lookahead bodies, groups a back-reference reads), and
//   the one evaluator of "^", "$", "\b" and "\B" every matcher asks;
// - positionwalk: the library's walk at one position, written once;
// - linearmatcher, linearprogram, stepcache, lookaheads, positionbits: the linear matcher (a
//   Pike-style simulation, the closures it works out before any page, its cache of thread lists
//   and their steps, threads known to die), its lookahead passes and their bits per position,
//   for every pattern without back-references;
// - backtracker: the library's depth-first walk without recursion, for back-references, and the
//   walk that remembers failures, for short attempts of the simplest patterns;
// - startfinder, literalsearch: where a match can begin, to skip the rest of a page;
// - pattern: a pattern ready to scan, the one place its way of scanning is chosen (with the
//   list of the choices that follow it), and the plain successive search it is held to;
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
