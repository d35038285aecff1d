/*
 * Computes and checks the 16-byte descriptor tags of UDF: a table-driven CRC over the bytes that
 * follow the tag, and a one-byte checksum over the tag itself. finish_tag must run once a
 * descriptor's body is final, because the CRC and then the checksum are taken from it. check_tag
 * runs the same sums on a descriptor that was read and reports the first rule it breaks.
 */
#include "discimage/udf_tags.h"

#include <array>

#include "discimage/bytes.h"
#include "discimage/udf_fields.h"

namespace discimage {
namespace {

using namespace udf;

// Each entry is the CRC of one byte pushed through eight MSB-first steps. For i = 1 the set bit
// reaches bit 15 after seven shifts, and the eighth shift gives 0x1021, so entry 1 is the
// polynomial itself.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}
constexpr auto CRC_TABLE = make_crc_table();

}  // namespace

std::uint16_t crc_itu_t(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

std::uint8_t tag_checksum(const std::uint8_t* descriptor) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < tag::SIZE; ++i)
        if (i != tag::CHECKSUM) sum += descriptor[i];
    // The cast keeps the sum modulo 256: a sum of 300 gives 44.
    return static_cast<std::uint8_t>(sum);
}

void finish_tag(std::uint8_t* descriptor, std::uint16_t identifier, std::uint32_t location, std::uint16_t crc_length,
                std::uint16_t serial) {
    put_le16(descriptor + tag::IDENTIFIER, identifier);
    put_le16(descriptor + tag::VERSION, 3);
    // The checksum byte is skipped by tag_checksum, but the reserved byte after it is counted, so
    // that byte is cleared before the sum.
    descriptor[tag::CHECKSUM] = 0;
    descriptor[tag::CHECKSUM + 1] = 0;  // reserved
    put_le16(descriptor + tag::SERIAL, serial);
    // The CRC and its length are written before the checksum is taken, because the checksum covers
    // both fields and the location.
    put_le16(descriptor + tag::CRC, crc_itu_t(descriptor + tag::SIZE, crc_length));
    put_le16(descriptor + tag::CRC_LENGTH, crc_length);
    put_le32(descriptor + tag::LOCATION, location);
    descriptor[tag::CHECKSUM] = tag_checksum(descriptor);
}

std::optional<std::string> check_tag(const std::uint8_t* descriptor, std::size_t available, std::uint16_t identifier,
                                     std::uint32_t expected_location) {
    if (available < tag::SIZE) return std::string("descriptor truncated");
    std::uint16_t found = get_le16(descriptor + tag::IDENTIFIER);
    if (found != identifier)
        return "tag identifier " + std::to_string(found) + " where " + std::to_string(identifier) + " was expected";
    if (descriptor[tag::CHECKSUM] != tag_checksum(descriptor)) return std::string("tag checksum mismatch");
    auto version = get_le16(descriptor + tag::VERSION);
    // Version 2 is accepted as well as the 3 that finish_tag writes.
    if (version != 2 && version != 3) return "unsupported descriptor version " + std::to_string(version);
    std::uint32_t location = get_le32(descriptor + tag::LOCATION);
    if (location != expected_location)
        return "tag location " + std::to_string(location) + " read at " + std::to_string(expected_location);
    std::size_t crc_length = get_le16(descriptor + tag::CRC_LENGTH);
    // available is at least tag::SIZE here, so the subtraction cannot wrap. A CRC length past the
    // readable bytes is refused before the CRC reads them.
    if (crc_length > available - tag::SIZE) return std::string("descriptor CRC length beyond its block");
    if (crc_itu_t(descriptor + tag::SIZE, crc_length) != get_le16(descriptor + tag::CRC))
        return std::string("descriptor CRC mismatch");
    return std::nullopt;
}

}  // namespace discimage
