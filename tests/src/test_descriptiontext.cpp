#include "descriptiontext.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

namespace {

struct Row
{
    const char *name;
    QByteArray ini;
    QString key;  // the full key, "group/key"
    QString text; // null: the ini reader's list does not give the value back
};

std::ostream &operator<<(std::ostream &os, const Row &row)
{
    return os << row.name;
}

QString utf8(const char *text)
{
    return QString::fromUtf8(text);
}

// Rows marked "guard" hold on the reader as it was before it followed the ini
// reader in these cases; they keep it from going wrong elsewhere.
const Row kRows[] = {
    // A UTF-8 byte-order mark at the start of the file: the ini reader skips
    // it and decodes values as UTF-8, keys and group names still as Latin-1.
    {"ByteOrderMarkBeforeFirstGroup", "\xEF\xBB\xBF[files]\nk=dir/x,y.txt\n", "files/k", "dir/x,y.txt"},
    {"ByteOrderMarkMakesValuesUtf8", "\xEF\xBB\xBF[files]\nk=dir/\xC3\xA4,y.txt\n", "files/k", utf8("dir/\xC3\xA4,y.txt")},
    {"ByteOrderMarkLeavesKeysLatin1", "\xEF\xBB\xBF[files]\n\xC3\xA4=a,b\n", QString::fromLatin1("files/\xC3\xA4"),
     "a,b"},
    // The headings are found past the mark, but the lines before the first
    // are read from the first byte: the mark belongs to the first key.
    {"ByteOrderMarkBeforeFirstKey", "\xEF\xBB\xBFk=\xC3\xA4,b\n[files]\nm=1\n", QString::fromLatin1("\xEF\xBB\xBFk"),
     utf8("\xC3\xA4,b")},
    // Each piece on its own, as the ini reader decodes it: broken sequences
    // become replacement characters, and a piece loses a leading mark.
    {"ByteOrderMarkDecodesEachPieceAlone", "\xEF\xBB\xBF[files]\nk=a\xC3,\xE2\x82,\xEF\xBB\xBF" "b\xFF,\xEF\xBB\xBF,x\n",
     "files/k", utf8("a\xEF\xBF\xBD,\xEF\xBF\xBD\xEF\xBF\xBD,b\xEF\xBF\xBD,,x")},
    // Guard: without the mark, a value's bytes are Latin-1.
    {"WithoutByteOrderMarkValuesAreLatin1", "[files]\nk=dir/\xC3\xA4,y.txt\n", "files/k",
     QString::fromLatin1("dir/\xC3\xA4,y.txt")},
    // Guard: the mark counts only at the start of the file.
    {"ByteOrderMarkLaterIsPartOfTheKey", "[files]\n\xEF\xBB\xBFk=\xC3\xA4,b\n", QString::fromLatin1("files/\xEF\xBB\xBFk"),
     QString::fromLatin1("\xC3\xA4,b")},

    // A piece that starts with "@" may name a value of another type, and the
    // ini reader then returns a list of variants; "@@" stands for "@".
    {"AtPieceGivesAVariantList", "[files]\nk=dir/icon,@2x.png\n", "files/k", "dir/icon,@2x.png"},
    {"DoubleAtPieceLosesAnAt", "[files]\nk=dir/icon,@@2x.png\n", "files/k", "dir/icon,@@2x.png"},
    {"TypedPieces", "[files]\nk=a,@Invalid(),@ByteArray(xy),@String(s),@Rect(1 2 3 4),@Rect(1),@@b\n", "files/k",
     "a,@Invalid(),@ByteArray(xy),@String(s),@Rect(1 2 3 4),@Rect(1),@@b"},
    // Guard: the blanks beside a comma are lost, with pieces of any type.
    {"BlankBesideCommaIsLost", "[files]\nk=dir/a, b.txt\n", "files/k", QString()},
    {"BlankBesideAtPieceIsLost", "[files]\nk=dir/a, @b.txt\n", "files/k", QString()},

    // Only tabs, blanks and line breaks come before a line: a form feed or
    // a vertical tab is part of the key, and a group heading after one is
    // no heading.
    {"FormFeedStartsAKey", "[files]\n\fk=a,b\n", "files/\fk", "a,b"},
    {"VerticalTabStartsAKey", "[files]\n\vk=a,b\n", "files/\vk", "a,b"},
    {"FormFeedBeforeGroupHeading", "[files]\nk=1\n\f[other]\nm=a,b\n", "files/m", "a,b"},
    // Guard.
    {"BlanksAroundKeyAndValue", "[files]\n \t k \t= \t a,b \t\n", "files/k", "a,b"},

    // Two lines from different groups with the same full key: the ini
    // reader reads the groups in the order of their names, so the deeper
    // group's line is kept, wherever it stands.
    {"DeeperGroupFirst", "[a\\b]\nc=x,1\n[a]\nb\\c=y,2\n", "a/b/c", "x,1"},
    {"GroupBeforeGeneral", "[a]\nb=y,2\n[General]\na\\b=x,1\n", "a/b", "y,2"},
    // Guard.
    {"DeeperGroupLast", "[a]\nb\\c=y,2\n[a\\b]\nc=x,1\n", "a/b/c", "x,1"},
    // Guard: in one group, repeated or not, the last line is kept.
    {"RepeatedGroup", "[a]\nc=x,1\n[b]\nd=1\n[a]\nc=y,2\n", "a/c", "y,2"},
};

class DescriptionTextRows : public ::testing::TestWithParam<Row>
{
};

// The reader and Qt's ini reader read the same file: the reader's text for
// the key is the one that Qt's list stands for.
TEST_P(DescriptionTextRows, AgreesWithTheIniReader)
{
    const Row &row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("description.ini");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(row.ini), row.ini.size());
    }

    QSettings ini(path, QSettings::IniFormat);
    const QVariant list = ini.value(row.key);
    ASSERT_TRUE(list.type() == QVariant::StringList || list.type() == QVariant::List)
        << "the ini reader gives no list for " << row.key.toStdString() << ": " << list.typeName();

    const QString text = DescriptionText::fromFile(path).listText(row.key, list);
    EXPECT_EQ(text.isNull(), row.text.isNull()) << text.toStdString();
    EXPECT_EQ(text.toStdString(), row.text.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Lines, DescriptionTextRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

} // namespace
