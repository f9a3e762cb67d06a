#include "mainwindow.h"

#include <QCoreApplication>
#include <QFont>
#include <QLabel>

#include "exitstatus.h"
#include "pagescan.h"

namespace {

// About one frame of a screen that refreshes sixty times a second.
constexpr int paintPauseMilliseconds = 16;

} // namespace

void MainWindowForm::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(619, 36);
    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    labelStatus = new QLabel(centralWidget);
    labelStatus->setObjectName(QStringLiteral("labelStatus"));
    labelStatus->setGeometry(QRect(0, 0, 621, 31));
    QFont font;
    font.setPointSize(16);
    labelStatus->setFont(font);
    window->setCentralWidget(centralWidget);
    retranslateUi(window);
    QMetaObject::connectSlotsByName(window);
}

void MainWindowForm::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "Harvelin", nullptr));
    labelStatus->setText(QCoreApplication::translate("MainWindow", "Please wait...", nullptr));
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      form(new MainWindowForm),
      linkRegex(pagescan::compile(QString::fromLatin1(pagescan::linkPattern))),
      scanReceiver(std::make_shared<ScanReceiver>()),
      schedule(urlLists, visitedIndex),
      fetcher(networkManager, schedule),
      inOrder(*this)
{
    scanReceiver->window = this;
    fetcher.onArrival([this](RoadPage &page) { inOrder.arrived(page); });
    paintPause.setSingleShot(true);
    connect(&paintPause, &QTimer::timeout, this, &MainWindow::paintStatus);
    startRun();
    // Nothing is seen before the window is shown, so the widgets and their fonts are made once
    // the start page's request is out: the server works on it meanwhile.
    form->setupUi(this);
    if (!stoppedLabel.isEmpty())
        showStatus(stoppedLabel);
}

void MainWindow::startRun()
{
    configFile.setFileName(QStringLiteral("HarvelinConf.txt"));
    nameReport();
    // A configuration that comes through a pipe may fall silent like a server.
    idleSeconds = readIdleSeconds();
    fetcher.setIdleSeconds(idleSeconds);
    fetcher.setParallel(readParallel());
    if (!openConfiguration())
        return;
    if (!openReport()) {
        configFile.close();
        return;
    }
    if (!readConfiguration() || !compilePatterns())
        return;
    listIndex = 0;
    for (const QString &warning : HttpClient::proxyWarnings())
        console.warn(warning);
    inOrder.awaitStartPage();
    fetcher.requestStartPage(startUrl);
}

MainWindow::~MainWindow()
{
    {
        // A scan still running finds no window to hand its results to.
        std::lock_guard<std::mutex> lock(scanReceiver->mutex);
        scanReceiver->window = nullptr;
    }
    // Only the form structure goes here; its widgets are children of the window. The members
    // follow in reverse declaration order, reportStream before reportFile.
    delete form;
}

// The text is set at once, for every page; a label that changes faster than a screen shows is
// painted at most once in each pause, with its latest text.
void MainWindow::showStatus(const QString &text)
{
    QLabel *label = form->labelStatus;
    label->setText(text);
    if (paintPause.isActive()) {
        label->setUpdatesEnabled(false);
        return;
    }
    paintPause.start(paintPauseMilliseconds);
}

void MainWindow::paintStatus()
{
    QLabel *label = form->labelStatus;
    if (label->updatesEnabled())
        return;
    label->setUpdatesEnabled(true);
    label->update();
    paintPause.start(paintPauseMilliseconds);
}

// The label says what stopped the run; standard error has said why, with the details.
void MainWindow::stop(int status, const QString &label)
{
    stoppedLabel = label;
    if (form->labelStatus)
        showStatus(label);
    stopStatus = status;
    if (endWhenStopped)
        QCoreApplication::exit(status);
}
