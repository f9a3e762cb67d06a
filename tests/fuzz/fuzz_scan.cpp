// The successive search with a pattern taken from the input, and the link search checked
// against the plain successive search with the link pattern over the same page.
#include "pagescan.h"

#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A short pattern and a page of a few KB: a finding is then a fault of ours, not the
    // known slowness of backtracking on a pathological pattern.
    if (size < 1)
        return 0;
    const std::size_t patternSize = std::min<std::size_t>(data[0] % 17, size - 1);
    const char *pattern = reinterpret_cast<const char *>(data + 1);
    const std::string page(pattern + patternSize,
                           std::min<std::size_t>(size - 1 - patternSize, 4096));

    static const std::regex linkExpression =
        pagescan::compile(QString::fromLatin1(pagescan::linkPattern));
    std::regex expression;
    bool compiled = true;
    try {
        expression = pagescan::compile(QString::fromUtf8(pattern, int(patternSize)));
    } catch (const std::regex_error &) {
        compiled = false;
    }

    QStringList fast;
    QStringList plain;
    pagescan::MatchCounts counts;
    const QStringList failures = pagescan::runOnDeepStacks(3, [&](int job) {
        std::smatch match;
        auto into = [](QStringList &links) {
            return [&links](const char *first, const char *last) {
                links.append(pagescan::matchText(first, last));
            };
        };
        if (job == 0)
            pagescan::linkSearch(page, linkExpression, match, into(fast));
        else if (job == 1)
            pagescan::successiveSearch(page, linkExpression, match, into(plain));
        else if (compiled)
            counts = pagescan::countMatches(page, expression);
    });
    for (const QString &failure : failures) {
        if (!failure.isEmpty()) {
            std::fprintf(stderr, "search failed: %s\n", qPrintable(failure));
            abort();
        }
    }
    if (fast != plain) {
        std::fprintf(stderr, "link search differs: %d links against %d\n", int(fast.size()),
                     int(plain.size()));
        abort();
    }
    for (const auto &entry : counts) {
        if (entry.second == 0)
            abort();
    }
    return 0;
}
