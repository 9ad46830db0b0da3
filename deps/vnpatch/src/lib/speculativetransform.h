// The transform of the whole old file into its encoded program, worked out
// on a second thread while the patch body is still decoding. The body says
// which region of the old file each element is; a patch whose one element
// is the whole old file, the usual case, then takes the finished transform
// instead of doing the same work again.
//
// The transform depends only on the old bytes of the region, so the result
// is the same as if it were done in its turn. Its log messages are kept and
// logged by the thread that takes the result, at the point where the work
// would have run, so that the log reads as before as well.
#pragma once

#include "patchlog.h"
#include "patchstatus.h"
#include "streams.h"

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vnpatch {

class SpeculativeTransform
{
public:
    SpeculativeTransform() = default;
    // Waits for the work: it reads the old bytes.
    ~SpeculativeTransform();
    SpeculativeTransform(const SpeculativeTransform &) = delete;
    SpeculativeTransform &operator=(const SpeculativeTransform &) = delete;

    // Starts transforming the whole old file; the bytes must outlive this
    // object. Without a second thread, nothing is started.
    void Start(const uint8_t *oldStart, size_t oldLength);

    // For the region at `offset` of `length` bytes: waits for the work and,
    // if it was for this region and `transformed` is still empty, logs its
    // messages, moves its streams into `transformed` and returns true with
    // its status. Once only; false otherwise, and the caller does the work.
    bool Take(uint32_t offset, uint32_t length, PatchStatus *status, ByteSinkSet *transformed);

    // Whether a transform was started for this region and not yet taken.
    bool IsFor(uint32_t offset, uint32_t length) const { return m_started && offset == 0 && length == m_length; }
    // Waits for the work and drops its result, when no element wants it.
    void Release();

private:
    void Wait();

    std::thread m_worker;
    bool m_started = false;
    size_t m_length = 0;
    PatchStatus m_status = PATCH_FAILED;
    ByteSinkSet m_result;
    std::vector<LoggedMessage> m_messages;
};

} // namespace vnpatch
