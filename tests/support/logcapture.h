/*
 * Collects log messages in memory by implementing the logger's write hook, keeping each message
 * and its level in parallel vectors; the flush and broadcast hooks do nothing. Every access takes
 * one mutex, so a write from another thread cannot race a test's read, and clear resets both
 * vectors together.
 */
#pragma once

#include "log.h"

#include <mutex>
#include <string>
#include <vector>

namespace vntest {

// Records the messages the patcher logs while it exists.
class LogCapture : public nestlog::LogBase
{
public:
    void flush() override {}
    void onBroadcastPair(int32_t, int32_t) override {}
    void write(const std::string &message, int level, const std::string &, uint64_t, const std::string &,
               const std::string &) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
        m_levels.push_back(level);
    }

    std::vector<std::string> messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::string last() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns an empty string when nothing was logged, instead of calling back() on an empty
        // vector.
        return m_messages.empty() ? std::string() : m_messages.back();
    }
    bool contains(const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Matches substrings, so a test can check for part of a message.
        for (const auto &m : m_messages)
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
        m_levels.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::vector<int> m_levels;
};

} // namespace vntest
