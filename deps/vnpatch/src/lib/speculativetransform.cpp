/*
 * Runs PatcherX86_32::TransformRegion over the whole old file on a worker thread, and the log
 * messages of that thread go into m_messages. Take joins the worker and hands over its result,
 * status and messages for a matching region. Release joins and discards them, and the destructor
 * joins, so the worker never outlives the object.
 */
#include "speculativetransform.h"

#include "transformationpatcher.h"

#include <system_error>
#include <utility>

namespace vnpatch {

SpeculativeTransform::~SpeculativeTransform()
{
    Wait();
}

void SpeculativeTransform::Start(const uint8_t *oldStart, size_t oldLength)
{
    // Each object runs at most one transform, and only for a length that fits in 32 bits.
    if (m_started || oldLength > UINT32_MAX)
        return;
    m_length = oldLength;
    try {
        m_worker = std::thread([this, oldStart, oldLength] {
            // Set on the worker thread only, so the LogStreams inside TransformRegion append to
            // m_messages instead of logging.
            CapturedMessages() = &m_messages;
            m_status = PatcherX86_32::TransformRegion(oldStart, oldLength, &m_result);
            CapturedMessages() = nullptr;
        });
        // Left false when creating the thread throws, so IsFor fails and the caller transforms the
        // region itself.
        m_started = true;
    } catch (const std::system_error &) {
        // The element is transformed in its turn.
    }
}

void SpeculativeTransform::Wait()
{
    if (m_worker.joinable())
        m_worker.join();
}

void SpeculativeTransform::Release()
{
    Wait();
    m_started = false;
    m_messages.clear();
    m_messages.shrink_to_fit();
    for (uint32_t k = 0; k < kMaxStreams; ++k)
        m_result.Stream(k).Release();
}

bool SpeculativeTransform::Take(uint32_t offset, uint32_t length, PatchStatus *status, ByteSinkSet *transformed)
{
    if (!IsFor(offset, length))
        return false;
    for (uint32_t k = 0; k < kMaxStreams; ++k) {
        // A target that already holds data or has failed is not overwritten, and the worker's
        // result stays for Release.
        if (transformed->Stream(k).Size() != 0 || transformed->Stream(k).Failed())
            return false;
    }
    Wait();
    m_started = false;
    for (const LoggedMessage &message : m_messages)
        LogMessage(message);
    m_messages.clear();
    transformed->SetCount(m_result.Count());
    for (uint32_t k = 0; k < kMaxStreams; ++k)
        transformed->Stream(k) = std::move(m_result.Stream(k));
    *status = m_status;
    return true;
}

} // namespace vnpatch
