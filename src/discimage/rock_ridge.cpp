#include "discimage/rock_ridge.h"

#include <algorithm>
#include <cstring>

#include "discimage/bytes.h"
#include "discimage/iso9660_fields.h"
#include "discimage/iso9660_structures.h"

namespace discimage {
namespace {

// RRIP 1.09 "RR" flags: which Rock Ridge entries the record carries (Linux stops reading names when NM is
// not flagged and attributes when neither PX nor TF is).
constexpr std::uint8_t RR_PX = 0x01, RR_NM = 0x08, RR_TF = 0x80;

void header(std::string& out, const char* signature, std::size_t length) {
    out.push_back(signature[0]);
    out.push_back(signature[1]);
    out.push_back(static_cast<char>(length));
    out.push_back(1);  // entry version
}

void both32(std::string& out, std::uint32_t value) {
    std::uint8_t bytes[8];
    put_both32(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), 8);
}

// RR (RRIP 1.09 4.1.7): lists the entries present, including those in a continuation area.
void rr(std::string& out, std::uint8_t flags) {
    header(out, "RR", 5);
    out.push_back(static_cast<char>(flags));
}

// PX (RRIP 1.09 4.1.1, 36 bytes without the 1.12 serial number): POSIX mode and link count, owner 0.
void px(std::string& out, const RrAttributes& attributes) {
    header(out, "PX", 36);
    both32(out, attributes.mode);
    both32(out, attributes.links);
    both32(out, 0);
    both32(out, 0);
}

// TF (RRIP 1.09 4.1.6): modify, access and attribute-change times in the 7-byte form, all the source mtime.
void tf(std::string& out, const RrAttributes& attributes) {
    header(out, "TF", 5 + 21);
    out.push_back(0x0E);
    std::uint8_t stamp[7];
    put_iso_date7(stamp, attributes.mtime_ns);
    for (int i = 0; i < 3; ++i) out.append(reinterpret_cast<const char*>(stamp), 7);
}

void ce(std::string& out, std::uint32_t lba, std::uint32_t offset, std::uint32_t length) {
    header(out, "CE", susp::ce::SIZE);
    both32(out, lba);
    both32(out, offset);
    both32(out, length);
}

}  // namespace

std::string rr_root_dot(const RrAttributes& attributes, std::uint32_t er_lba) {
    std::string out;
    // SP (SUSP 5.3): check bytes BE EF and no bytes to skip; only in the root's first record.
    header(out, "SP", susp::sp::SIZE);
    out.push_back(static_cast<char>(0xBE));
    out.push_back(static_cast<char>(0xEF));
    out.push_back(0);
    rr(out, RR_PX | RR_TF);
    px(out, attributes);
    tf(out, attributes);
    // The 237-byte ER does not fit beside the other entries in a 255-byte record.
    ce(out, er_lba, 0, ER_ENTRY_SIZE);
    return out;
}

std::string rr_dot(const RrAttributes& attributes) {
    std::string out;
    rr(out, RR_PX | RR_TF);
    px(out, attributes);
    tf(out, attributes);
    return out;
}

std::string rr_nm_chain(std::string_view name) {
    std::string out;
    do {
        std::size_t take = std::min(name.size(), NM_MAX_PAYLOAD);
        header(out, "NM", rrip::nm::NAME + take);
        out.push_back(take < name.size() ? rrip::nm::FLAG_CONTINUE : 0);  // on every entry but the last
        out.append(name.substr(0, take));
        name.remove_prefix(take);
    } while (!name.empty());
    return out;
}

std::string rr_named_inline(const RrAttributes& attributes, std::string_view name) {
    std::string out;
    rr(out, RR_PX | RR_NM | RR_TF);
    out += rr_nm_chain(name);
    px(out, attributes);
    tf(out, attributes);
    return out;
}

std::string rr_named_continued(const RrAttributes& attributes, std::uint32_t lba, std::uint32_t offset,
                               std::uint32_t length) {
    std::string out;
    rr(out, RR_PX | RR_NM | RR_TF);
    px(out, attributes);
    tf(out, attributes);
    ce(out, lba, offset, length);
    return out;
}

std::string rr_er_entry() {
    // The identification RRIP 1.09 asks for; xorriso ignores Rock Ridge without an ER.
    static const std::string id = "RRIP_1991A";
    static const std::string descriptor =
        "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
    static const std::string source =
        "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN PRIMARY VOLUME "
        "DESCRIPTOR FOR CONTACT INFORMATION.";
    std::string out;
    header(out, "ER", susp::er::IDENTIFIER + id.size() + descriptor.size() + source.size());
    out.push_back(static_cast<char>(id.size()));
    out.push_back(static_cast<char>(descriptor.size()));
    out.push_back(static_cast<char>(source.size()));
    out.push_back(1);  // extension version
    out += id + descriptor + source;
    return out;
}

}  // namespace discimage
