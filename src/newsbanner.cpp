#include "newsbanner.h"

#include "newsmarkup.h"
#include "urlclicklabel.h"

#include <QAbstractTextDocumentLayout>
#include <QCursor>
#include <QDebug>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextObjectInterface>
#include <QTimerEvent>

#include <algorithm>

namespace {

// The news text comes from the update server, and in step two from our own
// command line. Left to itself, a QTextDocument loads what its markup names
// (images, style sheets, backgrounds) straight from the file system, on the
// GUI thread: a name like /dev/zero or a pipe stalls the window or eats its
// memory. The news line's document loads nothing, whatever the name.
class NewsDocument : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl &) override { return QVariant(); }
};

// Qt's own image handler tries the image's name as a file when no resource
// comes back, past loadResource; this one stands in for it: the news line's
// images take no room and draw nothing.
class NoImageHandler : public QObject, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    using QObject::QObject;

    QSizeF intrinsicSize(QTextDocument *, int, const QTextFormat &) override { return QSizeF(0, 0); }
    void drawObject(QPainter *, const QRectF &, QTextDocument *, int, const QTextFormat &) override {}
};

} // namespace

NewsBanner::NewsBanner(QWidget *parent)
    : QWidget(parent),
      m_document(new NewsDocument(this))
{
    m_document->documentLayout()->registerHandler(QTextFormat::ImageObject, new NoImageHandler(m_document));
    setMinimumHeight(16);
    setMaximumHeight(16);
    setObjectName(QStringLiteral("NewsBanner"));
}

NewsBanner::~NewsBanner()
{
    m_timer.stop();
}

void NewsBanner::setNews(const QString &html)
{
    m_clickUrl.clear();
    // Greedy and across lines: with two comments the match runs from the
    // first "<!--" to the last "-->".
    static const QRegularExpression comment(QStringLiteral("<!--(.+)-->"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = comment.match(html);
    if (match.hasMatch()) {
        const QString text = match.captured(1);
        const int equals = text.indexOf(QLatin1Char('='));
        if (equals >= 0 && text.left(equals) == QLatin1String("URL"))
            m_clickUrl = text.mid(equals + 1);
    }

    // The comment above is read from the text as it came; the document gets
    // only flat inline markup, which lays out in time linear to its length.
    m_document->setHtml(NewsMarkup::toInlineHtml(html));
    m_document->setDocumentMargin(0);
    m_x = width() - 10;
    m_paused = false;
    const QSizeF size = m_document->size();
    m_textWidth = int(size.width());
    // The window's layout leaves room for a line of text; line breaks in the
    // news may take a few more, and what lies below them is cut off.
    m_textHeight = std::min(int(size.height()), maximumTextHeight());
    setMinimumHeight(m_textHeight);
    setMaximumHeight(m_textHeight);
    qDebug() << "Starting news ticker";
    m_timer.start(TickMs, this);
}

int NewsBanner::maximumTextHeight() const
{
    return MaxLines * QFontMetrics(m_document->defaultFont()).lineSpacing();
}

QString NewsBanner::anchorAt(const QPoint &point) const
{
    const QPointF inDocument(int(point.x() - m_x), point.y());
    return m_document->documentLayout()->anchorAt(inDocument);
}

void NewsBanner::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    if (m_paused) {
        m_paused = false;
        m_timer.start(TickMs, this);
    }
    m_x -= 0.5f;
    update();
}

void NewsBanner::paintEvent(QPaintEvent *)
{
    if (m_paused)
        return;
    if (int(m_x) > width())
        m_x = width() - 10;

    QPainter painter(this);
    painter.translate(m_x, (height() - m_textHeight) * 0.5);
    m_document->drawContents(&painter);

    if (int(m_x) + m_textWidth < -10) {
        m_x = width() - 10;
        m_paused = true;
        m_timer.start(PauseMs, this);
    }

    const bool overLink = !anchorAt(mapFromGlobal(QCursor::pos())).isEmpty();
    setCursor(overLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void NewsBanner::mousePressEvent(QMouseEvent *event)
{
    const QString anchor = anchorAt(event->pos());
    if (!anchor.isEmpty())
        UrlClickLabel::openWebLink(anchor);
    else if (!m_clickUrl.isEmpty())
        UrlClickLabel::openWebLink(m_clickUrl);
    event->accept();
}

#include "newsbanner.moc"
