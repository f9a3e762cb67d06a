#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QFile>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QSet>
#include <QStringList>
#include <QTextStream>

#include "console.h"
#include "pagescan.h"

#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

class QLabel;
class QNetworkReply;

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

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void doRequests();
    void addResults(QString url);
    void addUrls(int id);
    void end();
    bool checkSite(QString url);

private:
    enum class Handler { StartPage, Page };

    bool openConfiguration();
    void readConfiguration();
    bool compilePatterns();
    void nameReport();
    bool openReport();
    bool flushReport();
    void showStatus(const QString &text);

    void requestPage(const QString &url, Handler handler);
    void takeBodyChunk();
    void handleStartPage();
    void finishStartPage();
    void handlePage();
    void finishPage();
    void completePage();
    void markVisited(const QString &url);
    void advanceCursor();
    void watchForSilence(QNetworkReply *reply);
    void finishRequest(const QString &url);
    bool isWithoutScheme(const QString &url) const;
    void reportProgress(const QString &url);
    void endRun();

    struct PageScan;
    std::shared_ptr<PageScan> newPageScan() const;
    static std::function<void(int)> scanJob(const std::shared_ptr<PageScan> &scan);
    int scanJobCount() const;
    void scanPage();
    void scanPageThen(void (MainWindow::*next)());
    void reportCut(const QString &url, int patternNumber, pagescan::ScanEnd end);

    void writeSiteHeader(const QString &url);
    void writePatternHeader(const QString &pattern);
    void writeEntryLine(const QString &text, quint32 count);
    void writeClosingSeparator();

    // The declaration order below is binding: members are built in this order and destroyed
    // in reverse, so reportStream hands over what it buffers before reportFile closes.
    MainWindowForm *form;
    QNetworkAccessManager networkManager;
    QByteArray pageContent;
    // Unused by the scan, which reads pageContent in place and keeps its matches to itself.
    std::string searchText;
    QNetworkReply *currentReply = nullptr;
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
    // The link pattern as the library compiles it; the scan follows the same pattern step by
    // step without it (pagescan::linkMatchEnd), and the tests hold the two to the same links.
    std::regex linkRegex;
    QTextStream reportStream;
    bool switchPending = false;

    // Beside the visited list: answers checkSite in constant time.
    QSet<QString> visitedIndex;
    // The patterns compiled once at start-up, in the order of patterns.
    std::vector<std::shared_ptr<const pagescan::Pattern>> compiledPatterns;
    // How long, in seconds, one pattern may scan one page.
    double scanTime = 0;
    // Set once a write to the report failed; the crawl makes no further request.
    bool reportFailed = false;
    // Set when the body in flight passed the size limit and was cut.
    bool bodyCut = false;

    // What one scan of a page found, for addResults and addUrls. The workers share it, so a
    // scan the window no longer waits for (it was closed) still has all it reads.
    struct PageScan {
        QByteArray content;
        std::vector<std::shared_ptr<const pagescan::Pattern>> patterns;
        std::vector<pagescan::MatchCounts> counts;
        // Whether each pattern's scan ran to the page's end or was cut.
        std::vector<pagescan::ScanEnd> ends;
        pagescan::ScanBudget::Clock::duration scanTime{};
        QStringList links;
        std::vector<pagescan::JobResult> results;
    };
    std::shared_ptr<PageScan> scanned;
    // How a finished scan reaches the window, or learns that the window is gone.
    struct ScanReceiver {
        std::mutex mutex;
        MainWindow *window = nullptr;
    };
    std::shared_ptr<ScanReceiver> scanReceiver;

    // Why the program itself ended the request in flight (silence, the cut, a refused scheme).
    QString endedBecause;
    // Failures, progress and the summary, on standard error.
    Console console;
};

#endif // MAINWINDOW_H
