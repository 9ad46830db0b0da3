/*
 * Drives MainWindow through a FakeUpdateEngine that the window builds via the factory lambda in
 * makeWindow, then checks the named child widgets, the banner cache files and the exit status of
 * the application loop. Each test emits the fake engine's signals (progress, message, error,
 * fatalError, bannerFound) or finishes, fails or cancels its task, and then observes how the
 * window reacts. Modal boxes are answered by the polling BoxAnswerer, and flows that end the
 * program run inside runApplication. Banner tests feed images through a local UDP responder and an
 * HttpTestServer, sometimes on a thread of its own, and compare the process's memory peaks read
 * from /proc.
 */
#include "mainwindow.h"

#include "banner.h"
#include "bannercache.h"
#include "configuration.h"
#include "newsbanner.h"
#include "updateengine.h"
#include "urlclicklabel.h"

#include "fakeupdateengine.h"
#include "filebytes.h"
#include "pngfixture.h"
#include "savedvariable.h"
#include "slowimages.h"
#include "httptestserver.h"
#include "udpresponder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

using vntest::FakeUpdateEngine;
using vntest::UdpResponder;

namespace {

// Upper bound for qWaitFor polls on asynchronous results such as a started program's file or a
// network request; a wait that succeeds returns as soon as its condition holds, so the bound only
// costs time on failure.
constexpr int kPatientWaitMs = 5000;

// Answers every modal message box with the given button (or the box's only
// one) and records what it showed.
class BoxAnswerer
{
public:
    // Snapshot of a box taken before its button is clicked, because the box's title, text and
    // format can no longer be read reliably once it has closed.
    struct Box
    {
        QString title;
        QString text;
        // False for a top-level box; the configuration's fatal error is expected to show one, the
        // engine's errors a box parented to the window.
        bool hasParent;
        // True only for Qt::PlainText, so markup such as "<a>" in an error appears literally
        // rather than being rendered.
        bool plainText;
    };

    // The 10 ms timer fires inside any event loop, including the exec loop of a modal box, which
    // is how a box opened synchronously within an emit or close() still gets answered.
    explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok) : m_answer(answer)
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start(10);
    }

    // Changes the button clicked on boxes seen after this call; boxes already answered are
    // unaffected.
    void setAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }
    // Titles in the order the boxes appeared, so a test can compare the whole sequence, for
    // example {"Question"} with no later box.
    QStringList titles() const
    {
        QStringList out;
        for (const Box &box : m_boxes)
            out << box.title;
        return out;
    }

    // Public so tests can index the records directly; one entry is added per box that poll
    // answered.
    QList<Box> m_boxes;

private:
    // Acts only when the active modal widget is a visible QMessageBox; anything else, or no modal
    // widget, is skipped until the next tick. Clicking closes the box, so the following tick finds
    // no box and it is recorded only once.
    void poll()
    {
        QMessageBox *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        m_boxes.append({box->windowTitle(), box->text(), box->parentWidget() != nullptr,
                        box->textFormat() == Qt::PlainText});
        // button() gives null when the box lacks that standard button, for example an Ok-only
        // error box answered with No, in which case the box's first button is clicked instead.
        QAbstractButton *button = box->button(m_answer);
        if (!button)
            button = box->buttons().value(0);
        button->click();
    }

    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
};

// Runs the application's event loop as main does and returns its result;
// kickoff runs once the loop is up. A loop that does not end in time gives -99.
int runApplication(const std::function<void()> &kickoff, int timeoutMs = 10000)
{
    // The guard ends a loop that never quits with -99, a value distinct from the 0, 1 and 2 that
    // the tests expect; being local, it is destroyed on return and cannot fire into a later loop.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
    guard.start(timeoutMs);
    // A zero-delay single shot runs kickoff only once exec() is running, so anything it triggers
    // that quits or exits reaches a live loop rather than being lost before the loop starts.
    QTimer::singleShot(0, kickoff);
    // Returns whatever code the window passed to exit or quit; quit yields 0.
    return QApplication::exec();
}

