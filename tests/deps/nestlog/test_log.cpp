/*
 * Checks the nestlog front end by watching what registered sinks receive. A sink takes part just
 * by existing: each test builds RecordingSink or TracingSink objects on the stack, calls
 * logMessage, the broadcast functions or the formatting helpers, and then inspects the calls the
 * sink recorded. The threshold set by setLogLevel and the local-time switch are process-wide, so
 * tests that change them set them back before any assertion can return early. Level 0 ends the
 * process, so every case that reaches it runs as a death test whose expected stderr shows the
 * order of the sink calls.
 */
#include "log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

using namespace nestlog;

namespace {

// One captured write call, with every argument kept as received; line is the full formatted text
// and starts with the timestamp.
struct Entry {
    std::string message;
    int level;
    std::string channel;
    uint64_t id;
    std::string timestamp;
    std::string line;
};

// Records every callback in public members so a test can compare them after logging; flushes only
// counts calls and keeps no text.
class RecordingSink : public LogBase
{
public:
    std::vector<Entry> entries;
    int flushes = 0;
    std::vector<std::pair<int32_t, int32_t>> pairs;
    std::vector<int32_t> values;

    void flush() override { ++flushes; }
    void onBroadcastPair(int32_t a, int32_t b) override { pairs.emplace_back(a, b); }
    void onBroadcastValue(int32_t v) override { values.push_back(v); }
    void write(const std::string &message, int level, const std::string &channel, uint64_t id,
               const std::string &timestamp, const std::string &line) override
    {
        entries.push_back({message, level, channel, id, timestamp, line});
    }
};

// Writes every call to stderr, so that a death test can see the order of
// calls made just before the process ends.
class TracingSink : public LogBase
{
public:
    // Keeps the pointer, not a copy, so name must outlive the sink; the tests pass string
    // literals.
    explicit TracingSink(const char *name) : m_name(name) {}
    void flush() override { std::fprintf(stderr, "[%s flush]", m_name); }
    // Pairs are ignored, since the death tests only trace writes and flushes.
    void onBroadcastPair(int32_t, int32_t) override {}
    void write(const std::string &message, int, const std::string &, uint64_t, const std::string &,
               const std::string &) override
    {
        std::fprintf(stderr, "[%s write %s]", m_name, message.c_str());
    }

private:
    const char *m_name;
};

// One formatting row: the entry given to logMessage and the exact text expected after the
// 26-character timestamp.
struct FormatCase {
    const char *name;
    std::string message;
    int level;
    std::string channel;
    uint64_t id;
    std::string expectedAfterTimestamp;
};

class EntryFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EntryFormat, LineIsPrefixAndBody)
{
    const FormatCase &c = GetParam();
    RecordingSink sink;
    logMessage(c.message, c.level, c.channel, c.id);
    ASSERT_EQ(sink.entries.size(), 1u);
    const Entry &e = sink.entries[0];
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.channel, c.channel);
    EXPECT_EQ(e.id, c.id);
    // The first 26 characters of the line equal the timestamp that is also passed separately, so
    // only the part after it depends on the row.
    ASSERT_EQ(e.timestamp.size(), 26u);
    EXPECT_EQ(e.line.substr(0, 26), e.timestamp);
    EXPECT_EQ(e.line.substr(26), c.expectedAfterTimestamp);
}

// Width of everything before the message column: 26 timestamp characters, then '|', 8 for the
// level name, '|', 14 for the channel, '|', 3 for the id and '|', so 26 + 29 = 55.
const std::string pad55(55, ' ');

