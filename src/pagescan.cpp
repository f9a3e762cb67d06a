#include "pagescan.h"
#include "mainwindow.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifdef Q_OS_UNIX
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#endif

namespace pagescan {

const char linkPattern[] =
    R"(\b(?:(?:http|ftp)s?:\/\/)?\w+(\.\w+)+(?:\/(?:\w+\/)*(?:\w+\.\w+)?)?\b)";

std::regex compile(const QString &pattern)
{
    const QByteArray bytes = pattern.toUtf8();
    const std::size_t length = qstrnlen(bytes.constData(), uint(bytes.size()));
    return std::regex(bytes.constData(), length, std::regex_constants::ECMAScript);
}

QString matchText(const char *first, const char *last)
{
    const std::size_t length = qstrnlen(first, uint(last - first));
    return QString::fromUtf8(first, int(length));
}

MatchCounts countMatches(const std::string &text, const std::regex &expression)
{
    // Counting by bytes and decoding each distinct text once keeps the scan's hot loop free of
    // UTF-16 work; texts whose bytes differ but decode alike are merged when decoded.
    std::unordered_map<std::string_view, quint32> byBytes;
    std::smatch match;
    successiveSearch(text, expression, match, [&byBytes](const char *first, const char *last) {
        ++byBytes[std::string_view(first, qstrnlen(first, uint(last - first)))];
    });
    MatchCounts counts;
    for (const auto &[bytes, count] : byBytes)
        counts[QString::fromUtf8(bytes.data(), int(bytes.size()))] += count;
    return counts;
}

namespace {

// libstdc++'s matcher recurses once per character that a repeat consumes (a few hundred bytes
// each), so the depth of one match attempt is bounded by the stack it runs on.
constexpr std::size_t defaultStackSize = std::size_t(1) << 30;
constexpr std::size_t smallestStackSize = std::size_t(16) << 20;

#ifdef Q_OS_UNIX

// A stack that still runs out lands in the guard page below it. The fault is turned into a
// jump back to the job's start on this thread, so only that job is lost, not the process.
thread_local sigjmp_buf *recoveryPoint = nullptr;
thread_local std::uintptr_t stackLow = 0;
struct sigaction previousAction;
constexpr std::uintptr_t guardWindow = std::uintptr_t(1) << 20;

void onSegmentationFault(int, siginfo_t *info, void *)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (recoveryPoint && address + guardWindow >= stackLow && address < stackLow + guardWindow) {
        sigjmp_buf *point = recoveryPoint;
        recoveryPoint = nullptr;
        siglongjmp(*point, 1);
    }
    // Not a scan running out of stack: the fault recurs under the handler that was there before.
    sigaction(SIGSEGV, &previousAction, nullptr);
}

void installFaultHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = onSegmentationFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previousAction);
    });
}

class StackGuard {
public:
    StackGuard() : alternateStack(64 * 1024)
    {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void *address = nullptr;
            std::size_t size = 0;
            pthread_attr_getstack(&attributes, &address, &size);
            stackLow = reinterpret_cast<std::uintptr_t>(address);
            pthread_attr_destroy(&attributes);
        }
        stack_t stack = {};
        stack.ss_sp = alternateStack.data();
        stack.ss_size = alternateStack.size();
        sigaltstack(&stack, nullptr);
    }
    ~StackGuard()
    {
        stack_t stack = {};
        stack.ss_flags = SS_DISABLE;
        sigaltstack(&stack, nullptr);
    }

private:
    std::vector<char> alternateStack;
};

// Kept apart from the worker loop: after a jump back here nothing of the job is touched again.
bool runGuarded(const std::function<void(int)> &job, int index, QString &failure)
{
    sigjmp_buf point;
    if (sigsetjmp(point, 1) != 0) {
        failure = QStringLiteral("the match attempt ran out of stack");
        return false;
    }
    recoveryPoint = &point;
    try {
        job(index);
    } catch (const std::exception &error) {
        recoveryPoint = nullptr;
        failure = QString::fromLocal8Bit(error.what());
        return false;
    }
    recoveryPoint = nullptr;
    return true;
}

#else

void installFaultHandler() { }

struct StackGuard { };

bool runGuarded(const std::function<void(int)> &job, int index, QString &failure)
{
    try {
        job(index);
    } catch (const std::exception &error) {
        failure = QString::fromLocal8Bit(error.what());
        return false;
    }
    return true;
}

#endif

// QThread::create came with Qt 5.10; this runs on every Qt 5 from 5.9.
class WorkerThread : public QThread {
public:
    explicit WorkerThread(std::function<void()> work) : work(std::move(work)) { }

protected:
    void run() override { work(); }

private:
    std::function<void()> work;
};

QString describeFailure(const QString &what)
{
    return what.isEmpty() ? QStringLiteral("unknown error") : what;
}

} // namespace

std::size_t deepStackSize()
{
    return defaultStackSize;
}

QStringList runOnDeepStacks(int count, const std::function<void(int)> &job)
{
    // One slot per job, each written by one worker only.
    std::vector<QString> failures(std::size_t(qMax(count, 0)));
    if (count <= 0)
        return QStringList();
    installFaultHandler();

    std::atomic<int> next{0};
    auto work = [&] {
        StackGuard guard;
        for (int index = next++; index < count; index = next++) {
            QString failure;
            if (!runGuarded(job, index, failure))
                failures[std::size_t(index)] = describeFailure(failure);
        }
    };

    const int workers = qBound(1, QThread::idealThreadCount(), count);
    // A system that refuses such large stacks gets smaller ones rather than no scan at all.
    for (std::size_t stackSize = defaultStackSize; next < count && stackSize >= smallestStackSize;
         stackSize /= 2) {
        std::vector<std::unique_ptr<WorkerThread>> threads;
        for (int i = 0; i < workers; ++i) {
            threads.emplace_back(std::make_unique<WorkerThread>(work));
            threads.back()->setStackSize(uint(qMin<std::size_t>(stackSize, 0xFFFFF000u)));
            threads.back()->start();
        }
        for (auto &thread : threads)
            thread->wait();
    }
    for (int index = next; index < count; ++index)
        failures[std::size_t(index)] = QStringLiteral("no worker thread could be started");
    return QStringList(failures.begin(), failures.end());
}

} // namespace pagescan

