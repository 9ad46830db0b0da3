#pragma once

#include <QLabel>
#include <QString>

class QMouseEvent;
class QUrl;

// A label that opens a stored link when it is pressed with any mouse button.
// The window uses it for the logo and for the banner.
class UrlClickLabel : public QLabel
{
public:
    explicit UrlClickLabel(QWidget *parent = nullptr);
    ~UrlClickLabel() override;

    // Stores the link; text, pixmap and tooltip stay as they are.
    void setUrl(const QString &url);
    QString url() const { return m_url; }

    // True for a valid URL whose scheme is http or https.
    static bool isWebLink(const QUrl &url);

    // Hands link to the desktop's browser when it is a web link (http or
    // https). Links reach us from the network; any other scheme (file,
    // javascript, a custom handler) could make the desktop do something else
    // than show a page, so it is ignored. True when the link was handed on.
    static bool openWebLink(const QString &link);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString m_url;
};
