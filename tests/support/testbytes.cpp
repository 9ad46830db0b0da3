/*
 * Builds byte sequences for stream tests: a copy of a sink's contents, parts joined in order, a
 * varint written through ByteSink's own writer, and data files under VN_TEST_DATA_DIR.
 */
#include "testbytes.h"

namespace vntest {

Bytes sinkBytes(const vnpatch::ByteSink &sink)
{
    return Bytes(sink.Data(), sink.Data() + sink.Size());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes varint(uint32_t value)
{
    vnpatch::ByteSink sink;
    // Uses the sink's own encoder, so the result has the same varint bytes the streams write.
    sink.WriteVarUInt32(value);
    return sinkBytes(sink);
}

Bytes fixture(const std::string &relativePath)
{
    return readFile(std::string(VN_TEST_DATA_DIR) + "/" + relativePath);
}

} // namespace vntest
