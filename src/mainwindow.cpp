#include "mainwindow.h"

#include <QCoreApplication>
#include <QFont>
#include <QLabel>

#include "exitstatus.h"
#include "pagescan.h"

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
      scanReceiver(std::make_shared<ScanReceiver>())
{
    scanReceiver->window = this;
    silence.setSingleShot(true);
    connect(&silence, &QTimer::timeout, this, &MainWindow::checkSilence);
    form->setupUi(this);
    configFile.setFileName(QStringLiteral("HarvelinConf.txt"));
    nameReport();
    if (!openConfiguration())
        return;
    if (!openReport()) {
        configFile.close();
        return;
    }
    if (!readConfiguration() || !compilePatterns())
        return;
    idleSeconds = readIdleSeconds();
    listIndex = 0;
    requestPage(startUrl, Handler::StartPage);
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

void MainWindow::showStatus(const QString &text)
{
    form->labelStatus->setText(text);
}

// The label says what stopped the run; standard error has said why, with the details.
void MainWindow::stop(int status, const QString &label)
{
    showStatus(label);
    stopStatus = status;
    if (endWhenStopped)
        QCoreApplication::exit(status);
}
