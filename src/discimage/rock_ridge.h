// System Use Sharing Protocol 1.12 and Rock Ridge 1.09 entries for ISO 9660 directory records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace discimage {

struct RrAttributes {
    std::uint32_t mode = 0;
    std::uint32_t links = 1;
    std::int64_t mtime_ns = 0;
};

/// One NM entry carries at most this many name bytes; longer names chain entries with CONTINUE.
inline constexpr std::size_t NM_MAX_PAYLOAD = 250;
inline constexpr std::size_t ER_ENTRY_SIZE = 237;

/// The root's "." record: SP, RR, PX, TF and a CE pointing at the ER in block `er_lba`.
std::string rr_root_dot(const RrAttributes& attributes, std::uint32_t er_lba);
/// "." and ".." of every other directory: RR, PX, TF.
std::string rr_dot(const RrAttributes& attributes);
/// A named record with its NM inline: RR, NM..., PX, TF.
std::string rr_named_inline(const RrAttributes& attributes, std::string_view name);
/// A named record whose NM entries live in a continuation area: RR, PX, TF, CE.
std::string rr_named_continued(const RrAttributes& attributes, std::uint32_t lba, std::uint32_t offset,
                               std::uint32_t length);
/// The NM chain stored in a continuation area.
std::string rr_nm_chain(std::string_view name);
/// The ER entry that identifies RRIP 1.09.
std::string rr_er_entry();

}  // namespace discimage
