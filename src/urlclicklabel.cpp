/*
 * Stores a link and opens it on any mouse press through openWebLink, which parses it in tolerant
 * mode and hands only valid http or https URLs to QDesktopServices.
 */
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

bool UrlClickLabel::isWebLink(const QUrl &url)
{
    const QString scheme = url.scheme(); // QUrl gives schemes in lower case
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool UrlClickLabel::openWebLink(const QString &link)
{
    const QUrl url(link, QUrl::TolerantMode);
    if (!isWebLink(url))
        return false;
    QDesktopServices::openUrl(url);
    return true;
}

// QLabel's own handler is not called, and an empty or non-web link does nothing.
void UrlClickLabel::mousePressEvent(QMouseEvent *)
{
    openWebLink(m_url);
}