// Adds owner-execute to the file's existing permissions; because && short-circuits, permissions
// are set only after a successful write, and the result is false if either step fails.
bool writeProgram(const QString &path, const QByteArray &bytes)
{
    return vntest::writeBytes(path, bytes)
           && QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

// Encodes a solid ARGB32 image in the Qt format named by format, such as "PNG" or "PPM"; the save
// result is not checked, so a failed encoding yields an empty array.
QByteArray imageBytes(const QSize &size, const char *format)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(QColor(200, 40, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray pngBytes(const QSize &size)
{
    return imageBytes(size, "PNG");
}

// A program that records its working directory and arguments, one a line.
const QByteArray kRecorderScript = "#!/bin/sh\n"
                                   "out=\"$(dirname \"$0\")/started.txt\"\n"
                                   "pwd > \"$out.part\"\n"
                                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.part\"; done\n"
                                   "mv \"$out.part\" \"$out\"\n";

// Each test gets its own executable directory (update.ini, the client's run
// script), system temporary directory (temporary directory, banner cache,
// instance socket) and a silent local banner server.
class MainWindowTest : public ::testing::Test
{
protected:
    // TMPDIR and the banner server's host and port are changed here, before any window exists, so
    // everything the window creates points into m_root and at the local responder.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_appDir = m_root.filePath(QStringLiteral("app"));
        m_tmpDir = m_root.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(m_appDir));
        ASSERT_TRUE(QDir().mkpath(m_tmpDir));
        // On Unix, Qt's temporary path follows TMPDIR, which places the window's temporary
        // directory, banner cache and instance socket inside m_root/tmp.
        qputenv("TMPDIR", QFile::encodeName(m_tmpDir));
        Configuration::overrideApplicationDir(m_appDir);
        m_oldBannerHost = bannerServerHost;
        m_oldBannerPort = bannerServerPort;
        bannerServerHost = QStringLiteral("127.0.0.1");
        // The globals' previous values are saved in the lines above and restored in TearDown, so
        // later suites see the real banner server again.
        bannerServerPort = m_bannerServer.port();

        // Step one hands the client type and version number on to the new updater as arguments;
        // the StepOne test expects exactly these two values.
        m_config.m_clientType = QStringLiteral("client_linux_x86");
        m_config.m_versionNumber = 1234;
    }

    // The window is destroyed first, while the directory override and banner globals still point
    // at this test's files, and only then are they restored.
    void TearDown() override
    {
        m_window.reset();
        Configuration::overrideApplicationDir(QString());
        bannerServerHost = m_oldBannerHost;
        bannerServerPort = m_oldBannerPort;
    }

    // The factory receives the parent from MainWindow, so the engine belongs to the window;
    // m_engine is a borrowed pointer that stays valid only while m_window lives, and calling
    // makeWindow again replaces both.
    MainWindow &makeWindow()
    {
        m_window.reset(new MainWindow(&m_config, [this](Configuration *config, QObject *parent) {
            m_engine = new FakeUpdateEngine(config, parent);
            return m_engine;
        }));
        return *m_window;
    }

    // Finds a child by objectName; the result is null when no child of that name and type exists.
    template <typename T>
    T *child(const char *name)
    {
        return m_window->findChild<T *>(QString::fromLatin1(name));
    }

    // Invoked by name through the meta-object system, so onStartUpdate must be a slot or
    // invokable; with no connection type given, the call on this thread runs at once and the
    // asserts see its effect. A failing ASSERT here returns only from this helper.
    void startRun()
    {
        QMetaObject::invokeMethod(m_window.get(), "onStartUpdate");
        ASSERT_EQ(m_engine->state(), UpdateEngine::RUNNING);
        ASSERT_TRUE(m_engine->m_task);
    }

    // Caches a 468x60 banner with a link, so a test can later tell whether the window dropped the
    // cache (bannerCached false) or kept it.
    void storeBanner()
    {
        QPixmap pixmap;
        pixmap.loadFromData(pngBytes(QSize(468, 60)));
        BannerCache::store(pixmap, QStringLiteral("https://vn.example/"));
    }
    // True while either file remains, so false means both the image and the link are gone.
    bool bannerCached() const
    {
        return QFileInfo::exists(BannerCache::imagePath()) || QFileInfo::exists(BannerCache::linkPath());
    }

    // Declared first, so it is constructed before SetUp changes TMPDIR and destroyed after every
    // other member, the window and m_root included.
    vntest::SavedVariable m_savedTmp{"TMPDIR"};
    // Parent of the app and tmp directories; removing it at the end of the test takes the cache,
    // the scripts and any started.txt with it.
    QTemporaryDir m_root;
    QString m_appDir;
    QString m_tmpDir;
    // The banner responder whose port SetUp publishes; tests add its replies with addReply and
    // read what it was sent with requests().
    UdpResponder m_bannerServer;
    Configuration m_config;
    std::unique_ptr<MainWindow> m_window;
    // Set by the factory in makeWindow; null until a window has been made.
    FakeUpdateEngine *m_engine = nullptr;

private:
    // The banner server settings in force before SetUp, restored in TearDown.
    QString m_oldBannerHost;
    quint16 m_oldBannerPort = 0;
};

// One header row: the version text, channel index, update step and the exact HTML the window is
// expected to put into versionLabel.
struct HeaderCase
{
    const char *name;
    const char *versionString;
    int channel;
    int clientUpdate;
    const char *header;
};

// Lets GoogleTest print a row by its name alone instead of dumping its bytes.
void PrintTo(const HeaderCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowHeader : public MainWindowTest, public ::testing::WithParamInterface<HeaderCase>
{
};

// The rows show how the header is built: an empty version drops the first div, channels 0, 1 and 2
// name Stable, Beta and Alpha, an unknown channel such as 7 leaves the name empty, clientUpdate 0
// and 1 select step one and step two, and version text is HTML-escaped.
TEST_P(MainWindowHeader, BuiltFromTheSettings)
{
    const HeaderCase &c = GetParam();
    m_config.m_versionString = QString::fromUtf8(c.versionString);
    m_config.m_channel = c.channel;
    m_config.m_clientUpdate = c.clientUpdate;
    makeWindow().updateHeaderText();
    EXPECT_EQ(child<QLabel>("versionLabel")->text(), QString::fromUtf8(c.header));
}

// The last row checks that "<", quotes and "&" in the version text come out as entities, so the
// text cannot add an image or any other markup to the label.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowHeader,
    ::testing::Values(
        HeaderCase{"StableStepOne", "7.2.0", 0, 0,
                   "<div style=\"font-weight:bold;font-size:14px\">Update to Voicenest 7.2.0</div>"
                   "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>"
                   "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
        HeaderCase{"BetaStepTwo", "7.3 beta", 1, 1,
                   "<div style=\"font-weight:bold;font-size:14px\">Update to Voicenest 7.3 beta</div>"
                   "<div style=\"margin-top:4px\">You are currently on <strong>Beta channel</strong>.</div>"
                   "<div style=\"margin-top:4px;font-style:italic\">Step two: Updating Voicenest client</div>"},
        HeaderCase{"NoVersionTextNoFirstLine", "", 2, 0,
                   "<div style=\"margin-top:4px\">You are currently on <strong>Alpha channel</strong>.</div>"
                   "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
        HeaderCase{"UnknownChannelHasNoName", "", 7, 0,
                   "<div style=\"margin-top:4px\">You are currently on <strong> channel</strong>.</div>"
                   "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"},
        HeaderCase{"VersionTextIsNotMarkup", "<img src=\"file:///etc/x\">&", 0, 0,
                   "<div style=\"font-weight:bold;font-size:14px\">Update to Voicenest "
                   "&lt;img src=&quot;file:///etc/x&quot;&gt;&amp;</div>"
                   "<div style=\"margin-top:4px\">You are currently on <strong>Stable channel</strong>.</div>"
                   "<div style=\"margin-top:4px;font-style:italic\">Step one: Updating updater</div>"}),
    [](const ::testing::TestParamInfo<HeaderCase> &info) { return std::string(info.param.name); });

// The progress bar's maximum of 1000 means progress is shown in thousandths; the details log
// starts hidden, and the logo and icon resources must exist in the binary.
TEST_F(MainWindowTest, FormAsBuilt)
{
    MainWindow &window = makeWindow();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Voicenest 3 Client Update"));
    EXPECT_EQ(child<QProgressBar>("totalProgressBar")->maximum(), 1000);
    EXPECT_FALSE(child<QLabel>("voicenestLabel")->pixmap(Qt::ReturnByValue).isNull()) << "logo resource missing";
    EXPECT_EQ(child<QLabel>("voicenestLabel")->pixmap(Qt::ReturnByValue).size(), QSize(48, 48));
    EXPECT_TRUE(child<QTextEdit>("outputTextEdit")->isHidden());
    EXPECT_TRUE(QFileInfo(QStringLiteral(":/images/application.ico")).size() > 0);
    // The size constraints are checked only after show(), when the layout has been applied to the
    // window; equal minimum and maximum sizes mean the window cannot be resized.
    window.show();
    // The fixed-size layout: the window cannot be resized.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
}

// A named piece of news text chosen to make its row as tall as possible.
struct NewsHeightCase
{
    const char *name;
    QString news;
};

void PrintTo(const NewsHeightCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowNews : public MainWindowTest, public ::testing::WithParamInterface<NewsHeightCase>
{
};

// The window takes the size of its fixed layout, of which the news line is
// one row: whatever the news, it grows by a few lines of text at most.
TEST_P(MainWindowNews, WindowGrowsByAFewLinesAtMost)
{
    // The window is shown first, so its height follows the layout, and an ordinary one-line news
    // sets the baseline height.
    MainWindow &window = makeWindow();
    window.show();
    m_config.m_newsText = QStringLiteral("Version 7 is <b>out</b>");
    window.startNews();
    // activate() recomputes the layout at once, so height() reflects the new news without waiting
    // for the event loop.
    window.layout()->activate();
    const int ordinary = window.height();

    m_config.m_newsText = GetParam().news;
    window.startNews();
    window.layout()->activate();
    // The row's own maximumTextHeight bounds how much the window may grow; with "<b>out</b>" as
    // the baseline, a tall news can add at most that many pixels.
    const auto *news = static_cast<NewsBanner *>(child<QWidget>("newsBanner"));
    EXPECT_LE(window.height() - ordinary, news->maximumTextHeight());
}

// An enormous cellpadding, 100 nested divs and 100 line breaks, each of which would stretch an
// unbounded text row.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowNews,
    ::testing::Values(
        NewsHeightCase{"CellPadding", QStringLiteral("<table cellpadding=800000><tr><td>x</td></tr></table>")},
        NewsHeightCase{"NestedDivs", QStringLiteral("<div>x").repeated(100)},
        NewsHeightCase{"ManyLineBreaks", QStringLiteral("x<br>").repeated(100)}),
    [](const ::testing::TestParamInfo<NewsHeightCase> &info) { return std::string(info.param.name); });

// A progress fraction paired with the bar value expected from it.
struct ProgressCase
{
    const char *name;
    double fraction;
    int value;
};

void PrintTo(const ProgressCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowProgress : public MainWindowTest, public ::testing::WithParamInterface<ProgressCase>
{
};

// The bar shows the fraction times 1000 with the remainder cut off: 0.9999 gives 999.9 and then
// 999, and 0.0019 gives 1.9 and then 1, rather than rounding up.
TEST_P(MainWindowProgress, ThousandthsTruncated)
{
    makeWindow();
    emit m_engine->updateProgress(GetParam().fraction);
    EXPECT_EQ(child<QProgressBar>("totalProgressBar")->value(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowProgress,
                         ::testing::Values(ProgressCase{"Zero", 0.0, 0}, ProgressCase{"Half", 0.5, 500},
                                           ProgressCase{"AlmostDone", 0.9999, 999}, ProgressCase{"Done", 1.0, 1000},
                                           ProgressCase{"SmallStep", 0.0019, 1}),
                         [](const ::testing::TestParamInfo<ProgressCase> &info) { return std::string(info.param.name); });

// Each message becomes its own paragraph of plain text, so the two messages read back joined by
// one newline, and "<b>" stays literal; the forty extra lines give the log something to scroll.
TEST_F(MainWindowTest, DetailsLogTakesParagraphsOfPlainTextAndScrollsToTheEndWhenShown)
{
    MainWindow &window = makeWindow();
    window.show();
    QTextEdit *log = child<QTextEdit>("outputTextEdit");
    emit m_engine->message(QStringLiteral("first"));
    emit m_engine->message(QStringLiteral("<b>not bold</b>"));
    EXPECT_EQ(log->toPlainText(), QStringLiteral("first\n<b>not bold</b>"));
    for (int i = 0; i < 40; ++i)
        emit m_engine->message(QStringLiteral("line %1").arg(i));

    QPushButton *details = child<QPushButton>("detailsButton");
    // The first click shows the log, and its scroll to the end lands asynchronously, hence the
    // wait for a nonzero value; the later check allows one line height of slack.
    QTest::mouseClick(details, Qt::LeftButton);
    EXPECT_TRUE(log->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->verticalScrollBar()->value() > 0; }, kPatientWaitMs));
    // The last line is in view; the range may still grow by a few pixels
    // once the shown log finishes its layout.
    EXPECT_GE(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum() - log->fontMetrics().height());

    // A second click on the same button hides the log again.
    QTest::mouseClick(details, Qt::LeftButton);
    EXPECT_FALSE(log->isVisible());
}

// An error while running is both appended to the log and shown in a parented plain-text box titled
// "Error", and the engine stays RUNNING.
TEST_F(MainWindowTest, ErrorGoesToLogAndBoxAndTheRunGoesOn)
{
    makeWindow();
    startRun();
    // Created after startRun but before the emit, because the box opens synchronously inside the
    // signal and is answered from its own exec loop.
    BoxAnswerer boxes;
    emit m_engine->error(QStringLiteral("Download of <a> failed"));
    ASSERT_EQ(boxes.m_boxes.size(), 1);
    EXPECT_EQ(boxes.m_boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(boxes.m_boxes[0].text, QStringLiteral("Download of <a> failed"));
    EXPECT_TRUE(boxes.m_boxes[0].hasParent);
    EXPECT_TRUE(boxes.m_boxes[0].plainText);
    EXPECT_EQ(child<QTextEdit>("outputTextEdit")->toPlainText(), QStringLiteral("Download of <a> failed"));
    EXPECT_EQ(m_engine->state(), UpdateEngine::RUNNING);
}

// m_tasksMade counts tasks the fake engine created; a second start while running, and another
// after a successful finish, must not add one.
TEST_F(MainWindowTest, StartUpdateOnlyOncePerSession)
{
    makeWindow();
    startRun();
    QMetaObject::invokeMethod(m_window.get(), "onStartUpdate");
    EXPECT_EQ(m_engine->m_tasksMade, 1);

    m_engine->m_task->finish();
    EXPECT_EQ(m_engine->state(), UpdateEngine::FINISHED);
    // After success nothing starts again.
    QMetaObject::invokeMethod(m_window.get(), "onStartUpdate");
    EXPECT_EQ(m_engine->m_tasksMade, 1);
}

// On finishing step one, the window closes, the loop ends with 0, and the program "update" in
// m_config.m_tempDir is started in that directory with --clientupdate, the client type, the
// version and "#" as arguments.
TEST_F(MainWindowTest, StepOneHandsOverToTheNewUpdaterAndCloses)
{
    m_config.m_versionString = QString();
    m_config.m_newsText = QString();
    MainWindow &window = makeWindow();
    window.show();
    QString tempDir;
    const int status = runApplication([&] {
        startRun();
        // The temporary directory is read only after startRun, since the run is what fills
        // m_config.m_tempDir; the recorder script is written there before the task finishes.
        tempDir = m_config.m_tempDir;
        ASSERT_TRUE(writeProgram(tempDir + QStringLiteral("/update"), kRecorderScript));
        m_engine->m_task->finish();
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(window.isVisible());
    const QString started = tempDir + QStringLiteral("/started.txt");
    // The started program runs on its own and can finish after the loop has ended; the recorder
    // renames its file into place only when complete, so its existence means its text is whole.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(started); }, kPatientWaitMs));
    // Recorder output is the working directory followed by one argument a line, compared against
    // the canonical path of the temporary directory.
    EXPECT_EQ(QString::fromUtf8(vntest::readBytes(started)),
              QDir(tempDir).canonicalPath() + QStringLiteral("\n--clientupdate\nclient_linux_x86\n1234\n#\n"));
}

// In step two, finishing starts vn3client_runscript.sh from the application directory, with that
// directory as its working directory and no arguments (the recorded text has the pwd line only),
// and the banner cache is removed.
TEST_F(MainWindowTest, StepTwoStartsTheClientClosesAndDropsTheBannerCache)
{
    m_config.m_clientUpdate = 1;
    ASSERT_TRUE(writeProgram(m_appDir + QStringLiteral("/vn3client_runscript.sh"), kRecorderScript));
    MainWindow &window = makeWindow();
    window.show();
    storeBanner();
    const int status = runApplication([&] {
        startRun();
        m_engine->m_task->finish();
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(bannerCached());
    const QString started = m_appDir + QStringLiteral("/started.txt");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(started); }, kPatientWaitMs));
    EXPECT_EQ(QString::fromUtf8(vntest::readBytes(started)), QDir(m_appDir).canonicalPath() + QStringLiteral("\n"));
}

// With no program at the path the finished run hands over to, the window shows an "Error" box and
// the loop ends with MainWindow::StartFailedStatus.
TEST_F(MainWindowTest, NextProgramMissingIsShownAndEndsWithAnErrorStatus)
{
    MainWindow &window = makeWindow();
    window.show();
    BoxAnswerer boxes;
    const int status = runApplication([&] {
        startRun();
        m_engine->m_task->finish();
    });
    EXPECT_EQ(status, MainWindow::StartFailedStatus);
    EXPECT_EQ(boxes.titles(), QStringList{"Error"});
}

// Update step for a failed run, and whether the banner cache should survive closing the window.
struct CloseCase
{
    const char *name;
    int clientUpdate;
    bool bannerKept;
};

void PrintTo(const CloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowFailedRun : public MainWindowTest, public ::testing::WithParamInterface<CloseCase>
{
};

// A failed run leaves the window open; closing it is then accepted without
// a question and ends the program with 0. Only step two drops the cache.
TEST_P(MainWindowFailedRun, LeavesTheWindowOpenUntilTheUserClosesIt)
{
    m_config.m_clientUpdate = GetParam().clientUpdate;
    MainWindow &window = makeWindow();
    window.show();
    storeBanner();
    BoxAnswerer boxes;
    const int status = runApplication([&] {
        startRun();
        emit m_engine->updateProgress(0.4);
        m_engine->m_task->fail();
        // The box has been answered; the window waits for the user.
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(m_engine->state(), UpdateEngine::PRE_INIT);
        EXPECT_EQ(child<QProgressBar>("totalProgressBar")->value(), 0);
        EXPECT_TRUE(child<QTextEdit>("outputTextEdit")->toPlainText().endsWith(QStringLiteral("Update cancelled")));
        // Closing after a failure asks no question, so the loop's only box is the "Update" box and
        // the status is 0.
        window.close();
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(boxes.m_boxes.size(), 1);
    EXPECT_EQ(boxes.m_boxes[0].title, QStringLiteral("Update"));
    EXPECT_EQ(boxes.m_boxes[0].text, QStringLiteral("Update cancelled. Push \"Details\" to check reasons."));
    EXPECT_EQ(bannerCached(), GetParam().bannerKept);
}

// Step one keeps the cached banner when the window closes after a failure; step two drops it.
INSTANTIATE_TEST_SUITE_P(Cases, MainWindowFailedRun,
                         ::testing::Values(CloseCase{"StepOneKeepsBanner", 0, true},
                                           CloseCase{"StepTwoDropsBanner", 1, false}),
                         [](const ::testing::TestParamInfo<CloseCase> &info) { return std::string(info.param.name); });

// Answering No to the abort question ignores the close: the window stays visible, the engine stays
// RUNNING and the task sees no cancel.
TEST_F(MainWindowTest, CloseDuringRunAsksAndNoKeepsRunning)
{
    MainWindow &window = makeWindow();
    window.show();
    startRun();
    // No loop is started here; the question box's own exec loop drives the answerer.
    BoxAnswerer boxes(QMessageBox::No);
    window.close();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(m_engine->state(), UpdateEngine::RUNNING);
    EXPECT_EQ(m_engine->m_task->m_cancels, 0);
    ASSERT_EQ(boxes.m_boxes.size(), 1);
    EXPECT_EQ(boxes.m_boxes[0].title, QStringLiteral("Question"));
    EXPECT_EQ(boxes.m_boxes[0].text, QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
}

// Answering Yes cancels the task once; a second close while the cancellation runs asks nothing and
// still leaves the window open, and endCanceled then ends the loop with 0, with no "Update
// cancelled" box and with the banner kept even in step two.
TEST_F(MainWindowTest, ConfirmedAbortCancelsAsksOnceAndQuitsKeepingTheBanner)
{
    m_config.m_clientUpdate = 1;
    MainWindow &window = makeWindow();
    window.show();
    storeBanner();
    BoxAnswerer boxes(QMessageBox::Yes);
    const int status = runApplication([&] {
        startRun();
        window.close();
        EXPECT_EQ(m_engine->m_task->m_cancels, 1);
        // The cancellation is still running: a second close passes silently.
        window.close();
        EXPECT_EQ(boxes.m_boxes.size(), 1);
        EXPECT_TRUE(window.isVisible());
        m_engine->m_task->endCanceled();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(boxes.titles(), QStringList{"Question"}); // no "Update cancelled" box
    EXPECT_TRUE(bannerCached());
}

// Which source raises the fatal error, the exit status it should produce, and whether its box is
// parented to the window.
struct FatalCase
{
    const char *name;
    bool fromEngine;
    int status;
    bool boxHasParent;
};

void PrintTo(const FatalCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowFatal : public MainWindowTest, public ::testing::WithParamInterface<FatalCase>
{
};

// Both fatal signals show their text as a plain-text "Error" box and then end the loop: a
// configuration error with status 1 in a top-level box, an engine error with status 2 in a box
// parented to the window.
TEST_P(MainWindowFatal, ShowsTheTextThenEndsTheLoopWithItsStatus)
{
    m_config.m_clientUpdate = 1;
    MainWindow &window = makeWindow();
    window.show();
    storeBanner();
    BoxAnswerer boxes;
    const int status = runApplication([&] {
        if (GetParam().fromEngine)
            emit m_engine->fatalError(QStringLiteral("crypto <failed>"));
        else
            emit m_config.fatalError(QStringLiteral("crypto <failed>"));
    });
    EXPECT_EQ(status, GetParam().status);
    ASSERT_EQ(boxes.m_boxes.size(), 1);
    EXPECT_EQ(boxes.m_boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(boxes.m_boxes[0].text, QStringLiteral("crypto <failed>"));
    EXPECT_EQ(boxes.m_boxes[0].hasParent, GetParam().boxHasParent);
    EXPECT_TRUE(boxes.m_boxes[0].plainText);
    EXPECT_TRUE(bannerCached()); // the window was never closed
}

INSTANTIATE_TEST_SUITE_P(Cases, MainWindowFatal,
                         ::testing::Values(FatalCase{"Configuration", false, 1, false},
                                           FatalCase{"Engine", true, 2, true}),
                         [](const ::testing::TestParamInfo<FatalCase> &info) { return std::string(info.param.name); });

// Another instance's message raises the window only when it is "#"; "##" must leave the other
// window active.
TEST_F(MainWindowTest, OnlyTheInstanceMessageRaisesTheWindow)
{
    MainWindow &window = makeWindow();
    window.show();
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

    QMetaObject::invokeMethod(&window, "onOtherInstanceActivate", Q_ARG(QString, QStringLiteral("##")));
    // The 50 ms pause lets a wrong activation take effect before activeWindow() is checked.
    QTest::qWait(50);
    EXPECT_EQ(QApplication::activeWindow(), &other);
    QMetaObject::invokeMethod(&window, "onOtherInstanceActivate", Q_ARG(QString, QStringLiteral("#")));
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
}

// A decodable banner is shown at its own size, the click URL is kept exactly as given (space
// included), the tooltip names only the scheme and host, and image and link go into the cache.
TEST_F(MainWindowTest, BannerShownWithItsLinkAndCached)
{
    makeWindow();
    UrlClickLabel *banner = static_cast<UrlClickLabel *>(child<QLabel>("banner"));
    emit m_engine->bannerFound(pngBytes(QSize(468, 60)), QStringLiteral("https://vn.example/a b"));
    EXPECT_EQ(banner->pixmap(Qt::ReturnByValue).size(), QSize(468, 60));
    EXPECT_EQ(banner->url(), QStringLiteral("https://vn.example/a b"));
    EXPECT_EQ(banner->toolTip(), QStringLiteral("Click to open \"https://vn.example\""));
    QByteArray image;
    QString link;
    ASSERT_TRUE(BannerCache::load(&image, &link));
    EXPECT_EQ(link, QStringLiteral("https://vn.example/a b"));
}

// Bytes that do not decode as an image leave the label's pixmap and URL empty and write nothing to
// the cache.
TEST_F(MainWindowTest, BannerBytesThatAreNoImageChangeNothing)
{
    makeWindow();
    UrlClickLabel *banner = static_cast<UrlClickLabel *>(child<QLabel>("banner"));
    emit m_engine->bannerFound(QByteArray("<html>404</html>"), QStringLiteral("https://vn.example/"));
    EXPECT_TRUE(banner->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(banner->url().isEmpty());
    EXPECT_FALSE(bannerCached());
}

// A complete cache is shown while the window is being built; after 300 ms the banner server must
// still have received nothing.
TEST_F(MainWindowTest, CachedBannerIsShownAtOnceWithoutAskingTheServer)
{
    storeBanner();
    makeWindow();
    UrlClickLabel *banner = static_cast<UrlClickLabel *>(child<QLabel>("banner"));
    EXPECT_FALSE(banner->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(banner->url(), QStringLiteral("https://vn.example/"));
    QTest::qWait(300);
    EXPECT_TRUE(m_bannerServer.requests().isEmpty());
}

// An image file without a link file counts as no cache, so the window asks the banner server; the
// request payload must match these two bytes exactly.
TEST_F(MainWindowTest, WithoutCacheTheBannerServerIsAsked)
{
    ASSERT_TRUE(vntest::writeBytes(BannerCache::imagePath(), "jpeg")); // the link is missing
    makeWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_bannerServer.requests().isEmpty(); }, kPatientWaitMs));
    EXPECT_EQ(m_bannerServer.requests().value(0), QByteArray("\x01\x01", 2));
}

// bodySize must be at least the PNG's own length, since the padding count is the difference
// between them.
struct BannerDownloadCase
{
    const char *name;
    int bodySize; // a PNG image padded with zeros to this size
    bool contentLength;
    bool overHttp;
    bool shown;
};

void PrintTo(const BannerDownloadCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowBannerDownload : public MainWindowTest, public ::testing::WithParamInterface<BannerDownloadCase>
{
};

// The whole road: the banner server names an image on a web server, the
// engine fetches it, the window shows and caches it.
TEST_P(MainWindowBannerDownload, ImageFetchedOnlyOverHttpAndWithinTheLimit)
{
    const BannerDownloadCase &c = GetParam();
    QByteArray body = pngBytes(QSize(468, 60));
    // Padding the PNG with zeros sets the exact body size: the rows put the limit at 270000 bytes,
    // so 270000 is shown and 270001 is refused, whether or not Content-Length is sent.
    body.append(QByteArray(c.bodySize - body.size(), '\0'));
    HttpTestServer web;
    ASSERT_TRUE(web.listen());
    web.setBody(QStringLiteral("/b.png"), body);
    web.setSendContentLength(c.contentLength);
    const QString localFile = m_root.filePath(QStringLiteral("b.png"));
    ASSERT_TRUE(vntest::writeBytes(localFile, body));
    // A file URL points at a real copy of the same body, so refusing it can only come from the
    // URL's scheme, never from the content.
    const QString imageUrl = c.overHttp ? web.baseUrl() + QStringLiteral("b.png") : QUrl::fromLocalFile(localFile).toString();
    m_bannerServer.addReply((imageUrl + QStringLiteral(",https://vn.example/")).toLatin1());

    makeWindow();
    QLabel *banner = child<QLabel>("banner");
    if (c.shown) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->pixmap(Qt::ReturnByValue).isNull(); }, kPatientWaitMs));
        EXPECT_TRUE(bannerCached());
    } else {
        // For a refusal, wait until the request that would have led to the image has happened,
        // then give any late result 300 ms to appear.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return c.overHttp ? web.requests().size() == 1 : !m_bannerServer.requests().isEmpty(); },
            kPatientWaitMs));
        QTest::qWait(300);
        EXPECT_TRUE(banner->pixmap(Qt::ReturnByValue).isNull());
        EXPECT_FALSE(bannerCached());
    }
    // Only the HTTP rows may reach the web server, and each exactly once.
    EXPECT_EQ(web.requests().size(), c.overHttp ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowBannerDownload,
    ::testing::Values(BannerDownloadCase{"AtLimitWithLength", 270000, true, true, true},
                      BannerDownloadCase{"AtLimitWithoutLength", 270000, false, true, true},
                      BannerDownloadCase{"OverLimitWithLength", 270001, true, true, false},
                      BannerDownloadCase{"OverLimitWithoutLength", 270001, false, true, false},
                      BannerDownloadCase{"LocalFileNotFetched", 1000, true, false, false}),
    [](const ::testing::TestParamInfo<BannerDownloadCase> &info) { return std::string(info.param.name); });

// The process's resident size and its peak since the last reset, in bytes
// (0 when the system does not tell).
qint64 residentKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).replace("kB", "").trimmed().toLongLong();
    return 0;
}

// Starts a new peak: the kernel sets it back to the present size.
bool resetPeakResident()
{
    // True only when the file opens and the single byte is written; when false, the test skips its
    // peak-memory check.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Runs a test web server on a thread of its own: it then sends as fast as
// the connection takes the bytes, as a server on another machine would,
// whatever the window's event loop is busy with.
class WebServerThread
{
public:
    // m_home keeps the creating thread, since a QObject can only be moved by the thread it lives
    // in; stop therefore moves the server back from the server's own thread.
    explicit WebServerThread(HttpTestServer *server) : m_server(server), m_home(QThread::currentThread())
    {
        server->moveToThread(&m_thread);
        m_thread.start();
    }
    // stop returns early once the thread has ended, so an explicit stop followed by destruction
    // does no second round.
    ~WebServerThread() { stop(); }

    // Runs work on the server's thread and waits for it.
    void run(const std::function<void()> &work)
    {
        // The caller blocks until work has run on the server's thread; calling this from that
        // thread itself would deadlock.
        QMetaObject::invokeMethod(m_server, work, Qt::BlockingQueuedConnection);
    }
    // Closes the server and hands it back to the thread that made it.
    void stop()
    {
        if (!m_thread.isRunning())
            return;
        HttpTestServer *server = m_server;
        QThread *home = m_home;
        // The lambda copies the two pointers, so it does not depend on this object while running
        // on the other thread.
        run([server, home] {
            server->close();
            server->moveToThread(home);
        });
        // quit and wait ensure the thread has ended before m_thread is destroyed.
        m_thread.quit();
        m_thread.wait();
    }

private:
    HttpTestServer *m_server;
    QThread *m_home;
    QThread m_thread;
};

// A hostile banner row: a function builds its bytes when the row runs, and the row says whether
// they arrive from the cache or the web, whether they should show, and how the web server sends
// them.
struct HostileBannerCase
{
    const char *name;
    QByteArray (*bytes)();
    bool fromCache; // else the banner server names it on a web server
    bool shown;
    const char *encoding = nullptr; // the web server's Content-Encoding
    bool endless = false;           // the web server sends a chunked body that never ends
};

void PrintTo(const HostileBannerCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowHostileBanner : public MainWindowTest, public ::testing::WithParamInterface<HostileBannerCase>
{
};

// Small downloads that declare enormous pictures, hide their size, come
// compressed or never end: refused from their headers or their bytes while
// the memory stays near a normal banner's, and handled like no banner (from
// the cache the server is asked, and nothing is cached); the normal banner
// still comes through on both roads, and so does one whose compressed text
// would inflate to a quarter of a gigabyte, without it. The download asks
// for the bytes as stored.
TEST_P(MainWindowHostileBanner, RefusedBeforeDecoding)
{
    // The assert keeps every input within the byte limit, so any refusal must come from the
    // headers, the encoding or the content, not from size alone.
    const HostileBannerCase &c = GetParam();
    const QByteArray bytes = c.bytes();
    ASSERT_LE(bytes.size(), 270000);
    HttpTestServer web;
    // Counted on the server's thread, whatever this one is doing.
    std::atomic<int> webRequests{0};
    // A functor connected without a context object runs directly in the emitting thread, so
    // counting works while the window thread is blocked.
    QObject::connect(&web, &HttpTestServer::requestReceived, [&] { ++webRequests; });
    std::unique_ptr<WebServerThread> webThread;
    if (c.endless)
        webThread.reset(new WebServerThread(&web));
    // Runs setup on the server's own thread when it has one, so listen and the body settings
    // happen in the thread that owns its sockets; otherwise inline.
    const auto onWeb = [&](const std::function<void()> &work) { webThread ? webThread->run(work) : work(); };
    bool listening = false;
    onWeb([&] { listening = web.listen(); });
    ASSERT_TRUE(listening);
    if (c.fromCache) {
        ASSERT_TRUE(vntest::writeBytes(BannerCache::imagePath(), bytes));
        // The link is written percent-encoded, the form the shown from-cache rows expect the
        // window to read back.
        ASSERT_TRUE(vntest::writeBytes(BannerCache::linkPath(), "https%3A%2F%2Fvn.example%2F"));
    } else {
        onWeb([&] {
            web.setBody(QStringLiteral("/b.png"), bytes);
            if (c.encoding)
                web.setContentEncoding(QStringLiteral("/b.png"), c.encoding);
            if (c.endless)
                web.setEndless(QStringLiteral("/b.png"), HttpTestServer::Framing::Chunked);
        });
        m_bannerServer.addReply((web.baseUrl() + QStringLiteral("b.png,https://vn.example/")).toLatin1());
    }

    // The peak is reset just before the window exists, so VmHWM minus the starting VmRSS measures
    // what the window and download added; the allowed growth is 64 * 1024 kB, that is 64 MiB.
    const bool peakKnown = resetPeakResident();
    const qint64 residentBefore = residentKb("VmRSS:");
    makeWindow();
    if (c.endless) {
        // The window is busy for a while just as the body pours in: the
        // network library's own thread reads on meanwhile, and what it may
        // take in must not depend on when the window comes back.
        ASSERT_TRUE(QTest::qWaitFor([&] { return webRequests == 1; }, kPatientWaitMs));
        // Blocking the window thread for a second lets the endless body pour in while only the
        // network library's own thread can read it.
        QThread::msleep(1000);
    }
    QLabel *banner = child<QLabel>("banner");
    if (c.shown) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !banner->pixmap(Qt::ReturnByValue).isNull(); }, kPatientWaitMs));
        EXPECT_EQ(banner->pixmap(Qt::ReturnByValue).size(), QSize(468, 60));
        const QByteArray cached = vntest::readBytes(BannerCache::imagePath());
        // The window re-encodes what it caches, so a shown banner's cached bytes differ from what
        // was received; the file must then decode as JPG within MaxBannerBytes and carry no text
        // keys.
        EXPECT_NE(cached, bytes); // stored again, as JPEG
        // The pixels alone, within the limit that the cache is read through.
        EXPECT_LE(cached.size(), BannerCache::MaxBannerBytes);
        QImage stored;
        EXPECT_TRUE(stored.loadFromData(cached, "JPG"));
        EXPECT_EQ(stored.textKeys(), QStringList());
    } else {
        // A download counts as over once the engine has let go of its reply,
        // whatever the network library did with the body until then.
        const auto downloadOver = [&] {
            return webRequests == 1 && m_engine->networkManager()->findChildren<QNetworkReply *>().isEmpty();
        };
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return c.fromCache ? !m_bannerServer.requests().isEmpty() : downloadOver(); }, kPatientWaitMs));
        QTest::qWait(300);
        EXPECT_TRUE(banner->pixmap(Qt::ReturnByValue).isNull());
        // A refused cached file is left as it was, while a refused download writes nothing, so the
        // image path reads back empty.
        EXPECT_EQ(vntest::readBytes(BannerCache::imagePath()), c.fromCache ? bytes : QByteArray());
    }
    // The banner server is skipped only when a good cached banner was shown.
    EXPECT_EQ(m_bannerServer.requests().isEmpty(), c.fromCache && c.shown);
    // Stopping moves the server back to this thread, after which it can be queried here.
    if (webThread)
        webThread->stop();
    if (!c.fromCache) {
        // The download must have asked for identity encoding, which is why a gzip reply counts as
        // unrequested.
        EXPECT_EQ(web.acceptEncoding(QStringLiteral("/b.png")), QByteArray("identity"));
    }
    if (peakKnown) {
        EXPECT_LT(residentKb("VmHWM:") - residentBefore, 64 * 1024) << "kB over the start";
    }
}

// A normal 468x60 banner, the shape every shown row except the annotated ones uses.
QByteArray bannerPng()
{
    return pngBytes(QSize(468, 60));
}

// 259 KB on the wire, 256 MiB once inflated.
QByteArray gzipBomb()
{
    // Static, so the large compressed body is built once per process and shared by every row that
    // uses it.
    static const QByteArray bomb = HttpTestServer::gzippedZeros(256);
    return bomb;
}

// A valid banner sent gzip-compressed; the row expects it refused, since identity was asked for.
QByteArray gzippedBannerPng()
{
    return HttpTestServer::gzipped(bannerPng());
}

// The same banner in PPM, a format the rows expect to be refused even from the cache.
QByteArray bannerPpm()
{
    return imageBytes(QSize(468, 60), "PPM");
}

// 35 bytes: one pixel on a logical screen of 16383 by 16383, which the
// decoder allocates (1 GB).
QByteArray gifScreenBomb()
{
    return vntest::gifOnScreen(16383, 16383);
}

// Both normal rows, the identity row, the text-bomb rows and the annotated rows show; every other
// row must be refused without the window showing anything.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowHostileBanner,
    ::testing::Values(HostileBannerCase{"NormalFromNetwork", bannerPng, false, true},
                      HostileBannerCase{"NormalFromCache", bannerPng, true, true},
                      HostileBannerCase{"HugeOneBitFromNetwork", vntest::hugeOneBitPng, false, false},
                      HostileBannerCase{"HugeOneBitFromCache", vntest::hugeOneBitPng, true, false},
                      HostileBannerCase{"LargeRgbaFromNetwork", vntest::largeRgbaPng, false, false},
                      HostileBannerCase{"LargeRgbaFromCache", vntest::largeRgbaPng, true, false},
                      // An icon's directory says 256 by 256; the PNG inside is 8000 by 8000.
                      HostileBannerCase{"IcoAroundLargeRgbaFromNetwork", vntest::largeRgbaIco, false, false},
                      HostileBannerCase{"IcoAroundLargeRgbaFromCache", vntest::largeRgbaIco, true, false},
                      // A format outside the list, even at the banner's size.
                      HostileBannerCase{"PpmFromCache", bannerPpm, true, false},
                      // Sent compressed although identity was asked for.
                      HostileBannerCase{"GzipBombFromNetwork", gzipBomb, false, false, "gzip"},
                      HostileBannerCase{"GzippedBannerFromNetwork", gzippedBannerPng, false, false, "gzip"},
                      HostileBannerCase{"UnknownEncodingFromNetwork", bannerPng, false, false, "x-vn"},
                      // Guard row: identity named is no encoding.
                      HostileBannerCase{"IdentityNamedFromNetwork", bannerPng, false, true, "identity"},
                      // No length, no end: the limit holds on the bytes themselves.
                      HostileBannerCase{"ChunkedEndlessFromNetwork", bannerPng, false, false, nullptr, true},
                      HostileBannerCase{"GifScreenBombFromNetwork", gifScreenBomb, false, false},
                      HostileBannerCase{"GifScreenBombFromCache", gifScreenBomb, true, false},
                      HostileBannerCase{"PngTextBombFromNetwork", vntest::zTxtBombPng, false, true},
                      HostileBannerCase{"PngTextBombFromCache", vntest::zTxtBombPng, true, true},
                      // An ordinary banner with a colour profile and short texts
                      // shows; its texts are not cached.
                      HostileBannerCase{"PngWithProfileAndTextsFromNetwork", vntest::annotatedPng, false, true},
                      HostileBannerCase{"PngWithProfileAndTextsFromCache", vntest::annotatedPng, true, true},
                      // Within the bytes and pixels, but minutes of decoding
                      // on the window's thread.
                      HostileBannerCase{"JpegArithmeticScansFromNetwork", vntest::arithmeticRefinementJpeg, false,
                                        false},
                      HostileBannerCase{"JpegArithmeticScansFromCache", vntest::arithmeticRefinementJpeg, true, false},
                      HostileBannerCase{"JpegHuffmanScansFromCache", vntest::huffmanRefinementJpeg, true, false},
                      HostileBannerCase{"GifLzwStringsFromCache", vntest::lzwStringBombGif, true, false},
                      HostileBannerCase{"PngImageDataPastTheRowsFromNetwork", vntest::trailingZerosPng, false,
                                        false}),
    [](const ::testing::TestParamInfo<HostileBannerCase> &info) { return std::string(info.param.name); });

// A click URL and the tooltip expected for it, empty meaning none.
struct BannerTooltipCase
{
    const char *name;
    const char *clickUrl;
    const char *toolTip;
};

void PrintTo(const BannerTooltipCase &c, std::ostream *os)
{
    *os << c.name;
}

class MainWindowBannerTooltip : public MainWindowTest, public ::testing::WithParamInterface<BannerTooltipCase>
{
};

// Only a link that a click opens offers itself; a later banner's link
// replaces the tooltip of the one before.
TEST_P(MainWindowBannerTooltip, OnlyForWebLinks)
{
    makeWindow();
    UrlClickLabel *banner = static_cast<UrlClickLabel *>(child<QLabel>("banner"));
    emit m_engine->bannerFound(bannerPng(), QStringLiteral("https://before.example/"));
    emit m_engine->bannerFound(bannerPng(), QString::fromUtf8(GetParam().clickUrl));
    EXPECT_EQ(banner->toolTip().toStdString(), GetParam().toolTip);
    // The URL is kept byte for byte even when it earns no tooltip.
    EXPECT_EQ(banner->url().toStdString(), GetParam().clickUrl);
}

// Only http and https earn a tooltip, with the scheme and host lowercased and the path and query
// dropped; other schemes, scheme-less text, markup in the host and an empty string give none.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainWindowBannerTooltip,
    ::testing::Values(BannerTooltipCase{"Http", "http://vn.example/x?y=1", "Click to open \"http://vn.example\""},
                      BannerTooltipCase{"HttpsUpperCase", "HTTPS://VN.example/", "Click to open \"https://vn.example\""},
                      BannerTooltipCase{"Ftp", "ftp://vn.example/f", ""},
                      BannerTooltipCase{"File", "file:///etc/passwd", ""},
                      BannerTooltipCase{"Script", "javascript:alert(1)", ""},
                      BannerTooltipCase{"SchemeLess", "vn.example/news", ""},
                      BannerTooltipCase{"MarkupForAHost", "http://a<img src=\"/dev/zero\">b/", ""},
                      BannerTooltipCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<BannerTooltipCase> &info) { return std::string(info.param.name); });

} // namespace
