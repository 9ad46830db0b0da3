// Preloaded (LD_PRELOAD) into the real program by the start-up tests, which
// run it headless: it writes every window that is shown and every message
// box to the file named by VN_TEST_UI_LOG, with the monotonic clock in
// milliseconds, and answers each box with its escape button (else its only
// or first one), so that no run waits for a user.
//
//   show <class> <object name> <ms>
//   box <title>|<text> <ms>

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
public:
    explicit UiHook(const QString &logPath) : m_log(logPath) { m_log.open(QIODevice::WriteOnly | QIODevice::Append); }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        // The event dispatcher exists only once the application is built.
        if (m_timer == 0 && QAbstractEventDispatcher::instance())
            m_timer = startTimer(20);
        if (event->type() == QEvent::Show && object->isWidgetType() && static_cast<QWidget *>(object)->isWindow())
            write(QStringLiteral("show %1 %2").arg(QString::fromLatin1(object->metaObject()->className()),
                                                  object->objectName()));
        return false;
    }

    void timerEvent(QTimerEvent *) override
    {
        QMessageBox *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        write(QStringLiteral("box %1|%2").arg(box->windowTitle(), box->text()));
        QAbstractButton *button = box->escapeButton();
        if (!button)
            button = box->buttons().value(0);
        if (button)
            button->click();
    }

private:
    void write(const QString &line)
    {
        m_log.write((line + QLatin1Char(' ') + QString::number(monotonicMs()) + QLatin1Char('\n')).toUtf8());
        m_log.flush();
    }

    QFile m_log;
    int m_timer = 0;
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
