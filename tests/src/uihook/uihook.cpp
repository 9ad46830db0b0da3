// Preloaded (LD_PRELOAD) into the real program by the start-up tests, which
// run it headless: it writes every window that is shown and every message
// box to the file named by VN_TEST_UI_LOG, with the monotonic clock in
// milliseconds, and answers each box with its escape button (else its only
// or first one), so that no run waits for a user.
//
//   show <class> <object name> <ms>
//   box <title>|<text> <ms>
//   close <ms>
//   instance <message> <ms>   (a later start reached this one)
//
// A user closing the window: once the file named by VN_TEST_UI_CLOSE_FILE
// exists, the main window is closed and the next box is answered "Yes".

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QMessageBox>
#include <QWidget>

#include <time.h>

namespace {

qint64 monotonicMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class UiHook : public QObject
{
    Q_OBJECT

public:
    explicit UiHook(const QString &logPath) : m_log(logPath) { m_log.open(QIODevice::WriteOnly | QIODevice::Append); }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        // The event dispatcher exists only once the application is built.
        if (m_timer == 0 && QAbstractEventDispatcher::instance())
            m_timer = startTimer(20);
        if (event->type() == QEvent::Show && object->isWidgetType() && static_cast<QWidget *>(object)->isWindow()) {
            write(QStringLiteral("show %1 %2").arg(QString::fromLatin1(object->metaObject()->className()),
                                                  object->objectName()));
            if (object->inherits("MainWindow"))
                listenToInstanceChecker(object);
        }
        return false;
    }

    void timerEvent(QTimerEvent *) override
    {
        QMessageBox *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            closeWhenAsked();
            return;
        }
        write(QStringLiteral("box %1|%2").arg(box->windowTitle(), box->text()));
        QAbstractButton *button = m_closing ? box->button(QMessageBox::Yes) : nullptr;
        m_closing = false;
        if (!button)
            button = box->escapeButton();
        if (!button)
            button = box->buttons().value(0);
        if (button)
            button->click();
    }

private slots:
    void onInstanceMessage(const QString &message) { write(QStringLiteral("instance ") + message); }

private:
    // The window's single-instance checker, made with it: its messages come
    // through the event loop, which runs only after the window is shown.
    void listenToInstanceChecker(QObject *window)
    {
        for (QObject *child : window->findChildren<QObject *>()) {
            if (child->inherits("SingleInstanceChecker"))
                connect(child, SIGNAL(otherInstanceActivate(QString)), this, SLOT(onInstanceMessage(QString)),
                        Qt::UniqueConnection);
        }
    }

    void closeWhenAsked()
    {
        if (m_closed || m_closeFile.isEmpty() || !QFile::exists(m_closeFile))
            return;
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && window->inherits("MainWindow")) {
                m_closed = m_closing = true;
                write(QStringLiteral("close"));
                // Not from within this timer's event: the question that the
                // close asks needs this timer to be answered.
                QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
                return;
            }
        }
    }

    void write(const QString &line)
    {
        m_log.write((line + QLatin1Char(' ') + QString::number(monotonicMs()) + QLatin1Char('\n')).toUtf8());
        m_log.flush();
    }

    QFile m_log;
    int m_timer = 0;
    const QString m_closeFile = qEnvironmentVariable("VN_TEST_UI_CLOSE_FILE");
    bool m_closed = false;
    bool m_closing = false;
};

void installHook()
{
    const QString logPath = qEnvironmentVariable("VN_TEST_UI_LOG");
    if (logPath.isEmpty())
        return;
    QCoreApplication::instance()->installEventFilter(new UiHook(logPath));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installHook)

#include "uihook.moc"
