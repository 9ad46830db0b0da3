#include "updateserverquery.h"

#include "udpresponder.h"

#include <gtest/gtest.h>

using vntest::UdpResponder;
using Entry = UpdateServerQuery::Entry;

namespace {

// Short enough to keep the suite fast, long enough for a loaded machine.
constexpr int kWaitMs = 300;
// kPatientWaitMs is used where the query must succeed, and kWaitMs where it is expected to time
// out, so the failing cases stay quick.
constexpr int kPatientWaitMs = 5000;

// With a size, the bytes are taken as given, embedded NULs included: bytes("3", 2) is a '3'
// followed by a NUL. Without a size, the text stops at its first NUL.
QByteArray bytes(const char *text, int size = -1)
{
    return size < 0 ? QByteArray(text) : QByteArray(text, size);
}

// One row of the parse table: name is the gtest row name and what PrintTo prints, reply holds the
// raw bytes, and entries holds the pairs parseVersionReply must return.
struct ParseCase
{
    const char *name;
    QByteArray reply;
    QList<Entry> entries;
};

// gtest calls this to print a parameter, so a failing row shows its name rather than its raw reply
// bytes.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class VersionReplyParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(VersionReplyParse, SplitsEntriesAtCommasAndFirstHash)
{
    EXPECT_EQ(UpdateServerQuery::parseVersionReply(GetParam().reply), GetParam().entries);
}

// The rows fix the parser's rules. It splits at every comma, so empty and trailing entries count.
// Each entry splits only at its first '#', and nothing is trimmed. An empty reply still gives one
// empty entry, the reply ends at its first NUL, and bytes above 0x7F are read as Latin-1.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionReplyParse,
    ::testing::Values(
        ParseCase{"OneEntry", bytes("1500#7.2.0"), {Entry("1500", "7.2.0")}},
        ParseCase{"TwoEntriesTextKeepsSpaces", bytes("1500#7.2.0,1510#7.2.1 beta"),
                  {Entry("1500", "7.2.0"), Entry("1510", "7.2.1 beta")}},
        ParseCase{"EmptyMiddleEntry", bytes("1500#7.2.0,,1520#7.3.0 alpha"),
                  {Entry("1500", "7.2.0"), Entry("", ""), Entry("1520", "7.3.0 alpha")}},
        ParseCase{"EntryWithoutHashHasNoText", bytes("1500"), {Entry("1500", "")}},
        ParseCase{"TextKeepsFurtherHashes", bytes("1500#a#b"), {Entry("1500", "a#b")}},
        ParseCase{"NothingTrimmed", bytes(" 1500 # x ,"), {Entry(" 1500 ", " x "), Entry("", "")}},
        ParseCase{"EmptyReplyIsOneEmptyEntry", QByteArray(), {Entry("", "")}},
        ParseCase{"TextEndsAtNul", bytes("1500#a\0,1510#b", 14), {Entry("1500", "a")}},
        ParseCase{"BytesAboveAsciiAreLatin1", bytes("1500#caf\xe9"),
                  {Entry("1500", QString::fromLatin1("caf\xe9"))}}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// value() checks its index: 0 gives the only entry, while 1 (one past the end) and -1 give a
// default Entry.
TEST(UpdateServerQueryValue, OutOfRangeIndexGivesEmptyPair)
{
    UpdateServerQuery query;
    // m_entries is set directly, so value() is tested without any network exchange.
    query.m_entries = {Entry("1500", "7.2.0")};
    EXPECT_EQ(query.value(0), Entry("1500", "7.2.0"));
    EXPECT_EQ(query.value(1), Entry());
    EXPECT_EQ(query.value(-1), Entry());
}

TEST(UpdateServerQueryExchange, SendsBothRequestsAndReadsBothReplies)
{
    UdpResponder server;
    server.addReply("1500#7.2.0,1510#7.2.1 beta");
    // Non-ASCII news text sent as UTF-8 must reach m_text unchanged.
    server.addReply(QString::fromUtf8("Neue Version verfügbar <!--URL=http://x/-->").toUtf8());

    UpdateServerQuery query(QStringLiteral("127.0.0.1"), server.port(), kPatientWaitMs);
    ASSERT_TRUE(query.exec());

    // Each request is two bytes, the character and a trailing NUL: first the version request, then
    // the news request.
    EXPECT_EQ(server.requests(), (QList<QByteArray>{bytes("3", 2), bytes("*", 2)}));
    EXPECT_EQ(query.value(0), Entry("1500", "7.2.0"));
    EXPECT_EQ(query.value(1), Entry("1510", "7.2.1 beta"));
    // Only two entries were sent, so index 2 is out of range and gives an empty Entry.
    EXPECT_EQ(query.value(2), Entry());
    EXPECT_EQ(query.m_text, QString::fromUtf8("Neue Version verfügbar <!--URL=http://x/-->"));
}

TEST(UpdateServerQueryExchange, ReadsOnlyTheLimitOfEachReply)
{
    UdpResponder server;
    server.addReply("1500#" + QByteArray(600, 'v'));
    server.addReply(QByteArray(5000, 'n'));

    UpdateServerQuery query(QStringLiteral("127.0.0.1"), server.port(), kPatientWaitMs);
    ASSERT_TRUE(query.query());

    // The reply is the 5 bytes "1500#" followed by 600 'v's. Only VersionReplyLimit bytes are
    // read, so the entry text is VersionReplyLimit - 5 long.
    EXPECT_EQ(query.value(0).second.size(), UpdateServerQuery::VersionReplyLimit - 5);
    EXPECT_EQ(query.m_text.size(), UpdateServerQuery::NewsReplyLimit);
}

TEST(UpdateServerQueryExchange, NewsEndsAtNul)
{
    UdpResponder server;
    server.addReply("1500#7.2.0");
    // With an explicit size of 12, the NUL and "garbage" are sent, but the news text stops at the
    // NUL.
    server.addReply(bytes("news\0garbage", 12));

    UpdateServerQuery query(QStringLiteral("127.0.0.1"), server.port(), kPatientWaitMs);
    ASSERT_TRUE(query.query());
    EXPECT_EQ(query.m_text, QStringLiteral("news"));
}

TEST(UpdateServerQueryExchange, SilenceToVersionRequestFails)
{
    UdpResponder server;
    server.addSilence();

    UpdateServerQuery query(QStringLiteral("127.0.0.1"), server.port(), kWaitMs);
    EXPECT_FALSE(query.query());
    // With no answer to the version request, the query gives up before sending the news request,
    // so the server saw exactly one request.
    EXPECT_EQ(server.requests(), QList<QByteArray>{bytes("3", 2)});
}

TEST(UpdateServerQueryExchange, SilenceToNewsRequestFailsButKeepsEntries)
{
    UdpResponder server;
    server.addReply("1500#7.2.0");
    server.addSilence();

    UpdateServerQuery query(QStringLiteral("127.0.0.1"), server.port(), kWaitMs);
    EXPECT_FALSE(query.query());
    // The entries parsed from the first reply stay in place even though the query as a whole
    // returns false.
    EXPECT_EQ(query.value(0), Entry("1500", "7.2.0"));
}

TEST(UpdateServerQueryExchange, DatagramFromAnotherPortIsNoReply)
{
    UdpResponder server;
    // The only datagram comes from the responder's other socket. The query does not count it as a
    // reply, so the query fails and keeps no entries.
    server.addStep({{bytes("9999#forged"), true}});

    UpdateServerQuery query(QStringLiteral("127.0.0.1"), server.port(), kWaitMs);
    EXPECT_FALSE(query.query());
    EXPECT_TRUE(query.m_entries.isEmpty());
}

TEST(UpdateServerQueryExchange, ServerReplyAfterForeignDatagramCounts)
{
    UdpResponder server;
    // Each step sends a forged datagram first and the real reply after it. The query must skip the
    // forgery and keep waiting for the server's port.
    server.addStep({{bytes("9999#forged"), true}, {bytes("1500#7.2.0"), false}});
    server.addStep({{bytes("forged news"), true}, {bytes("news"), false}});

    UpdateServerQuery query(QStringLiteral("127.0.0.1"), server.port(), kPatientWaitMs);
    ASSERT_TRUE(query.query());
    EXPECT_EQ(query.m_entries, QList<Entry>{Entry("1500", "7.2.0")});
    EXPECT_EQ(query.m_text, QStringLiteral("news"));
}

TEST(UpdateServerQueryExchange, RepeatedExchangeReplacesEntries)
{
    UdpResponder server;
    server.addReply("1400#old");
    server.addSilence();
    server.addReply("1500#new");
    server.addReply("news");

    UpdateServerQuery query(QStringLiteral("127.0.0.1"), server.port(), kWaitMs);
    // The first query uses the "1400#old" reply and the silence. The fresh query assigned next
    // uses the last two steps, and m_entries then holds only the new entry.
    ASSERT_FALSE(query.query());
    query = UpdateServerQuery(QStringLiteral("127.0.0.1"), server.port(), kPatientWaitMs);
    ASSERT_TRUE(query.query());
    EXPECT_EQ(query.m_entries, QList<Entry>{Entry("1500", "new")});
}

TEST(UpdateServerQueryExchange, UnreachableServerFails)
{
    quint16 closedPort;
    {
        // The responder is destroyed at the end of this block, closing its socket, so the port
        // number is known but nothing listens on it.
        UdpResponder gone;
        closedPort = gone.port();
    }
    UpdateServerQuery query(QStringLiteral("127.0.0.1"), closedPort, kWaitMs);
    EXPECT_FALSE(query.query());

    // An empty host name cannot be resolved, so this query fails as well.
    UpdateServerQuery unresolvable(QString(), UpdateServerQuery::DefaultPort, kWaitMs);
    EXPECT_FALSE(unresolvable.query());
}

} // namespace
