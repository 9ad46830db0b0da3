#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace vntest {

// Stands in for the desktop's browser: every URL that reaches
// QDesktopServices::openUrl, of any scheme a link could carry, is recorded
// instead of opened.
class LinkRecorder : public QObject
{
    Q_OBJECT

public:
    LinkRecorder();
    ~LinkRecorder() override;

    QStringList opened;

public slots:
    void open(const QUrl &url);
};

} // namespace vntest
