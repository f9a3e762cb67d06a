#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QBuffer>
#include <QFile>
#include <QHash>
#include <QMainWindow>
#include <QSet>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include "console.h"
#include "fetcher.h"
#include "httpclient.h"
#include "inorderhandler.h"
#include "pagescan.h"
#include "schedule.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

class QLabel;

struct MainWindowForm {
    QWidget *centralWidget = nullptr;
    QLabel *labelStatus = nullptr;

    void setupUi(QMainWindow *window);
    void retranslateUi(QMainWindow *window);
};

class MainWindow : public QMainWindow {
    Q_OBJECT
    // The suites read the state of a run directly.
    friend class tst_Window;
    friend class tst_Crawl;
    friend class tst_Report;
    friend class InOrderHandler;

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The exit status of the error that stopped the run (exitstatus.h), or 0 while none did.
    int stoppedWith() const { return stopStatus; }
    // From now on an error that stops the run also ends the event loop with its status, for a
    // window that nobody sees and so nobody can close.
    void endRunWhenStopped() { endWhenStopped = true; }

private slots:
    void doRequests();
    void addResults(QString url);
    void addUrls(int id);
    void end();
    bool checkSite(QString url);

private:
    void startRun();
    void stop(int status, const QString &label);
    void paintStatus();
    bool openConfiguration();
    bool readConfiguration();
    int readSeconds(const char *variable, int fallback, const QString &instead);
    int readWholeNumber(const char *variable, int most, int fallback, const QString &what,
                        const QString &instead);
    int readParallel();
    bool compilePatterns();
    void nameReport();
    bool openReport();
    bool flushReport();
    void dropBlock();
    bool reportStillThere();
    void showStatus(const QString &text);

    bool writePageBlock(const QString &url);
    void writeResults(const QString &url);
    // Whether the page in hand brought a body: failed requests, links without a scheme among
    // them, bring none, and so nothing to scan, no match and no links.
    bool pageHasBody() const { return !pageContent.isEmpty(); }
    void completePage();
    void markVisited(const QString &url);
    void advanceCursor();
    bool beginLevel();
    int readIdleSeconds();
    bool finishRequest(const QString &url, const RoadPage &page);
    void reportProgress(const QString &url);

    struct PageScan;
    std::shared_ptr<PageScan> newPageScan(const QByteArray &content) const;
    static std::function<void(int)> scanJob(const std::shared_ptr<PageScan> &scan);
    static void scanPattern(PageScan &scan, std::size_t distinct, std::string_view text);
    int scanJobCount() const;
    void scanPage();
    void releaseScan();
    bool scansAtOnce() const;
    void scanPageThen(const std::shared_ptr<PageScan> &early = {});
    void scanEarly(const RoadPage &page);
    void earlyScanDone(const std::shared_ptr<PageScan> &scan);
    int readScanSeconds();
    void reportCut(const QString &url, int patternNumber, pagescan::ScanEnd end);

    void writeSiteHeader(const QString &url);
    void writePatternHeader(const QString &pattern);
    void writeEntryLine(const QString &text, quint32 count);
    void writeClosingSeparator();

    // Members are built in this order and destroyed in reverse; reportStream goes before the
    // buffer it writes into.
    MainWindowForm *form;
    HttpClient networkManager;
    QByteArray pageContent;
    // The URL of the page whose body pageContent holds, as addUrls names it.
    QString pageUrl;
    // The scan reads pageContent in place and keeps its matches to itself: these two hold no
    // copy of the page and no match, and nothing reads them. They keep their places in the
    // window's members, whose order decides the order of destruction.
    std::string searchText;
    std::smatch matchResult;
    QStringList patterns;
    QFile configFile;
    QFile reportFile;
    QString startUrl;
    QString currentUrl;
    QStringList urlLists[3];
    qint32 requestsLeft = 0;
    qint32 listIndex = 0;
    qint32 listPosition = 0;
    // The link pattern as the library compiles it. Nothing reads it: pagescan::linkSearch follows
    // the same pattern step by step, and tst_LinkSearch, tst_Crawl and the scan fuzzer hold that
    // to the library's own matches, from an expression they compile themselves.
    std::regex linkRegex;
    // What the report stream holds until a block is complete and goes to reportFile.
    QBuffer pendingReport;
    QTextStream reportStream;
    bool switchPending = false;

    // Beside the visited list: answers checkSite in constant time.
    QSet<QString> visitedIndex;
    // The patterns compiled once at start-up: each distinct line once, with what they look for
    // on every page together.
    std::shared_ptr<const pagescan::PatternSet> compiledPatterns;
    // How long, in seconds, one pattern may scan one page.
    int scanTime = 0;
    // Set once a write to the report failed; the crawl makes no further request.
    bool reportFailed = false;
    // Where the configuration and the report are, as messages name them: configFile forgets its
    // name once it holds the descriptor, and the working folder may be gone by the end.
    QString configurationPath;
    QString reportPath;
    // Set when the start page's request failed: the run still ends with END, but says so.
    bool startPageFailed = false;
    int stopStatus = 0;
    // What the label says about the error that stopped the run.
    QString stoppedLabel;
    QTimer paintPause;
    bool endWhenStopped = false;

    // What one scan of a page found, for addResults and addUrls. The workers share it, so a
    // scan the window no longer waits for (it was closed) still has all it reads.
    struct PageScan {
        QByteArray content;
        std::shared_ptr<const pagescan::PatternSet> patterns;
        // Where the patterns' literals stand on the page: found once, by the first job.
        std::once_flag literalsFound;
        pagescan::PatternSet::PageLiterals literals;
        // Per distinct pattern: its counts, whether its scan ran to the page's end or was cut,
        // and how its job went.
        std::vector<pagescan::MatchCounts> counts;
        std::vector<pagescan::ScanEnd> ends;
        std::vector<pagescan::JobResult> outcomes;
        // Distinct patterns per job; the last job finds the links.
        std::size_t patternsPerJob = 1;
        pagescan::ScanBudget::Clock::duration scanTime{};
        QStringList links;
        std::vector<pagescan::JobResult> results;
        // Set on the window's thread once a scan started early has handed over its results.
        bool done = false;
        // How the job of a distinct pattern went, and how its scan did.
        const pagescan::JobResult &outcomeOf(std::size_t distinct) const;
    };
    std::shared_ptr<PageScan> scanned;
    // How a finished scan reaches the window, or learns that the window is gone.
    struct ScanReceiver {
        std::mutex mutex;
        MainWindow *window = nullptr;
    };
    std::shared_ptr<ScanReceiver> scanReceiver;
    // Scans of pages that came in early, by the page's place in the road, and the one the page
    // in hand waits for.
    QHash<quint64, std::shared_ptr<PageScan>> earlyScans;
    std::shared_ptr<PageScan> awaitedScan;

    // How long a request may go without a byte before it is aborted.
    int idleSeconds = 60;
    // Failures, progress and the summary, on standard error.
    Console console;

    // The page's road: which entries are requested and in which order, the requests in flight
    // with the answers that wait for the pages before them, and the handling in list order.
    Schedule schedule;
    Fetcher fetcher;
    InOrderHandler inOrder;
};

#endif // MAINWINDOW_H
