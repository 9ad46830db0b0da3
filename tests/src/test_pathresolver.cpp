/*
 * Tests resolvePathInside, which joins a relative name onto a base directory and accepts it only
 * when every component is a plain name and no link along the way leads out of the base. On success
 * the result holds the joined path and an empty error; on failure it holds an empty path and an
 * error that quotes the input. The fixture builds a fresh temporary tree with links that stay
 * inside, leave, dangle and loop. A table of rows runs through one parameterized test. Further
 * tests cover a base given through a link or with a trailing slash, a sibling whose name starts
 * with the base's, and NUL characters in pathExists and nativePath.
 */
#include "pathresolver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// An install directory "base" beside a directory "outside", with links
// from inside base to both.
class PathResolver : public ::testing::Test
{
public:
    // Runs before every test, so each one gets its own tree. A relative link target is resolved
    // against the directory that holds the link, not against root.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        root = m_dir.path();
        ASSERT_TRUE(QDir(root).mkpath("base/sub/deeper"));
        ASSERT_TRUE(QDir(root).mkpath("outside/dir"));
        base = root + "/base";
        link("sub", "base/inlink");                 // relative, stays inside
        link(root + "/outside", "base/outlink");    // absolute, leaves
        // From base/sub, "../../outside/dir" climbs to root and then goes down into outside/dir.
        link("../../outside/dir", "base/sub/uplink"); // relative, leaves
        // base/sub/../../base is base itself; the row link_to_base_itself expects this to be
        // refused.
        link("../../base", "base/sub/baselink");    // points at base itself
        link(root + "/outside/missing", "base/dangling_out");
        link("missing_in", "base/dangling_in");
        // loop_a and loop_b point at each other, so following them never ends; the row link_loop
        // expects refusal rather than a hang.
        link("loop_b", "base/loop_a");
        link("loop_a", "base/loop_b");
    }

    void link(const QString &target, const QString &name)
    {
        // Streams the link name into the failure message, so a failed SetUp shows which link could
        // not be made.
        ASSERT_TRUE(QFile::link(target, root + "/" + name)) << name.toStdString();
    }

    QString root;
    QString base;

private:
    // QTemporaryDir removes the whole tree when the fixture is destroyed.
    QTemporaryDir m_dir;
};

struct Row {
    const char *name; // test row name
    QString input;
    bool ok;
};

// Lets gtest print a row by its name in failure messages instead of dumping the struct's bytes.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// Each input is joined onto base, and ok is the expected outcome. dangling_in is accepted because
// its missing target would lie inside base; dangling_out is refused because its target lies
// outside.
const Row kRows[] = {
    {"plain_file", "file", true},
    {"nested_missing_parts", "sub/new/dir/file", true},
    {"existing_deep_dir", "sub/deeper", true},
    {"link_staying_inside", "inlink/deeper/x", true},
    {"dangling_link_pointing_inside", "dangling_in", true},
    {"dot_in_file_name", "lib.so.4", true},
    {"empty", "", false},
    {"absolute", "/etc/passwd", false},
    {"backslash", "sub\\..\\..\\x", false},
    {"dot_dot", "..", false},
    {"dot_dot_inside_name", "sub/../../x", false},
    {"dot", ".", false},
    {"dot_component", "sub/./file", false},
    {"empty_component", "sub//file", false},
    {"trailing_slash", "sub/", false},
    {"link_leaving_absolute", "outlink/dir", false},
    {"link_itself_leaving", "outlink", false},
    {"link_leaving_relative", "sub/uplink/file", false},
    {"link_to_base_itself", "sub/baselink", false},
    {"dangling_link_pointing_outside", "dangling_out", false},
    {"link_loop", "loop_a/x", false},
    // A system call ends the path at a NUL: "sub\0x" would be judged as
    // "sub", which exists.
    {"nul_inside_name", QString("sub") + QChar(0) + "x", false},
    {"nul_ending_existing_dir", QString("sub") + QChar(0), false},
    {"nul_alone", QString(QChar(0)), false},
    {"nul_in_deeper_component", QString("sub/deeper/") + QChar(0) + "/x", false},
    {"control_character", QString("sub/a") + QChar(0x1f) + "b", false},
    {"newline", "a\nb", false},
    {"comma_blank_and_non_ascii_are_names", QString::fromUtf8("a, b \xc3\xa9\x7f.txt"), true},
};

class PathResolverRows : public PathResolver, public ::testing::WithParamInterface<Row>
{
};

TEST_P(PathResolverRows, AcceptsOnlyNamesThatStayInside)
{
    const Row &row = GetParam();
    // Only the name and the fixture's base vary between rows; the links are the same for every
    // row.
    const ResolvedPath result = resolvePathInside(base, row.input);
    EXPECT_EQ(result.ok, row.ok) << result.error.toStdString();
    if (row.ok) {
        // The joined path, not the link target: operations act on links.
        EXPECT_EQ(result.path, base + "/" + row.input);
        EXPECT_TRUE(result.error.isEmpty());
    } else {
        EXPECT_TRUE(result.path.isEmpty());
        // The error must quote the input in single quotes, NUL and control characters included.
        EXPECT_TRUE(result.error.contains("'" + row.input + "'")) << result.error.toStdString();
    }
}

// The name generator uses each row's name, so every name must be made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(, PathResolverRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST_F(PathResolver, BaseGivenThroughALinkOrWithTrailingSlash)
{
    // The relative target "base" makes root/baselink point at the base directory.
    link("base", "baselink");
    const ResolvedPath viaLink = resolvePathInside(root + "/baselink", "sub/file");
    EXPECT_TRUE(viaLink.ok) << viaLink.error.toStdString();
    EXPECT_EQ(viaLink.path, root + "/baselink/sub/file");
    // Giving the base through a link does not loosen the check: outlink is still refused.
    EXPECT_FALSE(resolvePathInside(root + "/baselink", "outlink").ok);

    // A trailing slash on the base must not double the separator in the joined path.
    const ResolvedPath slash = resolvePathInside(base + "/", "file");
    EXPECT_TRUE(slash.ok);
    EXPECT_EQ(slash.path, base + "/file");
}

TEST_F(PathResolver, SiblingWithBaseAsPrefixIsOutside)
{
    // root/base2 starts with the text of root/base, yet it lies outside base.
    ASSERT_TRUE(QDir(root).mkdir("base2"));
    link(root + "/base2", "base/sibling");
    EXPECT_FALSE(resolvePathInside(base, "sibling/x").ok);
    // An empty base is refused.
    EXPECT_FALSE(resolvePathInside(QString(), "file").ok);
}

// What a NUL cuts off must not be judged in its place.
TEST_F(PathResolver, PathsWithNulNameNothing)
{
    const QString cut = base + "/sub" + QChar(0) + "x";
    ASSERT_TRUE(pathExists(base + "/sub"));
    EXPECT_FALSE(pathExists(cut));
    // nativePath must leave its output untouched when it fails.
    QByteArray native = "untouched";
    EXPECT_FALSE(nativePath(cut, &native));
    EXPECT_EQ(native, "untouched");
    EXPECT_TRUE(nativePath(base + "/sub", &native));
    // On success, the output is the path in the file system's encoding.
    EXPECT_EQ(native, QFile::encodeName(base + "/sub"));
    // A base directory with a NUL has no links that can be followed.
    EXPECT_FALSE(resolvePathInside(base + QChar(0) + "x", "file").ok);
}

} // namespace
