/*
 * Formats log messages into prefixed lines and hands each line to every registered sink. A LogBase
 * registers itself in a single process-wide SinkList when constructed and removes itself when
 * destroyed. logMessage first drops filtered messages. At or below the level threshold, it builds
 * a prefix of timestamp, level name, channel and id, indents continuation lines under it and
 * dispatches the line. The threshold, timestamp form and local-versus-UTC choice are file-level
 * values set through the setters. A LOG_CRITICAL message flushes each sink and then ends the
 * process.
 */
#include "log.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include <cstdio>
#include <cstdlib>

namespace nestlog {

namespace {

// Messages with level <= this value are written. With 5, every name in logLevelTable passes.
int32_t logLevelThreshold = 5;
// 0 gives the fixed-width form with a space, 2 the compact form, and any other value the separated
// form with 'T'.
int32_t logTimeFormat = 0;
int32_t logUseLocalTime = 0;

// Constructed before any code of the program runs; freed at exit.
SinkList &sinkList()
{
    static SinkList list;
    return list;
}
// Forces the registry to exist during static initialisation, so that a sink
// constructed by another translation unit's static object finds it.
const bool logRegistryInit = (sinkList(), true);

// Applies only to the "DatabaseQuery" channel. It drops one exact message and any message
// containing the select prefix. It runs before the level check, so a matching LOG_CRITICAL message
// is dropped without ending the process.
bool isFilteredOut(const std::string &message, const std::string &channel)
{
    if (channel != "DatabaseQuery")
        return false;
    return message == "sqlite3_prepare failed no such column: string_id"
        || message.find("db_exec() select * from instance_properties where string_id = '") != std::string::npos;
}

} // namespace

void SinkList::broadcastValue(int32_t value) const
{
    for (LogBase *sink : m_nodes)
        sink->onBroadcastValue(value);
}

void SinkList::flushAll() const
{
    for (LogBase *sink : m_nodes)
        sink->flush();
}

void SinkList::broadcastPair(int32_t a, int32_t b) const
{
    for (LogBase *sink : m_nodes)
        sink->onBroadcastPair(a, b);
}

// Keeps the token returned by add so that the destructor can remove exactly this entry.
LogBase::LogBase()
    : registration(sinkList().add(this))
{
}

LogBase::~LogBase()
{
    sinkList().remove(registration);
}

void LogBase::onBroadcastValue(int32_t)
{
}

std::string logLevelName(int lvl)
{
    // Built once, thread-safely, on first use; destroyed at exit, last entry first.
    static const std::string logLevelTable[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    // The table holds 6 strings, so only lvl 0 to 5 pass. With lvl 6, 6 * sizeof(std::string)
    // equals the table size and the assertion fails.
    NESTLOG_ASSERT(lvl >= 0 && lvl * sizeof(std::string) < sizeof(logLevelTable), "");
    return logLevelTable[lvl];
}

std::string logFormatTimestamp(const boost::posix_time::ptime &time, int timeFormat)
{
    using boost::posix_time::time_duration;
    const auto date = time.date();
    const auto tod = time.time_of_day();
    // Converts ticks to microseconds. With nanosecond ticks, 123456789 becomes 123456. With
    // microsecond ticks the value is unchanged.
    const long micros = static_cast<long>(tod.fractional_seconds() * 1000000
                                          / time_duration::ticks_per_second());
    const int year = static_cast<int>(date.year());
    const int month = static_cast<int>(date.month());
    const int day = static_cast<int>(date.day());
    const int hh = static_cast<int>(tod.hours());
    const int mm = static_cast<int>(tod.minutes());
    const int ss = static_cast<int>(tod.seconds());

    char buf[64];
    if (timeFormat == 0) {
        // The default form always carries the fraction, so it has a fixed width.
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld",
                      year, month, day, hh, mm, ss, micros);
        return buf;
    }
    const char *form = timeFormat == 2 ? "%04d%02d%02dT%02d%02d%02d" : "%04d-%02d-%02dT%02d:%02d:%02d";
    std::snprintf(buf, sizeof buf, form, year, month, day, hh, mm, ss);
    std::string text = buf;
    // In these forms the fraction is added only when it is nonzero, so their width varies.
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06ld", micros);
        text += buf;
    }
    return text;
}

std::string logTimestamp(int timeFormat)
{
    using boost::posix_time::microsec_clock;
    return logFormatTimestamp(logUseLocalTime ? microsec_clock::local_time() : microsec_clock::universal_time(),
                              timeFormat);
}

void setLogLevel(int level)
{
    logLevelThreshold = level;
}

void setLogLocalTime(bool local)
{
    logUseLocalTime = local ? 1 : 0;
}

void setLogTimeFormat(int format)
{
    logTimeFormat = format;
}

void dispatchToSinks(const SinkList &list, const std::string &message, int level,
                     const std::string &channel, uint64_t id, const std::string &timestamp,
                     const std::string &line)
{
    // An empty line reaches no sink at all.
    if (line.empty())
        return;
    for (LogBase *sink : list.nodes()) {
        sink->write(message, level, channel, id, timestamp, line);
        // For critical messages each sink is flushed right after its write, so the output is out
        // before logMessage exits.
        if (level == LOG_CRITICAL)
            sink->flush();
    }
}

void logMessage(const std::string &message, int level, const std::string &channel, uint64_t id)
{
    if (isFilteredOut(message, channel))
        return;

    if (level <= logLevelThreshold) {
        // An id of 0 leaves the id column blank.
        const std::string idText = id == 0 ? std::string() : std::to_string(id);
        const std::string timestamp = logTimestamp(logTimeFormat);
        const std::string prefix =
            (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp % logLevelName(level) % channel % idText).str();
        std::string body = message;
        // Each newline in the body is followed by as many spaces as the prefix is long. With a
        // 40-character prefix, "a\nb" puts b under a.
        boost::algorithm::replace_all(body, "\n", "\n" + std::string(prefix.size(), ' '));
        dispatchToSinks(sinkList(), message, level, channel, id, timestamp, prefix + body);
    }

    // This check sits outside the threshold test, so a critical message ends the process even when
    // the threshold keeps it from being written.
    if (level == LOG_CRITICAL)
        std::exit(1);
}

void broadcastValueToSinks(int32_t value)
{
    sinkList().broadcastValue(value);
}

void broadcastPairToSinks(int32_t a, int32_t b)
{
    sinkList().broadcastPair(a, b);
}

std::string emptyLogString()
{
    return std::string();
}

void logNoop()
{
}

// The text is sent at LOG_CRITICAL with an empty channel and id 0, so logMessage exits.
void logAssertionFailure(const char *expr, const char *file, int line, const std::string &extra)
{
    logMessage(std::string("Assertion \"") + expr + "\" failed at " + file + ":" + std::to_string(line)
                   + "; " + extra,
               LOG_CRITICAL, std::string(), 0);
    std::exit(1); // not reached: level 0 ends the process
}

} // namespace nestlog
