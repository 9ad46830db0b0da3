#pragma once

#include "streams.h"
#include "tempdir.h"

#include <initializer_list>
#include <string>

namespace vntest {

// The bytes a sink holds.
Bytes sinkBytes(const vnpatch::ByteSink &sink);
// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);
// The value as an unsigned varint32.
Bytes varint(uint32_t value);
// A file under tests/data, by its path relative to it.
Bytes fixture(const std::string &relativePath);

} // namespace vntest
