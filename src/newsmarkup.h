#pragma once

#include <QString>

// The news text is markup from an unauthenticated datagram (and, in step
// two, from our own command line). Qt's rich-text layout takes time that
// grows by several times with every level of nested tables, lists or
// blocks, and takes sizes, paddings and fonts from the markup as they come:
// three hundred bytes of nested tables freeze the window for a minute, one
// cellpadding makes it thousands of pixels tall.
namespace NewsMarkup {

// Rebuilds the news text as flat inline markup, whose layout costs time in
// proportion to its length: text (character references kept as written),
// links (href only), bold, italic, underline, line breaks and a text colour
// (<font color>, a "#rgb"/"#rrggbb" value or a colour name), at most eight
// elements open at one time, deeper ones dropped. Every other element is
// dropped with its attributes: blocks, tables and lists leave a space in
// their place, and the contents of script, style and title go with them.
// Comments are dropped as well (the "<!--URL=...-->" link is taken from the
// text as it came). What does not form a tag is shown as text. Elements are
// closed in order and all are closed at the end.
QString toInlineHtml(const QString &html);

} // namespace NewsMarkup
