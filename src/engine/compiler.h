#ifndef ENGINE_COMPILER_H
#define ENGINE_COMPILER_H

// The parser and compiler: a pattern's bytes, read token by token as libstdc++'s scanner reads
// them (ECMAScript grammar, no further option), built into the automaton its compiler builds,
// state for state. Only patterns the library has already accepted come here.
//
// Tested by tst_compiler, and fuzz_scan, which holds the program to the library's automaton.

#include "program.h"

#include <memory>
#include <string_view>

namespace pagescan {

// Throws std::logic_error where the text is not one the library accepts.
std::unique_ptr<Program> compileProgram(std::string_view pattern);

// Throws std::regex_error where a back-reference's number or a repeat's count has more digits
// than the long the library reads it into holds: its reading would overflow there, which is
// undefined, so such a pattern must never reach the library. Any other text passes, to be
// judged by the library.
void refuseNumbersTheLibraryOverflows(std::string_view pattern);

} // namespace pagescan

#endif // ENGINE_COMPILER_H
