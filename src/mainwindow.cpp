/*
 * Drives the update from the window: the engine's signals feed the log, progress bar, banner and
 * error boxes, and its finish hands control to the next program. main's timer calls onStartUpdate.
 * onUpdateFinished schedules either the client or the new updater, and a successful start closes
 * the window while a failed one exits with StartFailedStatus. m_finished keeps a finished run from
 * starting again. m_closeRequested turns a cancellation asked for by closing into quitting instead
 * of a reset.
 */
#include "mainwindow.h"

#include "bannercache.h"
#include "configuration.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "updateengine.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>

namespace {

const char kMakerSite[] = "https://www.voicenest.net/";
constexpr int kHandOverDelayMs = 1000;

// Error texts carry names and numbers from the command line and the
// network; they are shown as they are, never interpreted as markup.
void showError(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString errorTitle()
{
    return QCoreApplication::translate("QObject", "Error");
}

} // namespace

MainWindow::MainWindow(Configuration *config, const EngineFactory &makeEngine)
    : QWidget(nullptr),
      m_config(config),
      m_engine(nullptr),
      m_finished(false),
      m_closeRequested(false)
{
    // An empty factory falls back to a default engine; either way the engine is given the
    // configuration and this window.
    m_engine = makeEngine ? makeEngine(config, this) : new UpdateEngine(config, this);

    connect(m_engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);

    setupUi(this);

    // The form shows the log on toggled(); by the time this queued slot runs
    // the log is visible and can be scrolled to its end.
    connect(detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed, Qt::QueuedConnection);
    voicenestLabel->setUrl(QString::fromLatin1(kMakerSite));
    outputTextEdit->hide();

    SingleInstanceChecker *instanceChecker = new SingleInstanceChecker(this);
    connect(instanceChecker, &SingleInstanceChecker::otherInstanceActivate, this,
            &MainWindow::onOtherInstanceActivate);

    connect(m_config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);

    // With the banner cache present this shows the banner at once.
    m_engine->getBanner();

    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    // Centres the window on the primary screen's free area: 1920x1040 and a 600x400 window give
    // (660, 320). Without a screen the rectangle is empty and the position goes negative.
    move(available.width() / 2 - width() / 2, available.height() / 2 - height() / 2);
}

MainWindow::~MainWindow() = default;

void MainWindow::updateHeaderText()
{
    QString channel;
    // An unknown channel leaves the name empty, so the header reads " channel" with nothing before
    // it.
    switch (m_config->m_channel) {
    case 0:
        channel = tr("Stable");
        break;
    case 1:
        channel = tr("Beta");
        break;
    case 2:
        channel = tr("Alpha");
        break;
    default:
        break;
    }

    QString text;
    // The version text comes from the update server or the command line:
    // shown as text, not markup.
    if (!m_config->m_versionString.isEmpty())
        text = QLatin1String("<div style=\"font-weight:bold;font-size:14px\">")
               + tr("Update to Voicenest %1").arg(m_config->m_versionString.toHtmlEscaped()) + QLatin1String("</div>");
    text += QLatin1String("<div style=\"margin-top:4px\">")
            + tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + QLatin1String("</div>");
    // Any nonzero m_clientUpdate counts as step two here.
    text += QLatin1String("<div style=\"margin-top:4px;font-style:italic\">")
            + (m_config->m_clientUpdate ? tr("Step two: Updating Voicenest client") : tr("Step one: Updating updater"))
            + QLatin1String("</div>");
    versionLabel->setText(text);
}

void MainWindow::startNews()
{
    newsBanner->setNews(m_config->m_newsText);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // While the engine runs, the close is always refused. After a Yes, later closes return without
    // asking again; the cancellation then ends in onUpdateCanceled, which quits.
    if (m_engine->isActive()) {
        event->ignore();
        if (m_closeRequested)
            return;
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            m_closeRequested = true;
            m_engine->cancelUpdate();
        }
        return;
    }
    // Reached only when the engine is idle; in the client step the temporary banner cache is
    // removed before the window closes.
    if (m_config->m_clientUpdate == 1) {
        qDebug() << "*** Deleting temp banner";
        BannerCache::remove();
    }
    event->accept();
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    // Exit status 1 here and 2 below tell configuration errors apart from engine ones.
    showError(nullptr, errorTitle(), errorMessage);
    QCoreApplication::exit(1);
}

