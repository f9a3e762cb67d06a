#ifndef LIBRARYAUTOMATON_H
#define LIBRARYAUTOMATON_H

// The library's own automaton for a compiled std::regex, to hold our compiler's program to it
// state for state. It is private to std::regex; an explicit instantiation may name a private
// member, and hands it out here. libstdc++ 12 only, as the engine's results are.

#include "engine/program.h"

#include <QString>

#include <regex>

namespace libraryautomaton {

template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type automatonOf(Tag) { return Member; }
};
struct Automaton {
    using type = std::shared_ptr<const std::__detail::_NFA<std::regex_traits<char>>> std::regex::*;
    friend type automatonOf(Automaton);
};
template struct Expose<Automaton, &std::regex::_M_automaton>;

// Where our program differs from the library's automaton, or an empty text.
inline QString difference(const std::regex &expression, const pagescan::Program &program)
{
    const auto &nfa = *(expression.*automatonOf(Automaton()));
    if (nfa.size() != program.states.size())
        return QStringLiteral("%1 states, the library %2")
            .arg(program.states.size())
            .arg(nfa.size());
    using pagescan::Op;
    static const Op ops[] = {
        Op::Dummy,   Op::Alternative,  Op::Repeat,    Op::Backref,      Op::LineBegin,
        Op::LineEnd, Op::WordBoundary, Op::Lookahead, Op::SubexprBegin, Op::SubexprEnd,
        Op::Dummy,   Op::Match,        Op::Accept,
    };
    for (std::size_t i = 0; i < nfa.size(); ++i) {
        const auto &theirs = nfa[i];
        const pagescan::State &ours = program.states[i];
        const QString where = QStringLiteral("state %1: ").arg(i);
        if (ops[theirs._M_opcode()] != ours.op)
            return where + QStringLiteral("kind");
        // Nothing leaves an Accept, and nothing reaches a dummy once the links skip them.
        if (ours.op == Op::Dummy || ours.op == Op::Accept)
            continue;
        if (theirs._M_next != ours.next)
            return where
                + QStringLiteral("next %1, the library %2").arg(ours.next).arg(theirs._M_next);
        if (theirs._M_has_alt() && theirs._M_alt != ours.alt)
            return where
                + QStringLiteral("alt %1, the library %2").arg(ours.alt).arg(theirs._M_alt);
        const bool hasNeg =
            ours.op == Op::Repeat || ours.op == Op::Lookahead || ours.op == Op::WordBoundary;
        if (hasNeg && theirs._M_neg != ours.flag)
            return where + QStringLiteral("greedy or negated");
        if ((ours.op == Op::SubexprBegin || ours.op == Op::SubexprEnd)
            && theirs._M_subexpr != ours.index)
            return where + QStringLiteral("group");
        if (ours.op == Op::Backref && theirs._M_backref_index != ours.index)
            return where + QStringLiteral("group referred to");
        if (ours.op == Op::Match) {
            for (int byte = 0; byte < 256; ++byte) {
                if (theirs._M_matches(char(byte)) != program.sets[ours.index][std::size_t(byte)])
                    return where + QStringLiteral("byte %1").arg(byte);
            }
        }
    }
    return QString();
}

} // namespace libraryautomaton

#endif // LIBRARYAUTOMATON_H
