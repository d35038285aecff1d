/*
 * Encodes the ISO 9660 side of the image: the primary volume descriptor, the set terminator, both
 * path tables, and each directory's extent of records carrying Rock Ridge system use. Encoders
 * read nodes and the layout through a WriteContext and either return bytes or fill one BLOCK
 * buffer. The writer then places the result at the blocks the layout chose. The sizing helpers
 * (record size, file identifier, alias checks and order, and whether a name moves to the
 * continuation area) also serve the layout before anything is written, so their results must match
 * what the encoders emit.
 */
#include "discimage/iso9660_structures.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "discimage/bytes.h"
#include "discimage/iso9660_fields.h"
#include "discimage/rock_ridge.h"

namespace discimage {
namespace {

using iso9660::record::FLAG_DIRECTORY;
using iso9660::record::FLAG_MULTI_EXTENT;
// nm_in_continuation moves a name out of line when its record would exceed this.
constexpr std::size_t MAX_RECORD = 254;  // 255 rounded down to an even length

// Rounds toward earlier times for negative values: -1 ns gives seconds -1, which is 1969-12-31
// 23:59:59.
std::tm utc(std::int64_t time_ns) {
    std::int64_t seconds = time_ns / 1000000000;
    if (time_ns % 1000000000 < 0) --seconds;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// ISO 9660 d-characters: uppercase letters, digits and underscore.
bool is_d_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Splits at the first dot. An alias without a dot has an empty extension.
void split_alias(std::string_view alias, std::string_view& name, std::string_view& ext) {
    auto dot = alias.find('.');
    name = alias.substr(0, dot);
    ext = dot == std::string_view::npos ? std::string_view{} : alias.substr(dot + 1);
}

// Pads the shorter text with spaces and compares bytes unsigned. "A" sorts before "A0" because a
// space sorts below '0', and "AB" equals "AB ".
int compare_padded(std::string_view a, std::string_view b) {
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : ' ';
        unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// Builds the record in a zeroed 256-byte buffer, so the padding byte and the trailing even byte
// stay zero. The computed size must not exceed 255, since LENGTH is a single byte.
void append_record(std::string& out, std::uint32_t lba, std::uint32_t length, std::int64_t time_ns, std::uint8_t flags,
                   std::string_view identifier, std::string_view system_use) {
    std::size_t size = dir_record_size(identifier.size(), system_use.size());
    namespace field = iso9660::record;
    std::uint8_t bytes[256] = {};
    bytes[field::LENGTH] = static_cast<std::uint8_t>(size);
    bytes[field::EXTENDED_ATTRIBUTE_LENGTH] = 0;
    put_both32(bytes + field::EXTENT, lba);
    put_both32(bytes + field::DATA_LENGTH, length);
    put_iso_date7(bytes + field::RECORDING_DATE, time_ns);
    bytes[field::FLAGS] = flags;
    put_both16(bytes + field::VOLUME_SEQUENCE_NUMBER, 1);
    bytes[field::IDENTIFIER_LENGTH] = static_cast<std::uint8_t>(identifier.size());
    std::memcpy(bytes + field::IDENTIFIER, identifier.data(), identifier.size());
    std::size_t su = iso9660::record::system_use_offset(identifier.size());
    if (!system_use.empty()) std::memcpy(bytes + su, system_use.data(), system_use.size());  // empty views may be null
    out.append(reinterpret_cast<const char*>(bytes), size);
}

// Appends a record to a directory extent, starting a new sector when it would cross one.
void place(std::string& extent, const std::string& record) {
    std::size_t used = extent.size() % BLOCK;
    if (used + record.size() > BLOCK) extent.append(BLOCK - used, '\0');
    extent += record;
}

// Link count is 2 plus the number of subdirectories for a directory, and 1 for a file.
RrAttributes attributes_of(const Node& node) { return {node.mode, node.is_dir ? 2 + node.subdirs : 1, node.mtime_ns}; }

// A name placed in the continuation area is replaced inline by a CE entry pointing at its block,
// offset and length.
std::string named_system_use(const Node& node) {
    if (node.ce_length > 0) return rr_named_continued(attributes_of(node), node.ce_lba, node.ce_offset, node.ce_length);
    return rr_named_inline(attributes_of(node), node.name);
}

void fill_descriptor_header(std::uint8_t* block, std::uint8_t type) {
    block[iso9660::vd::TYPE] = type;
    std::memcpy(block + iso9660::vd::STANDARD_IDENTIFIER, "CD001", 5);
    block[iso9660::vd::VERSION] = 1;
}

// Pads the field with spaces and cuts text that is longer than the field.
void put_text(std::uint8_t* field, std::size_t size, std::string_view text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace

void put_iso_date7(std::uint8_t* out, std::int64_t time_ns) {
    std::tm tm = utc(time_ns);
    // Years are clamped to 0 through 255, that is 1900 through 2155.
    out[0] = static_cast<std::uint8_t>(std::clamp(tm.tm_year, 0, 255));  // years since 1900
    out[1] = static_cast<std::uint8_t>(tm.tm_mon + 1);
    out[2] = static_cast<std::uint8_t>(tm.tm_mday);
    out[3] = static_cast<std::uint8_t>(tm.tm_hour);
    out[4] = static_cast<std::uint8_t>(tm.tm_min);
    out[5] = static_cast<std::uint8_t>(tm.tm_sec);
    out[6] = 0;  // UTC: offset 0 in 15-minute units
}

void put_iso_date17(std::uint8_t* out, std::int64_t time_ns) {
    std::tm tm = utc(time_ns);
    // Takes the positive remainder, consistent with utc's rounding: -1 ns gives 999999999 ns, so
    // 99 hundredths.
    long long centis = ((time_ns % 1000000000) + 1000000000) % 1000000000 / 10000000;
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02lld", std::clamp(tm.tm_year + 1900, 1, 9999),
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, centis);
    // Copies the 16 digits without snprintf's terminator. The 17th byte is the zone offset, here
    // 0.
    std::memcpy(out, text, 16);
    out[16] = 0;
}

// Example: the dot record has identifier length 1 and no system use, so 33 + 1 = 34 bytes.
// Identifier length 4 with 5 bytes of system use gives 33 + 4 + 1 pad + 5 = 43, rounded up to 44.
std::size_t dir_record_size(std::size_t identifier_length, std::size_t system_use_length) {
    std::size_t size = iso9660::record::system_use_offset(identifier_length) + system_use_length;
    return size + size % 2;  // LEN_DR is even; a trailing zero byte ends the system use area
}

// "README" becomes "README.;1" and "A.TXT" becomes "A.TXT;1"; the separator dot is always present.
std::string iso_file_identifier(std::string_view alias) {
    std::string id(alias);
    if (id.find('.') == std::string::npos) id += '.';
    return id + ";1";
}

bool valid_iso_alias(std::string_view alias, bool directory) {
    if (alias.empty()) return false;
    std::size_t dots = 0;
    for (char c : alias) {
        if (c == '.')
            ++dots;
        else if (!is_d_char(c))
            return false;
    }
    // Directories may have no dot and at most 31 characters. Files may have one dot and at most 30
    // characters excluding it, and the bare "." is refused.
    if (directory) return dots == 0 && alias.size() <= 31;
    return dots <= 1 && alias.size() - dots <= 30 && alias != ".";
}

// Orders by name, then by extension, each space-padded. "A.Z" sorts before "AB.A" because a space
// sorts below 'B'.
bool iso_alias_less(std::string_view a, std::string_view b) {
    std::string_view an, ae, bn, be;
    split_alias(a, an, ae);
    split_alias(b, bn, be);
    int by_name = compare_padded(an, bn);
    if (by_name != 0) return by_name < 0;
    return compare_padded(ae, be) < 0;
}

bool nm_in_continuation(const Node& node) {
    std::size_t id = node.is_dir ? node.iso_name.size() : iso_file_identifier(node.iso_name).size();
    // Sizes the inline system use with default attributes, so the decision depends only on the two
    // names.
    std::size_t inline_su = rr_named_inline(RrAttributes{}, node.name).size();
    return node.name.size() > NM_MAX_PAYLOAD || dir_record_size(id, inline_su) > MAX_RECORD;
}

std::string encode_iso_directory(const WriteContext& context, NodeId directory) {
    const auto& nodes = context.nodes;
    const Node& dir = nodes[directory];
    const Node& parent = nodes[dir.parent];
    std::string extent, record;
    record.clear();
    std::string dot_su = directory == ROOT_NODE ? rr_root_dot(attributes_of(dir), context.layout.ce_first_lba)
                                                : rr_dot(attributes_of(dir));
    // Identifier byte 0 names the directory itself and byte 1 its parent. The root's dot record
    // also carries the entries that point at the continuation area.
    append_record(record, dir.iso_lba, dir.iso_bytes, dir.mtime_ns, FLAG_DIRECTORY, std::string_view("\0", 1), dot_su);
    place(extent, record);
    record.clear();
    append_record(record, parent.iso_lba, parent.iso_bytes, parent.mtime_ns, FLAG_DIRECTORY, std::string_view("\1", 1),
                  rr_dot(attributes_of(parent)));
    place(extent, record);
    for (NodeId id : dir.iso_children) {
        const Node& child = nodes[id];
        std::string su = named_system_use(child);
        if (child.is_dir) {
            record.clear();
            append_record(record, child.iso_lba, child.iso_bytes, child.mtime_ns, FLAG_DIRECTORY, child.iso_name, su);
            place(extent, record);
            continue;
        }
        // Files of 4 GiB and more: consecutive records with the same identifier, one per section.
        std::string identifier = iso_file_identifier(child.iso_name);
        std::uint64_t remaining = child.size;
        // An empty file records block 0. Each following section starts after the whole blocks of
        // the one before, and MULTI_EXTENT marks every record except the last.
        std::uint32_t lba = child.size == 0 ? 0 : child.data_lba;
        do {
            std::uint64_t section = std::min<std::uint64_t>(remaining, ISO_MAX_SECTION);
            remaining -= section;
            record.clear();
            append_record(record, lba, static_cast<std::uint32_t>(section), child.mtime_ns,
                          remaining > 0 ? FLAG_MULTI_EXTENT : 0, identifier, su);
            place(extent, record);
            lba += static_cast<std::uint32_t>(section / BLOCK);
        } while (remaining > 0);
    }
    // Pads the extent to whole blocks, matching the iso_bytes the layout assigned.
    extent.append((BLOCK - extent.size() % BLOCK) % BLOCK, '\0');
    return extent;
}

std::string encode_path_table(const WriteContext& context, bool big_endian) {
    std::string table;
    for (NodeId id : context.layout.iso_dirs) {
        const Node& dir = context.nodes[id];
        // The root's identifier is a single zero byte. Parent numbers are path-table numbers
        // truncated to 16 bits.
        std::string identifier = id == ROOT_NODE ? std::string(1, '\0') : dir.iso_name;
        namespace field = iso9660::path_record;
        std::uint8_t head[field::IDENTIFIER] = {};
        head[field::IDENTIFIER_LENGTH] = static_cast<std::uint8_t>(identifier.size());
        std::uint16_t parent = static_cast<std::uint16_t>(context.nodes[dir.parent].path_number);
        if (big_endian) {
            put_be32(head + field::EXTENT, dir.iso_lba);
            put_be16(head + field::PARENT, parent);
        } else {
            put_le32(head + field::EXTENT, dir.iso_lba);
            put_le16(head + field::PARENT, parent);
        }
        table.append(reinterpret_cast<const char*>(head), sizeof head);
        table += identifier;
        // An odd identifier length gets one padding byte, keeping every record at an even length.
        if (identifier.size() % 2) table.push_back('\0');
    }
    return table;
}

void fill_primary_volume_descriptor(std::uint8_t* block, const WriteContext& context) {
    const Layout& layout = context.layout;
    const Node& root = context.nodes[ROOT_NODE];
    namespace field = iso9660::vd;
    std::memset(block, 0, BLOCK);
    fill_descriptor_header(block, field::TYPE_PRIMARY);
    put_text(block + field::SYSTEM_IDENTIFIER, 32, "");
    // The label as given (printable ASCII): strictly only d-characters are allowed here, but readers show
    // any printable text as is, and the exact label matters more to the user than the letter of the rule.
    put_text(block + field::VOLUME_IDENTIFIER, 32, context.options.iso_volume_id);
    // The volume space counts every block up to and including the last anchor.
    put_both32(block + field::VOLUME_SPACE_SIZE, layout.last_lba + 1);
    put_both16(block + field::VOLUME_SET_SIZE, 1);
    put_both16(block + field::VOLUME_SEQUENCE_NUMBER, 1);
    put_both16(block + field::LOGICAL_BLOCK_SIZE, BLOCK);
    put_both32(block + field::PATH_TABLE_SIZE, layout.path_table_bytes);
    put_le32(block + field::L_PATH_TABLE, layout.l_path_lba);
    put_be32(block + field::M_PATH_TABLE, layout.m_path_lba);
    std::string root_record;
    // The root record here carries no system use, so it is the 34-byte record the descriptor field
    // holds.
    append_record(root_record, root.iso_lba, root.iso_bytes, root.mtime_ns, FLAG_DIRECTORY, std::string_view("\0", 1),
                  {});
    std::memcpy(block + field::ROOT_RECORD, root_record.data(), root_record.size());
    put_text(block + field::VOLUME_SET_IDENTIFIER, 128, "");
    put_text(block + field::PUBLISHER_IDENTIFIER, 128, "");
    put_text(block + field::DATA_PREPARER_IDENTIFIER, 128, "");
    put_text(block + field::APPLICATION_IDENTIFIER, 128, context.options.application_id);
    put_text(block + field::COPYRIGHT_FILE, 37, "");
    put_text(block + field::ABSTRACT_FILE, 37, "");
    put_text(block + field::BIBLIOGRAPHIC_FILE, 37, "");
    put_iso_date17(block + field::CREATION_DATE, context.recording_time_ns);
    put_iso_date17(block + field::MODIFICATION_DATE, context.recording_time_ns);
    std::memset(block + field::EXPIRATION_DATE, '0', 16);  // not specified
    std::memset(block + field::EFFECTIVE_DATE, '0', 16);   // not specified
    block[field::FILE_STRUCTURE_VERSION] = 1;
}

void fill_set_terminator(std::uint8_t* block) {
    std::memset(block, 0, BLOCK);
    fill_descriptor_header(block, iso9660::vd::TYPE_TERMINATOR);
}

}  // namespace discimage