// Columns are padded to their width but never cut, so id 12345 and a 20-character channel are
// written whole and push the later columns right. Each newline in the message is followed by 55
// spaces, the trailing one included, so continuation lines start under the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryFormat,
    ::testing::Values(
        FormatCase{"PatcherError", "bad patch", 1, "", 0,
                   "|ERROR   |              |   |bad patch"},
        FormatCase{"IdWiderThanColumnIsWrittenWhole", "m", 3, "net", 12345,
                   "|DEBUG   |net           |12345|m"},
        FormatCase{"LongChannelShiftsColumns", "m", 2, "abcdefghijklmnopqrst", 7,
                   "|WARNING |abcdefghijklmnopqrst|7  |m"},
        FormatCase{"ContinuationLinesAlignUnderMessage", "a\nb\n", 1, "", 0,
                   "|ERROR   |              |   |a\n" + pad55 + "b\n" + pad55},
        FormatCase{"DevelopLevel", "x", 5, "", 0, "|DEVELOP |              |   |x"},
        FormatCase{"FilterAppliesOnlyToItsChannel", "sqlite3_prepare failed no such column: string_id", 4,
                   "Other", 0,
                   "|INFO    |Other         |   |sqlite3_prepare failed no such column: string_id"}),
    [](const auto &info) { return std::string(info.param.name); });

// Level 0 would otherwise end the process, so returning here shows that these DatabaseQuery texts
// are discarded before the critical handling runs. The FilterAppliesOnlyToItsChannel row shows
// that the same text on another channel is kept.
TEST(LogFilter, DatabaseQueryNoiseIsDroppedEvenAtLevelZero)
{
    RecordingSink sink;
    logMessage("sqlite3_prepare failed no such column: string_id", 0, "DatabaseQuery", 0);
    logMessage("x db_exec() select * from instance_properties where string_id = 'abc'", 0, "DatabaseQuery", 0);
    EXPECT_TRUE(sink.entries.empty());
}

TEST(LogThreshold, EntriesAboveThresholdAreNotDispatched)
{
    RecordingSink sink;
    // The threshold is global. It is set back to 5 before the assertions, because a failing ASSERT
    // returns at once and would leave threshold 2 for later tests.
    setLogLevel(2);
    logMessage("kept", 2, "", 0);
    logMessage("dropped", 3, "", 0);
    setLogLevel(5);
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].message, "kept");
}

// Sinks register on construction and leave on destruction. second sees the first message and both
// broadcasts, and after its scope ends only first keeps receiving. Ordinary levels never flush, as
// the zero flush count shows.
TEST(LogSinks, RegistrationFollowsLifetime)
{
    RecordingSink first;
    {
        RecordingSink second;
        logMessage("both", 1, "", 0);
        EXPECT_EQ(second.entries.size(), 1u);
        broadcastValueToSinks(7);
        broadcastPairToSinks(1, 2);
        EXPECT_EQ(second.values, std::vector<int32_t>{7});
        EXPECT_EQ(second.pairs.size(), 1u);
    }
    logMessage("first only", 1, "", 0);
    EXPECT_EQ(first.entries.size(), 2u);
    EXPECT_EQ(first.values, std::vector<int32_t>{7});
    EXPECT_EQ(first.flushes, 0);
}

TEST(LogSinks, EmptyLineIsNotDispatched)
{
    RecordingSink sink;
    SinkList list;
    // dispatchToSinks is given an empty local list and an empty formatted line, and the registered
    // sink must receive nothing.
    dispatchToSinks(list, "m", 1, "", 0, "t", "");
    EXPECT_TRUE(sink.entries.empty());
}

// logLevelName maps levels 0 to 5 to these names in this order; they are the same names that
// appear padded in the level column.
TEST(LogLevelNames, TableOrder)
{
    const char *names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(logLevelName(i), names[i]);
}

// format selects the timestamp form, and time is text parsed by
// boost::posix_time::time_from_string.
struct TimestampCase {
    const char *name;
    int format;
    const char *time;
    const char *expected;
};

class TimestampForm : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampForm, Text)
{
    const TimestampCase &c = GetParam();
    const auto t = boost::posix_time::time_from_string(c.time);
    EXPECT_EQ(logFormatTimestamp(t, c.format), c.expected);
}

