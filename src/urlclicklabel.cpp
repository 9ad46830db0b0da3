#include "urlclicklabel.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget *parent)
    : QLabel(parent)
{
}

UrlClickLabel::~UrlClickLabel() = default;

void UrlClickLabel::setUrl(const QString &url)
{
    m_url = url;
}

bool UrlClickLabel::openWebLink(const QString &link)
{
    const QUrl url(link, QUrl::TolerantMode);
    const QString scheme = url.scheme(); // QUrl gives schemes in lower case
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    QDesktopServices::openUrl(url);
    return true;
}

void UrlClickLabel::mousePressEvent(QMouseEvent *)
{
    openWebLink(m_url);
}
