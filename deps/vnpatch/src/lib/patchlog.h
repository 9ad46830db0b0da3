// Diagnostics of the patcher: one LogStream per log statement, handed to the
// logging library when the statement ends.
#pragma once

#include "log.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace vnpatch {

class LogStream
{
public:
    explicit LogStream(int level) : m_level(level) {}
    ~LogStream() { nestlog::logMessage(m_text.str(), m_level, m_channel, m_id); }
    LogStream(const LogStream &) = delete;
    LogStream &operator=(const LogStream &) = delete;

    template <typename T>
    LogStream &operator<<(const T &value)
    {
        m_text << value;
        return *this;
    }

private:
    std::string m_channel;
    uint64_t m_id = 0;
    std::ostringstream m_text;
    int m_level;
};

} // namespace vnpatch

#define VN_LOG(level) ::vnpatch::LogStream(level)
#define VN_LOG_ERROR VN_LOG(::nestlog::LOG_ERROR)
#define VN_LOG_WARNING VN_LOG(::nestlog::LOG_WARNING)
#define VN_LOG_DEBUG VN_LOG(::nestlog::LOG_DEBUG)
// A failed check is logged at level 0, which ends the process with status 1.
#define VN_ASSERT(expr) NESTLOG_ASSERT(expr, "")
