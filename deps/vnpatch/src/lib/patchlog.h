// Diagnostics of the patcher: one LogStream per log statement, handed to the
// logging library when the statement ends.
#pragma once

#include "log.h"

#include <cstdint>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace vnpatch {

struct LoggedMessage {
    int level;
    std::string text;
};

// Set on a thread whose messages are kept for another thread to log.
inline std::vector<LoggedMessage> *&CapturedMessages()
{
    static thread_local std::vector<LoggedMessage> *messages = nullptr;
    return messages;
}

inline void LogMessage(const LoggedMessage &message)
{
    nestlog::logMessage(message.text, message.level, std::string(), 0);
}

class LogStream
{
public:
    explicit LogStream(int level) : m_level(level) {}
    ~LogStream()
    {
        if (std::vector<LoggedMessage> *captured = CapturedMessages()) {
            try {
                captured->push_back({m_level, m_text.str()});
            } catch (const std::bad_alloc &) {
                // A message that cannot be kept is lost, not thrown.
            }
            return;
        }
        nestlog::logMessage(m_text.str(), m_level, m_channel, m_id);
    }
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