// Form 0 always prints six fraction digits after a space. Form 2 is the compact form with 'T' and
// form 1 the dashed form with 'T', and both print the fraction only when it is nonzero. Format 7
// gives the same text as 1. A fraction of .5 prints as .500000.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampForm,
    ::testing::Values(
        TimestampCase{"DefaultWithFraction", 0, "2026-03-04 05:06:07.000123", "2026-03-04 05:06:07.000123"},
        TimestampCase{"DefaultWholeSecondKeepsSixZeros", 0, "2026-03-04 05:06:07", "2026-03-04 05:06:07.000000"},
        TimestampCase{"BasicWithFraction", 2, "2026-03-04 05:06:07.5", "20260304T050607.500000"},
        TimestampCase{"BasicWholeSecond", 2, "2026-03-04 05:06:07", "20260304T050607"},
        TimestampCase{"ExtendedWithFraction", 1, "2026-12-31 23:59:59.999999", "2026-12-31T23:59:59.999999"},
        TimestampCase{"ExtendedWholeSecond", 7, "2026-12-31 23:59:59", "2026-12-31T23:59:59"}),
    [](const auto &info) { return std::string(info.param.name); });

// The clock may or may not land on a whole second, so the forms without a forced fraction accept
// both lengths: 15 or 22 for form 2, 19 or 26 for form 1. Local time is switched on only around
// the form-1 reading.
TEST(LogTimestamp, ClockFormsHaveTheirLengths)
{
    EXPECT_EQ(logTimestamp(0).size(), 26u);
    const size_t basic = logTimestamp(2).size();
    EXPECT_TRUE(basic == 15 || basic == 22) << basic;
    setLogLocalTime(true);
    const size_t extended = logTimestamp(1).size();
    setLogLocalTime(false);
    EXPECT_TRUE(extended == 19 || extended == 26) << extended;
}

// Level 0 ends the process; each case runs in a child process.
using LogDeathTest = ::testing::Test;

// The regex anchors the whole stderr: a is written and then flushed before b is touched, and exit
// code 1 follows the last sink.
TEST(LogDeathTest, CriticalWritesAndFlushesEachSinkInTurnThenExits)
{
    EXPECT_EXIT(
        {
            TracingSink a("a");
            TracingSink b("b");
            logMessage("boom", 0, "", 0);
        },
        ::testing::ExitedWithCode(1), "^\\[a write boom\\]\\[a flush\\]\\[b write boom\\]\\[b flush\\]$");
}

// The critical exit still happens when no sink is registered.
TEST(LogDeathTest, CriticalExitsWithoutAnySink)
{
    EXPECT_EXIT(logMessage("boom", 0, "", 0), ::testing::ExitedWithCode(1), "");
}

// A threshold of -1 is below level 0, so nothing is written, yet the exit is still taken.
TEST(LogDeathTest, CriticalBelowThresholdWritesNothingAndStillExits)
{
    EXPECT_EXIT(
        {
            TracingSink a("a");
            setLogLevel(-1);
            logMessage("boom", 0, "", 0);
        },
        ::testing::ExitedWithCode(1), "^$");
}

// A negative level fails the level-range check inside the library. The assertion text, with its
// source location and an empty extra part after '; ', goes to each sink and is flushed before exit
// code 1.
TEST(LogDeathTest, NegativeLevelDispatchesAssertionAndExits)
{
    EXPECT_EXIT(
        {
            TracingSink a("a");
            logMessage("m", -1, "", 0);
        },
        ::testing::ExitedWithCode(1),
        "^\\[a write Assertion \"lvl >= 0 && lvl \\* sizeof\\(std::string\\) < sizeof\\(logLevelTable\\)\" failed at "
        ".*log\\.cpp:[0-9]+; \\]\\[a flush\\]$");
}

// A level above the threshold is never formatted, so its missing name is
// never looked up: the entry is dropped and the call returns.
TEST(LogThreshold, LevelAboveTableIsDroppedLikeAnyLevelAboveThreshold)
{
    RecordingSink sink;
    logMessage("m", 6, "", 0);
    EXPECT_TRUE(sink.entries.empty());
}

// The text is the stringized condition, the calling file and line, then the extra text after '; '.
// This regex is not anchored, so other output may surround it.
TEST(LogDeathTest, AssertMacroReportsExpressionAndExtra)
{
    EXPECT_EXIT(
        {
            TracingSink a("a");
            NESTLOG_ASSERT(1 + 1 == 3, "extra text");
        },
        ::testing::ExitedWithCode(1), "Assertion \"1 \\+ 1 == 3\" failed at .*test_log\\.cpp:[0-9]+; extra text");
}

} // namespace
