/*
 * Records opened URLs: while a LinkRecorder lives, its open slot receives
 * QDesktopServices::openUrl calls for every listed scheme; destruction removes those handlers
 * again.
 */
#include "linkrecorder.h"

namespace vntest {

namespace {
const char *const kSchemes[] = {"http", "https", "file", "ftp", "javascript", "mailto", "data"};
}

LinkRecorder::LinkRecorder()
{
    for (const char *scheme : kSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

LinkRecorder::~LinkRecorder()
{
    for (const char *scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void LinkRecorder::open(const QUrl &url)
{
    opened.append(url.toString());
}

} // namespace vntest