void MainWindow::onFatalError(QString errorMessage)
{
    showError(this, errorTitle(), errorMessage);
    QCoreApplication::exit(2);
}

void MainWindow::onError(QString errorMessage)
{
    // Also logged, so the text stays in the details after the box is dismissed; the update is not
    // stopped here.
    onAppendText(errorMessage);
    showError(this, errorTitle(), errorMessage);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate";
    // Neither a finished update nor one already active is started again.
    if (m_finished)
        return;
    if (m_engine->isActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (m_engine->initialize()) {
        qDebug() << "Update engine initialized";
        m_engine->startUpdate();
    }
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    QString errorMessage;
    // The new updater is started from the temporary directory with arguments built from the
    // configuration.
    if (!ProcessTools::startClientUpdater(m_config->m_tempDir, ProcessTools::clientUpdaterArguments(*m_config),
                                          &errorMessage)) {
        reportStartFailure(errorMessage);
        return;
    }
    close();
}

void MainWindow::onStartVN3Client()
{
    // Only the client step starts the client; other values leave the window open.
    if (m_config->m_clientUpdate != 1)
        return;
    QString errorMessage;
    if (!ProcessTools::startVn3Client(m_config->m_installDir, &errorMessage)) {
        reportStartFailure(errorMessage);
        return;
    }
    close();
}

void MainWindow::reportStartFailure(const QString &errorMessage)
{
    // The error box is modal, so the exit status is set only after it is dismissed.
    onError(errorMessage);
    QCoreApplication::exit(StartFailedStatus);
}

void MainWindow::onAppendText(QString text)
{
    // A new paragraph of plain text: messages name files and hosts.
    QTextCursor cursor(outputTextEdit->document());
    cursor.movePosition(QTextCursor::End);
    // A block separator goes only between messages, so the log never starts with an empty line.
    if (!outputTextEdit->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
}

void MainWindow::onProgressUpdate(double doneFrac)
{
    // The fraction is scaled by 1000 and truncated: 0.4567 becomes 456.
    totalProgressBar->setValue(int(doneFrac * 1000));
}

void MainWindow::onUpdateFinished()
{
    m_finished = true;
    // The hand-over runs from the event loop after kHandOverDelayMs, not inside the engine's
    // signal.
    if (m_config->m_clientUpdate)
        QTimer::singleShot(kHandOverDelayMs, this, &MainWindow::onStartVN3Client);
    else
        QTimer::singleShot(kHandOverDelayMs, this, &MainWindow::onStartNewUpdater);
}

void MainWindow::onUpdateCanceled()
{
    // A cancellation asked for by closing the window ends the program. Otherwise the engine is
    // reset and m_finished is cleared, so onStartUpdate can run again.
    if (m_closeRequested) {
        QCoreApplication::quit();
        return;
    }
    m_finished = false;
    m_engine->resetAfterCancel();
    onAppendText(tr("Update cancelled"));
    totalProgressBar->setValue(0);
    showError(this, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."));
}

void MainWindow::onOtherInstanceActivate(const QString &message)
{
    // Only the "#" that main sends on a second start raises this window.
    if (message != QLatin1String("#"))
        return;
    raise();
    activateWindow();
}

void MainWindow::onBannerFound(const QByteArray &bannerImage, const QString &clickUrl)
{
    qDebug() << "Banner data available";
    const QImage image = BannerCache::decodeImage(bannerImage);
    // Data that cannot be decoded changes nothing: the banner shown and the cache stay as they
    // were.
    if (image.isNull()) {
        qDebug() << "Could not load pixmap for banner. Error in data";
        return;
    }
    const QPixmap pixmap = QPixmap::fromImage(image);
    // A link the label will not open offers no click.
    const QUrl url(clickUrl, QUrl::TolerantMode);
    if (UrlClickLabel::isWebLink(url))
        banner->setToolTip(tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host(QUrl::FullyDecoded)));
    else
        banner->setToolTip(QString());
    banner->setUrl(clickUrl);
    banner->setPixmap(pixmap);
    qDebug() << "Banner pixmap loaded";
    // Stored after it is shown, so a later start can show it at once from the cache.
    BannerCache::store(pixmap, clickUrl);
}

void MainWindow::onDetailsPressed()
{
    // When the press has just opened the log, it jumps to the end. When the press hid the log,
    // nothing is scrolled.
    if (outputTextEdit->isVisible())
        outputTextEdit->verticalScrollBar()->setValue(outputTextEdit->verticalScrollBar()->maximum());
}
