// Plays a starting updater for the single-instance tests: probes like main
// (with "#" or the message given), and when no other instance answers,
// listens like the window and logs what it is sent, until the first message
// or at most for the given time. Between the two it waits as long as main's start-up would (translations,
// configuration, window). Exit status 0: another instance was found; 10:
// this one ran.
#include "singleinstancechecker.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTimer>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4 && argc != 5)
        return 2;
    const int runMs = QByteArray(argv[1]).toInt();
    const int gapMs = QByteArray(argv[2]).toInt();
    QFile log(QFile::decodeName(argv[3]));
    if (!log.open(QIODevice::Append | QIODevice::Unbuffered))
        return 3;

    const QString message = argc == 5 ? QString::fromUtf8(argv[4]) : QStringLiteral("#");
    if (SingleInstanceChecker::sendMessage(message))
        return 0;
    QThread::msleep(static_cast<unsigned long>(gapMs));

    SingleInstanceChecker checker(nullptr);
    QObject::connect(&checker, &SingleInstanceChecker::otherInstanceActivate, &app,
                     [&log](const QString &received) {
                         log.write("message " + received.toUtf8() + "\n");
                         QCoreApplication::quit();
                     });
    log.write(checker.isListening() ? "listening\n" : "not listening\n");
    QTimer::singleShot(runMs, &app, &QCoreApplication::quit);
    app.exec();
    return 10;
}
