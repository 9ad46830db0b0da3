// Helpers shared by the PE and Mach-O disassembler tests.
#pragma once

#include "disassembledprogram.h"
#include "programroundtrip.h"
#include "tempdir.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace vntest {

// Builds the path from the directory in the VN_TEST_DATA_DIR macro, so fixtures are given relative
// to that directory.
inline Bytes ReadFixture(const std::string &relativePath)
{
    return readFile(std::string(VN_TEST_DATA_DIR) + "/" + relativePath);
}

// Reads four bytes as little-endian, starting from the highest one: bytes 01 02 03 04 give
// 0x04030201.
inline uint32_t GetU32(const Bytes &b, size_t offset)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | b.at(offset + i);
    return v;
}
inline uint16_t GetU16(const Bytes &b, size_t offset)
{
    return static_cast<uint16_t>(b.at(offset) | b.at(offset + 1) << 8);
}
inline void PutU32(Bytes &b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU16(Bytes &b, size_t offset, uint16_t v)
{
    b.at(offset) = static_cast<uint8_t>(v);
    b.at(offset + 1) = static_cast<uint8_t>(v >> 8);
}
// Writes the low 32 bits first, so the whole value lands little-endian across eight bytes.
inline void PutU64(Bytes &b, size_t offset, uint64_t v)
{
    PutU32(b, offset, static_cast<uint32_t>(v));
    PutU32(b, offset + 4, static_cast<uint32_t>(v >> 32));
}

struct InstructionCounts
{
    uint32_t origins = 0;
    uint32_t peRelocs = 0;
    uint32_t bytes = 0;
    uint32_t rel32 = 0;
    uint32_t abs32 = 0;
    uint32_t other = 0;
};

// Tallies the program's instructions by opcode. Each opcode without its own field goes into other,
// so the six fields add up to the instruction count.
inline InstructionCounts CountInstructions(const vnpatch::DisassembledProgram &program)
{
    InstructionCounts counts;
    const auto &list = program.Instructions();
    for (uint32_t i = 0; i < list.Count(); ++i) {
        switch (list[i]->Op()) {
        case vnpatch::INSN_ORIGIN: ++counts.origins; break;
        case vnpatch::INSN_PE_RELOCS: ++counts.peRelocs; break;
        case vnpatch::INSN_BYTE: ++counts.bytes; break;
        case vnpatch::INSN_REL32: ++counts.rel32; break;
        case vnpatch::INSN_ABS32: ++counts.abs32; break;
        default: ++counts.other; break;
        }
    }
    return counts;
}

} // namespace vntest
