// nestlog: a small process-wide logging library.
//
// Entries are formatted as "<timestamp>|<level>|<channel>|<id>|<message>" and
// handed to every registered sink. The library owns no sink; a program adds
// one by deriving from LogBase and constructing an instance. An entry at
// level 0 (CRITICAL) ends the process with exit status 1 after dispatching.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <list>
#include <string>

namespace nestlog {

using LogLevel = int;

enum : LogLevel {
    LOG_CRITICAL = 0,
    LOG_ERROR = 1,
    LOG_WARNING = 2,
    LOG_DEBUG = 3,
    LOG_INFO = 4,
    LOG_DEVELOP = 5,
};

class LogBase;

// The ordered list of registered sinks. It never owns a sink.
class SinkList
{
public:
    using Nodes = std::list<LogBase *>;

    Nodes::iterator add(LogBase *sink) { return m_nodes.insert(m_nodes.end(), sink); }
    void remove(Nodes::iterator node) { m_nodes.erase(node); }

    const Nodes &nodes() const { return m_nodes; }

    void broadcastValue(int32_t value) const;
    void flushAll() const;
    void broadcastPair(int32_t a, int32_t b) const;

private:
    Nodes m_nodes;
};

// Abstract sink: registered for exactly as long as it exists.
class LogBase
{
public:
    LogBase();
    virtual ~LogBase();

    LogBase(const LogBase &) = delete;
    LogBase &operator=(const LogBase &) = delete;

    virtual void flush() = 0;
    virtual void onBroadcastPair(int32_t a, int32_t b) = 0;
    virtual void write(const std::string &message, int level, const std::string &channel,
                       uint64_t id, const std::string &timestamp, const std::string &line) = 0;
    virtual void onBroadcastValue(int32_t value);

private:
    SinkList::Nodes::iterator registration;
};

// The entry call. Does not return for level 0 unless the channel filter drops
// the entry.
void logMessage(const std::string &message, int level, const std::string &channel, uint64_t id);

std::string logLevelName(int lvl);
std::string logTimestamp(int timeFormat);
// The text form of a given time; logTimestamp applies it to the clock.
std::string logFormatTimestamp(const boost::posix_time::ptime &time, int timeFormat);

void setLogLevel(int level);
void setLogLocalTime(bool local);
void setLogTimeFormat(int format);

void dispatchToSinks(const SinkList &list, const std::string &message, int level,
                     const std::string &channel, uint64_t id, const std::string &timestamp,
                     const std::string &line);

void broadcastValueToSinks(int32_t value);
void broadcastPairToSinks(int32_t a, int32_t b);

std::string emptyLogString();
void logNoop();

// Logs "Assertion "<expr>" failed at <file>:<line>; <extra>" at level 0,
// which ends the process.
[[noreturn]] void logAssertionFailure(const char *expr, const char *file, int line,
                                      const std::string &extra);

} // namespace nestlog

#define NESTLOG_ASSERT(expr, extra)                                                     \
    do {                                                                                \
        if (!(expr))                                                                    \
            ::nestlog::logAssertionFailure(#expr, __FILE__, __LINE__, (extra));         \
    } while (0)