namespace {

void warnSearchFailed(const QString &what, const QString &url, const QString &why)
{
    std::fprintf(stderr, "Warning: %s on %s could not be searched to the end (%s).\n",
                 qUtf8Printable(what), qUtf8Printable(url), qUtf8Printable(why));
}

} // namespace

bool MainWindow::compilePatterns()
{
    compiledPatterns.assign(std::size_t(patterns.size()), std::regex());
    const QStringList failures = pagescan::runOnDeepStacks(patterns.size(), [this](int i) {
        compiledPatterns[std::size_t(i)] = pagescan::compile(patterns.at(i));
    });
    for (int i = 0; i < failures.size(); ++i) {
        if (failures.at(i).isEmpty())
            continue;
        // Lines 1 and 2 hold the start URL and the budget. The label holds a short text only;
        // the pattern and the library's reason go to standard error.
        const int line = i + 3;
        showStatus(QStringLiteral("Error: line %1 of HarvelinConf.txt is invalid.").arg(line));
        std::fprintf(stderr,
                     "Error: line %d of HarvelinConf.txt, \"%s\", is not a valid regular "
                     "expression: %s\n",
                     line, qUtf8Printable(patterns.at(i)), qUtf8Printable(failures.at(i)));
        // No page will be scanned, so no empty report is left behind.
        reportFile.remove();
        return false;
    }
    return true;
}

void MainWindow::searchLinks(std::size_t from, QStringList &links)
{
    // Pages repeat the same few links many times over; each text is made once and shared, so a
    // repeated link costs a list entry, not a string of its own.
    std::unordered_map<std::string_view, QString> texts;
    pagescan::linkSearch(
        searchText, linkRegex, matchResult,
        [&links, &texts](const char *first, const char *last) {
            auto [known, added] =
                texts.try_emplace(std::string_view(first, std::size_t(last - first)));
            if (added)
                known->second = pagescan::matchText(first, last);
            links.append(known->second);
        },
        from, &linkAttempt);
}

// Every pattern and the link pattern read the same bytes and write nothing shared, so one
// batch of workers scans the page for both addResults and addUrls.
void MainWindow::scanPage()
{
    if (scannedContent.isSharedWith(pageContent))
        return;
    scannedContent = pageContent;
    // A downloaded body is already there; pageContent shows it without a copy.
    if (pageContent.constData() != searchText.data())
        searchText.assign(pageContent.constData(), std::size_t(pageContent.size()));
    const int patternCount = int(compiledPatterns.size());
    pageCounts.assign(compiledPatterns.size(), pagescan::MatchCounts());
    pageLinks.clear();
    linkAttempt = 0;
    const QStringList failures = pagescan::runOnDeepStacks(patternCount + 1, [&](int job) {
        if (job < patternCount) {
            pageCounts[std::size_t(job)] =
                pagescan::countMatches(searchText, compiledPatterns[std::size_t(job)]);
            return;
        }
        searchLinks(0, pageLinks);
    });
    patternFailures = failures.mid(0, patternCount);
    linkFailure = failures.at(patternCount);
}

void MainWindow::addResults(QString url)
{
    // Empty matches are never counted, so an empty body has nothing to report.
    if (patterns.isEmpty() || pageContent.isEmpty())
        return;
    scanPage();

    bool siteHeaderWritten = false;
    for (int i = 0; i < patterns.size(); ++i) {
        const QString &pattern = patterns.at(i);
        if (!patternFailures.at(i).isEmpty()) {
            warnSearchFailed(QStringLiteral("pattern \"%1\"").arg(pattern), url,
                             patternFailures.at(i));
            continue;
        }
        const pagescan::MatchCounts &counts = pageCounts[std::size_t(i)];
        if (counts.empty())
            continue;
        if (!siteHeaderWritten) {
            writeSiteHeader(url);
            siteHeaderWritten = true;
        }
        writePatternHeader(pattern);
        for (const auto &[text, matches] : counts)
            writeEntryLine(text, matches);
    }
    if (siteHeaderWritten)
        writeClosingSeparator();
}

void MainWindow::addUrls(int id)
{
    // Failed requests, links without a scheme among them, bring no body and so no links.
    if (pageContent.isEmpty())
        return;
    scanPage();
    QStringList links = pageLinks;
    QString failure = linkFailure;
    while (!failure.isEmpty()) {
        // One word too long to search loses no link standing after it.
        const QString url = urlLists[2].value(urlLists[2].size() - 1);
        warnSearchFailed(QStringLiteral("the link pattern at byte %1").arg(linkAttempt.load()), url,
                         failure);
        std::size_t from = linkAttempt.load();
        while (from < searchText.size() && pagescan::isWordByte(searchText[from]))
            ++from;
        failure = pagescan::runOnDeepStacks(1, [&](int) { searchLinks(from, links); }).first();
    }
    for (const QString &link : qAsConst(links)) {
        if (!checkSite(link))
            urlLists[id].append(link);
    }
}
