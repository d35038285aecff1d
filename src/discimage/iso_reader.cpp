/*
 * Reads an ISO 9660 volume from a SectorReader and exposes three name spaces over it: plain ISO
 * 9660, Rock Ridge and Joliet. The constructor locates the primary and Joliet volume descriptors
 * and probes the primary root for Rock Ridge. `resolve`, `list_files` and the file calls all reach
 * directories through `directory`, which parses one extent into a name-to-Node map. That map is
 * cached per name space and block, so later lookups reuse it. SUSP and RRIP entries are decoded by
 * `parse_system_use`, which follows CE continuation areas under loop and size limits.
 */
#include "discimage/iso_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "discimage/bytes.h"
#include "discimage/cs0.h"
#include "discimage/image_paths.h"
#include "discimage/iso9660_fields.h"
#include "discimage/reader_limits.h"
#include "utf8/utf8.h"

namespace discimage {
namespace {

namespace dir_record = iso9660::record;
namespace vd_field = iso9660::vd;

// The fixed part and a one-byte identifier: the shortest record there is.
constexpr std::size_t RECORD_MIN = dir_record::IDENTIFIER + 1;

// What the System Use entries of one directory record say (SUSP 1.12, RRIP 1.09/1.12).
struct SystemUse {
    std::string name;
    bool has_name = false;
    // Set by an RE entry; `directory` skips such records so a relocated directory appears only at
    // its CL placeholder.
    bool relocated = false;                   // RE: the real place of a deep directory; hidden here
    // Block of the relocated directory's extent, which `directory` reads in place of the
    // placeholder's own extent.
    std::optional<std::uint32_t> child_link;  // CL: placeholder for a relocated directory
    // Set only when the SP check bytes match; together with `rock_ridge_er` it decides whether the
    // image has Rock Ridge.
    bool sp = false;
    // Bytes to skip at the start of each later System Use area, copied from SP into `susp_skip_`.
    std::uint8_t skip = 0;
    bool rock_ridge_er = false;
};

// Scans one System Use area entry by entry, then any continuation area it named, until an area
// names none. Only the last CE in an area is followed, because `next` is overwritten. NM parts are
// concatenated across areas until one lacks the CONTINUE flag. For example, "abc" with CONTINUE
// followed by "def" without it gives "abcdef", and later NM entries are ignored.
SystemUse parse_system_use(const SectorReader& source, const std::uint8_t* area, std::size_t size) {
    SystemUse info;
    std::vector<std::uint8_t> continuation;
    // Each (block, offset) pair of a followed CE is recorded here, so a chain that revisits an
    // area throws instead of looping forever.
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    bool name_done = false;
    for (;;) {
        std::optional<std::pair<std::uint64_t, std::uint32_t>> next;  // byte offset, length
        for (std::size_t pos = 0; pos + susp::entry::DATA <= size;) {
            const std::uint8_t* e = area + pos;
            std::size_t length = e[susp::entry::LENGTH];
            // An entry length below the header size or past the area's end stops this area, but a
            // CE already seen is still followed.
            if (length < susp::entry::DATA || length > size - pos) break;  // padding or damage ends this area
            pos += length;
            auto sig = [&](const char* s) {
                return e[susp::entry::SIGNATURE] == s[0] && e[susp::entry::SIGNATURE + 1] == s[1];
            };
            if (sig("ST")) {
                // ST ends this area only; a CE found earlier in it still schedules the next area.
                break;
            } else if (sig("CE") && length >= susp::ce::SIZE) {
                std::uint32_t block = get_le32(e + susp::ce::BLOCK), offset = get_le32(e + susp::ce::OFFSET),
                              bytes = get_le32(e + susp::ce::AREA_LENGTH);
                if (!seen.insert({block, offset}).second || seen.size() > detail::MAX_CONTINUATION_AREAS)
                    throw ImageReadError("Rock Ridge: loop in the continuation areas at block " +
                                         std::to_string(block));
                if (bytes > detail::MAX_CONTINUATION_BYTES)
                    throw ImageReadError("Rock Ridge: continuation area of " + std::to_string(bytes) + " bytes");
                // The continuation's byte offset is computed in 64 bits, so a 32-bit block times
                // SECTOR_SIZE cannot overflow.
                next.emplace(std::uint64_t{block} * SECTOR_SIZE + offset, bytes);
            } else if (sig("NM") && length >= rrip::nm::NAME) {
                std::uint8_t flags = e[rrip::nm::FLAGS];
                // "." and ".." names, or a name already complete.
                if ((flags & (rrip::nm::FLAG_CURRENT | rrip::nm::FLAG_PARENT)) || name_done) continue;
                info.name.append(reinterpret_cast<const char*>(e + rrip::nm::NAME), length - rrip::nm::NAME);
                info.has_name = true;
                // The limit is checked after each append, so a long NM chain is rejected as soon
                // as it grows too large.
                if (info.name.size() > detail::MAX_NAME_BYTES) throw ImageReadError("Rock Ridge: name too long");
                if (!(flags & rrip::nm::FLAG_CONTINUE)) name_done = true;
            } else if (sig("RE")) {
                info.relocated = true;
            } else if (sig("CL") && length >= rrip::cl::SIZE) {
                info.child_link = get_le32(e + rrip::cl::LOCATION);
            } else if (sig("SP") && length >= susp::sp::SIZE && e[susp::sp::CHECK] == 0xBE &&
                       e[susp::sp::CHECK + 1] == 0xEF) {
                info.sp = true;
                info.skip = e[susp::sp::SKIP];
            } else if (sig("ER") && length >= susp::er::IDENTIFIER) {
                std::size_t id_length = e[susp::er::IDENTIFIER_LENGTH];
                if (susp::er::IDENTIFIER + id_length <= length) {
                    std::string_view id(reinterpret_cast<const char*>(e + susp::er::IDENTIFIER), id_length);
                    // A Rock Ridge ER is recognised by one of these three extension identifiers.
                    if (id == "RRIP_1991A" || id == "IEEE_P1282" || id == "IEEE_1282") info.rock_ridge_er = true;
                }
            }
        }
        if (!next) break;
        // The buffer is resized and reused for each continuation; `area` then points into it for
        // the next pass.
        continuation.resize(next->second);
        source.read(next->first, continuation.data(), continuation.size());
        area = continuation.data();
        size = continuation.size();
    }
    return info;
}

// A directory record's first block and data length; an extended attribute record comes first and is skipped.
std::pair<std::uint32_t, std::uint32_t> extent_of(const std::uint8_t* record) {
    // The extended attribute length counts blocks that come before the data. For example, extent
    // 100 with length 2 gives data starting at block 102.
    return {get_le32(record + dir_record::EXTENT) + record[dir_record::EXTENDED_ATTRIBUTE_LENGTH],
            get_le32(record + dir_record::DATA_LENGTH)};
}

// UCS-2 (read as UTF-16) big-endian to UTF-8: the same decoding as UDF's 16-bit CS0.
std::string utf8_from_ucs2be(const std::uint8_t* data, std::size_t size) {
    // Prepending compression ID 16 makes the CS0 decoder treat the bytes as 16-bit big-endian
    // units.
    std::string cs0(1, static_cast<char>(16));
    cs0.append(reinterpret_cast<const char*>(data), size);
    return utf8_from_cs0(reinterpret_cast<const std::uint8_t*>(cs0.data()), cs0.size());
}

// "NAME.EXT;1" -> "NAME.EXT", "README.;1" -> "README".
std::string strip_version(std::string name) {
    // Only a ';' followed by nothing but digits is a version. "A;B" keeps its ';', while "FOO;"
    // loses it because the empty suffix passes `all_of`.
    auto semicolon = name.rfind(';');
    if (semicolon != std::string::npos && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(semicolon) + 1,
                                                      name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        name.erase(semicolon);
    // A trailing dot left by an alias without extension is dropped, but a name that is just "." is
    // kept.
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    return name;
}

// The root's path is the empty string, so messages show it as "/".
std::string shown(const std::string& path) { return path.empty() ? "/" : path; }

}  // namespace

IsoReader::IsoReader(std::shared_ptr<const SectorReader> source) : source_(std::move(source)) {
    const SectorReader& src = *source_;
    // Volume descriptors begin at sector 16 of the last session; the scan covers at most 64
    // sectors and stops at the image end.
    std::uint64_t start = std::uint64_t{src.last_session_start()} + 16;
    try {
        for (std::uint64_t lba = start; lba < start + 64 && lba < src.sector_count(); ++lba) {
            auto vd = src.read_sectors(lba, 1);
            std::uint8_t type = vd[vd_field::TYPE];
            // A sector without the "CD001" identifier or a set terminator ends the descriptor
            // sequence.
            if (std::memcmp(vd.data() + vd_field::STANDARD_IDENTIFIER, "CD001", 5) != 0 ||
                type == vd_field::TYPE_TERMINATOR)
                break;
            // Only the first primary and the first Joliet descriptor count; later ones of the same
            // kind are skipped.
            bool primary = type == vd_field::TYPE_PRIMARY && !primary_.present;
            const std::uint8_t* escape = vd.data() + vd_field::ESCAPE_SEQUENCES;
            // Joliet is recognised by escape sequences "%/" followed by '@', 'C' or 'E'.
            bool joliet = type == vd_field::TYPE_SUPPLEMENTARY && !joliet_.present && escape[0] == '%' &&
                          escape[1] == '/' && (escape[2] == '@' || escape[2] == 'C' || escape[2] == 'E');
            if (!primary && !joliet) continue;
            // A descriptor whose logical block size differs from SECTOR_SIZE is ignored, since
            // every offset here is a block number times SECTOR_SIZE.
            if (get_le16(vd.data() + vd_field::LOGICAL_BLOCK_SIZE) != SECTOR_SIZE) continue;
            Tree& tree = primary ? primary_ : joliet_;
            tree.present = true;
            auto [root_lba, root_length] = extent_of(vd.data() + vd_field::ROOT_RECORD);
            tree.root = Section{root_lba, root_length};
        }
    } catch (const ImageReadError&) {
        // A damaged descriptor area leaves whatever was found before it.
    }
    if (!primary_.present) return;
    try {
        // Rock Ridge: SP first in the root's "." record, confirmed by an ER naming RRIP.
        std::uint8_t record[255];
        std::size_t length = 0;
        // The root's "." record length is unknown until its first byte is read, so one byte is
        // read first. The one-byte length field means 255 bytes always hold the whole record.
        src.read(std::uint64_t{primary_.root.lba} * SECTOR_SIZE, record, 1);
        length = record[dir_record::LENGTH];
        if (length < RECORD_MIN) return;
        src.read(std::uint64_t{primary_.root.lba} * SECTOR_SIZE, record, length);
        std::size_t su = dir_record::system_use_offset(record[dir_record::IDENTIFIER_LENGTH]);
        // SUSP requires SP to be the first entry of the root's "." record; without it Rock Ridge
        // stays off.
        if (su + susp::sp::SIZE > length || record[su] != 'S' || record[su + 1] != 'P') return;
        SystemUse info = parse_system_use(src, record + su, length - su);
        rock_ridge_ = info.sp && info.rock_ridge_er;
        susp_skip_ = info.skip;
    } catch (const ImageReadError&) {
        // A read error anywhere in the probe leaves Rock Ridge disabled, while the plain ISO 9660
        // tree stays usable.
        rock_ridge_ = false;
    }
}

// ROCK_RIDGE and ISO9660 share the primary tree; they differ only in how `directory` names the
// entries.
const IsoReader::Tree& IsoReader::tree(NameSpace name_space) const {
    switch (name_space) {
        case NameSpace::ROCK_RIDGE:
            if (!has_rock_ridge()) throw ImageReadError("the image has no Rock Ridge tree");
            return primary_;
        case NameSpace::JOLIET:
            if (!joliet_.present) throw ImageReadError("the image has no Joliet tree");
            return joliet_;
        case NameSpace::ISO9660:
            if (!primary_.present) throw ImageReadError("the image has no ISO 9660 volume");
            return primary_;
        default:
            throw ImageReadError("not an ISO 9660 name space");
    }
}

const IsoReader::Directory& IsoReader::directory(NameSpace name_space, const Section& extent,
                                                 const std::string& path) const {
    // The key includes the name space because one extent yields different names under Rock Ridge
    // and plain ISO 9660. Entries are only ever inserted, so returned references stay valid.
    auto key = std::make_pair(static_cast<int>(name_space), extent.lba);
    auto cached = directories_.find(key);
    if (cached != directories_.end()) return *cached->second;
    const SectorReader& src = *source_;
    const std::string where = "directory " + shown(path);
    // Size and range are checked before allocating, so a damaged length cannot force a huge buffer
    // or a read past the image end.
    if (extent.length > detail::MAX_DIRECTORY_BYTES) throw ImageReadError("ISO 9660: " + where + " is too large");
    std::uint64_t offset = std::uint64_t{extent.lba} * SECTOR_SIZE;
    if (!src.contains(offset, extent.length))
        throw ImageReadError("ISO 9660: " + where + " lies past the end of the image");
    std::vector<std::uint8_t> bytes(extent.length);
    src.read(offset, bytes.data(), bytes.size());

    const bool rock_ridge = name_space == NameSpace::ROCK_RIDGE;
    const bool joliet = name_space == NameSpace::JOLIET;
    auto dir = std::make_shared<Directory>();
    struct Pending {
        std::string raw_id;
        std::string name;
        Node node;
    };
    std::optional<Pending> pending;  // a multi-extent file still collecting sections
    auto finish = [&](Pending done) {
        detail::check_component(done.name, "ISO 9660 " + where);
        if (!dir->emplace(done.name, std::move(done.node)).second)
            throw ImageReadError("ISO 9660: name '" + done.name + "' appears twice in " + where);
        // The counter is shared by all cached directories, which caps the total entries parsed
        // across the whole tree.
        if (++cached_entries_ > detail::MAX_TREE_ENTRIES) throw ImageReadError("ISO 9660: too many directory entries");
    };

    for (std::size_t pos = 0; pos < bytes.size();) {
        // Records never cross a sector, so each record is bounded by the end of its own sector.
        // For example, pos 3000 with 2048-byte sectors gives sector_end 4096, or the extent's end
        // if that comes sooner.
        std::size_t sector_end = std::min(bytes.size(), (pos / SECTOR_SIZE + 1) * SECTOR_SIZE);
        std::size_t length = bytes[pos + dir_record::LENGTH];
        if (length == 0) {  // rest of the sector unused
            pos = sector_end;
            continue;
        }
        const std::uint8_t* record = bytes.data() + pos;
        // A record must hold the fixed part, stay within its sector and fit its identifier; any
        // other layout throws rather than being skipped.
        if (length < RECORD_MIN || length > sector_end - pos ||
            dir_record::IDENTIFIER + std::size_t{record[dir_record::IDENTIFIER_LENGTH]} > length)
            throw ImageReadError("ISO 9660: malformed directory record at byte " + std::to_string(pos) + " of " +
                                 where);
        std::size_t id_length = record[dir_record::IDENTIFIER_LENGTH];
        pos += length;
        const std::uint8_t* identifier = record + dir_record::IDENTIFIER;
        // Identifier bytes 0 and 1 are the "." and ".." records, which add no entries.
        if (id_length == 1 && (identifier[0] == 0 || identifier[0] == 1)) continue;  // "." and ".."
        std::uint8_t flags = record[dir_record::FLAGS];
        if (flags & dir_record::FLAG_ASSOCIATED) continue;
        std::string raw_id(reinterpret_cast<const char*>(identifier), id_length);
        auto [lba, data_length] = extent_of(record);
        Section section{lba, data_length};
        bool is_directory = (flags & dir_record::FLAG_DIRECTORY) != 0;

        std::string name;
        bool named = false;
        if (rock_ridge) {
            // System Use starts after the padded identifier, plus the skip announced by SP.
            std::size_t su = dir_record::system_use_offset(id_length) + susp_skip_;
            if (su < length) {
                SystemUse info = parse_system_use(src, record + su, length - su);
                // A relocated directory is reached only through its CL placeholder, so its own
                // record is hidden here.
                if (info.relocated) continue;
                if (info.child_link) {
                    // The placeholder stands for a directory moved elsewhere; its "." record has its size.
                    std::uint8_t dot[RECORD_MIN];
                    // Only the first RECORD_MIN bytes of the target's "." record are read; they
                    // include its data length.
                    src.read(std::uint64_t{*info.child_link} * SECTOR_SIZE, dot, sizeof dot);
                    is_directory = true;
                    section = Section{*info.child_link, get_le32(dot + dir_record::DATA_LENGTH)};
                }
                if (info.has_name) {
                    name = utf8::replace_invalid(info.name);
                    named = true;
                }
            }
        }
        if (!named) {
            name = joliet ? utf8_from_ucs2be(identifier, id_length) : utf8::replace_invalid(raw_id);
            // Version suffixes are stripped from file names and from all Joliet names; plain ISO
            // directory names have none.
            if (!is_directory || joliet) name = strip_version(std::move(name));
        }

        // Consecutive file records with the same raw identifier form one multi-extent file. For
        // example, three "FILE.BIN;1" records flagged multi, multi, none give one Node with three
        // sections.
        if (pending && pending->raw_id == raw_id && !is_directory) {
            if (pending->node.sections.size() >= detail::MAX_FILE_SECTIONS)
                throw ImageReadError("ISO 9660: too many sections in " + name);
            pending->node.sections.push_back(section);
        } else {
            if (pending) finish(std::move(*pending));  // a chain cut short ends where its records end
            pending = Pending{raw_id, name, Node{is_directory, {section}}};
        }
        // A directory or a record without MULTI_EXTENT closes the pending entry at once.
        if (is_directory || !(flags & dir_record::FLAG_MULTI_EXTENT)) {
            finish(std::move(*pending));
            pending.reset();
        }
    }
    // A chain still open at the end of the extent is kept with the sections it has collected.
    if (pending) finish(std::move(*pending));
    return *directories_.emplace(key, std::move(dir)).first->second;
}

IsoReader::Node IsoReader::resolve(NameSpace name_space, std::string_view path) const {
    const Tree& t = tree(name_space);
    auto parts = detail::split_image_path(path);
    // The walk starts at the root, so an empty path resolves to the root directory node.
    Node current{true, {t.root}};
    std::string so_far;
    for (const auto& part : parts) {
        if (!current.directory) throw ImageReadError("ISO 9660: " + so_far + " is not a directory");
        // A directory Node has exactly one section, so its front is the whole extent.
        const Directory& dir = directory(name_space, current.sections.front(), so_far);
        auto it = dir.find(part);
        so_far = detail::child_path(so_far, part);
        if (it == dir.end()) throw ImageReadError("ISO 9660: no such file: " + so_far);
        current = it->second;
    }
    return current;
}

FileSizes IsoReader::list_files(NameSpace name_space) const {
    const Tree& t = tree(name_space);
    FileSizes files;
    struct Pending {
        Section extent;
        std::string path;
        std::size_t depth;
    };
    // An explicit stack gives a depth-first walk without recursion; depth is checked against
    // MAX_DEPTH.
    std::vector<Pending> stack{{t.root, "", 0}};
    std::set<std::uint32_t> seen{t.root.lba};
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        const Directory& dir = directory(name_space, current.extent, current.path);
        for (const auto& [name, node] : dir) {
            std::string path = detail::child_path(current.path, name);
            if (node.directory) {
                // A directory block seen twice, for example through a CL pointing back up the
                // tree, is reported as a loop instead of being listed again.
                if (!seen.insert(node.sections.front().lba).second)
                    throw ImageReadError("ISO 9660: directory loop: " + path + " refers to a directory already listed");
                if (current.depth + 1 > detail::MAX_DEPTH)
                    throw ImageReadError("ISO 9660: directory tree too deep at " + path);
                stack.push_back({node.sections.front(), path, current.depth + 1});
            } else {
                std::uint64_t size = 0;
                // A multi-extent file's size is the sum of its section lengths.
                for (const auto& section : node.sections) size += section.length;
                files.emplace(std::move(path), size);
            }
        }
    }
    return files;
}

std::uint64_t IsoReader::file_size(NameSpace name_space, std::string_view path) const {
    Node node = resolve(name_space, path);
    if (node.directory) throw ImageReadError("ISO 9660: " + std::string(path) + " is a directory");
    std::uint64_t size = 0;
    for (const auto& section : node.sections) size += section.length;
    return size;
}

DataExtents IsoReader::file_extents(NameSpace name_space, std::string_view path) const {
    Node node = resolve(name_space, path);
    if (node.directory) throw ImageReadError("ISO 9660: " + std::string(path) + " is a directory");
    DataExtents extents;
    for (const auto& section : node.sections)
        append_extent(extents, {std::uint64_t{section.lba} * SECTOR_SIZE, section.length});
    return extents;
}

std::uint64_t IsoReader::stream_file(NameSpace name_space, std::string_view path, const ChunkSink& sink) const {
    Node node = resolve(name_space, path);
    if (node.directory) throw ImageReadError("ISO 9660: " + std::string(path) + " is a directory");
    std::uint64_t total = 0;
    for (const auto& section : node.sections) total += section.length;
    // The buffer holds at most one chunk and is never larger than the file. A zero-length file
    // gets an empty buffer and no reads.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(total, STREAM_CHUNK_BYTES)));
    std::uint64_t streamed = 0;
    for (const auto& section : node.sections) {
        std::uint64_t offset = std::uint64_t{section.lba} * SECTOR_SIZE;
        // Each section is range-checked before its first read, so an extent past the image end
        // throws before any of its bytes reach the sink.
        if (!source_->contains(offset, section.length))
            throw ImageReadError("ISO 9660: extent of " + std::string(path) + " runs past the end of the image");
        for (std::uint64_t left = section.length; left > 0;) {
            std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            source_->read(offset, buffer.data(), part);
            sink(buffer.data(), part);
            offset += part;
            left -= part;
            streamed += part;
        }
    }
    return streamed;
}

}  // namespace discimage
