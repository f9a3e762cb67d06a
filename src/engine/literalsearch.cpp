#include "literalsearch.h"

#include <algorithm>

namespace pagescan {

LiteralSearch::LiteralSearch(const std::vector<std::string> &literals)
{
    classify(literals);
    buildTree(literals);
    linkFailures();
}

// The classes: one per byte some literal holds, one for all the others.
void LiteralSearch::classify(const std::vector<std::string> &literals)
{
    for (const std::string &literal : literals) {
        for (const char c : literal) {
            const auto byte = static_cast<unsigned char>(c);
            if (byteClass[byte] == 0)
                byteClass[byte] = std::uint16_t(classes++);
        }
        firstBytes[static_cast<unsigned char>(literal.front())] = true;
        longest = std::max(longest, literal.size());
    }
}

// The tree of literals, its edges kept in the table; -1 where there is none yet. It has at
// most a state per byte of the literals, and room for that many is taken at once: the system
// hands out the pages as they are first written.
void LiteralSearch::buildTree(const std::vector<std::string> &literals)
{
    std::size_t bytes = 0;
    for (const std::string &literal : literals)
        bytes += literal.size();
    table.reserve((bytes + 1) * classes);
    table.assign(classes, -1);
    depth.assign(1, 0);
    longestEnding.assign(1, 0);
    literalEnds.assign(1, false);
    literalOf.assign(1, -1);
    for (std::size_t index = 0; index < literals.size(); ++index) {
        const std::string &literal = literals[index];
        std::int32_t state = 0;
        for (const char c : literal)
            state = edgeOrNew(state, static_cast<unsigned char>(c));
        literalEnds[std::size_t(state)] = true;
        longestEnding[std::size_t(state)] = std::uint8_t(literal.size());
        // The same literal twice is found once, as its first.
        if (literalOf[std::size_t(state)] < 0)
            literalOf[std::size_t(state)] = std::int32_t(index);
    }
}

// Where the tree goes from `state` on `byte`, one state deeper, made where it is not there yet.
std::int32_t LiteralSearch::edgeOrNew(std::int32_t state, unsigned char byte)
{
    const std::size_t edge = std::size_t(state) * classes + byteClass[byte];
    if (table[edge] < 0) {
        table[edge] = std::int32_t(depth.size());
        const std::uint8_t deeper = std::uint8_t(depth[std::size_t(state)] + 1);
        table.resize(table.size() + classes, -1);
        depth.push_back(deeper);
        longestEnding.push_back(0);
        literalEnds.push_back(false);
        literalOf.push_back(-1);
    }
    return table[edge];
}

// Breadth first: each state's failure is the longest proper suffix of its text that is a state
// too; a missing edge goes where its failure's edge goes.
void LiteralSearch::linkFailures()
{
    std::vector<std::int32_t> failure(depth.size(), 0);
    outputNext.assign(depth.size(), -1);
    std::vector<std::int32_t> queue;
    for (std::size_t c = 0; c < classes; ++c) {
        std::int32_t &edge = table[c];
        if (edge < 0) {
            edge = 0;
        } else {
            failure[std::size_t(edge)] = 0;
            queue.push_back(edge);
        }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::int32_t state = queue[head];
        const std::int32_t fails = failure[std::size_t(state)];
        longestEnding[std::size_t(state)] =
            std::max(longestEnding[std::size_t(state)], longestEnding[std::size_t(fails)]);
        outputNext[std::size_t(state)] = literalEnding(fails);
        for (std::size_t c = 0; c < classes; ++c) {
            std::int32_t &edge = table[std::size_t(state) * classes + c];
            const std::int32_t fallback = table[std::size_t(fails) * classes + c];
            if (edge < 0) {
                edge = fallback;
            } else {
                failure[std::size_t(edge)] = fallback;
                queue.push_back(edge);
            }
        }
    }
}

const char *LiteralSearch::find(const char *from, const char *end) const
{
    const char *leftmost = nullptr;
    walk(from, end, [&](std::int32_t state, const char *at) {
        const std::size_t length = longestEnding[std::size_t(state)];
        if (length == 0)
            return false;
        // The first literal to end; one that began before it may end up to the longest
        // literal's length further on.
        leftmost = at + 1 - length;
        const char *reach = std::min(end, leftmost + longest);
        for (const char *more = at + 1; more < reach; ++more) {
            state = step(state, static_cast<unsigned char>(*more));
            if (const std::size_t other = longestEnding[std::size_t(state)]) {
                leftmost = std::min(leftmost, more + 1 - other);
                reach = std::min(end, leftmost + longest);
            }
        }
        return true;
    });
    return leftmost;
}

std::size_t LiteralSearch::lengthAt(const char *at, const char *end) const
{
    std::int32_t state = 0;
    for (std::size_t taken = 0; at + taken < end && taken < longest; ++taken) {
        state = step(state, static_cast<unsigned char>(at[taken]));
        // Off the tree: no literal goes on this way.
        if (depth[std::size_t(state)] != taken + 1)
            return 0;
        if (literalEnds[std::size_t(state)])
            return taken + 1;
    }
    return 0;
}

} // namespace pagescan
