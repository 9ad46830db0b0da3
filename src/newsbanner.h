#pragma once

#include <QBasicTimer>
#include <QString>
#include <QWidget>

class QTextDocument;

// The news line: a one-line strip that scrolls the news text (HTML) from
// right to left, half a pixel every 10 ms, leaves it blank for 3000 ms once
// the text has left on the left and then starts again from the right. Links
// of the text open when pressed; an HTML comment "<!--URL=link-->" in the
// text gives the link for presses anywhere else on the line.
class NewsBanner : public QWidget
{
public:
    static constexpr int TickMs = 10;
    static constexpr int PauseMs = 3000;
    // Lines of text the line grows to at most.
    static constexpr int MaxLines = 3;

    explicit NewsBanner(QWidget *parent = nullptr);
    ~NewsBanner() override;

    // Installs a news text and (re)starts the line from the right.
    void setNews(const QString &html);

    // The link of the news text's "URL=" comment; empty when there is none.
    QString clickUrl() const { return m_clickUrl; }
    // Horizontal position of the text's left edge; true while the line waits
    // between two passes.
    float position() const { return m_x; }
    bool isPaused() const { return m_paused; }
    // The tallest the line becomes, whatever the news.
    int maximumTextHeight() const;
    // What the line shows.
    const QTextDocument *document() const { return m_document; }

protected:
    void timerEvent(QTimerEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // The link of the text under a point of the widget; empty when none.
    QString anchorAt(const QPoint &point) const;

    QBasicTimer m_timer;
    QTextDocument *m_document;
    float m_x = 0;
    int m_textWidth = 0;
    int m_textHeight = 0;
    bool m_paused = false;
    QString m_clickUrl;
};
