/*
 * Reads a UDF volume out of a SectorReader and answers path queries on it. The constructor runs
 * load, which looks for an NSR descriptor, finds an anchor, takes the main or reserve volume
 * descriptor sequence, builds partitions_ from the partition maps, then checks the file set
 * descriptor and the root directory; any ImageReadError it raises is kept in problem_ and repeated
 * by require_present on every later query. Blocks are named by a partition reference (an index
 * into partitions_) and a block number, and physical_block turns that pair into an image sector.
 * The queries go resolve → directory → read_entry → extents_of. directory caches each parsed
 * directory by its ICB address, and cached_entries_ counts entries across the whole cache.
 */
#include "discimage/udf_reader.h"

#include <algorithm>
#include <cstring>

#include "discimage/bytes.h"
#include "discimage/cs0.h"
#include "discimage/extent_stream.h"
#include "discimage/image_paths.h"
#include "discimage/reader_limits.h"
#include "discimage/udf_fields.h"
#include "discimage/udf_tags.h"
#include "utf8/utf8.h"

namespace discimage {
namespace {

using namespace udf;

using detail::MAX_ALLOCATION_DESCRIPTORS;
using detail::MAX_ALLOCATION_EXTENTS;
using detail::MAX_DESCRIPTOR_SEQUENCE;

// Formats a block address for error messages only.
std::string where(std::uint16_t partition, std::uint32_t block) {
    return "partition reference " + std::to_string(partition) + " block " + std::to_string(block);
}

// Reads only the partition reference and block of a long_ad; its length, flags and unique id are
// ignored.
UdfReader::Address long_ad_address(const std::uint8_t* ad) {
    return {get_le16(ad + long_ad::PARTITION), get_le32(ad + long_ad::BLOCK)};
}

// Compares only strlen(text) bytes, so p needs no terminator but must hold at least that many
// bytes; "NSR03" compares the 5 identifier characters.
bool ident_is(const std::uint8_t* p, const char* text) { return std::memcmp(p, text, std::strlen(text)) == 0; }

// Recorded volume descriptors of one sequence; the highest sequence number of each kind prevails.
struct VolumeDescriptors {
    std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> lvd;
    // Keyed by the partition number field, so each number keeps one descriptor.
    std::map<std::uint16_t, std::pair<std::uint32_t, std::vector<std::uint8_t>>> pds;
    std::string damage;  // why the sequence was left before its end, if it was

    // Only asks for one LVD and at least one PD; whether every partition map has its PD is checked
    // later in load_partitions.
    bool usable() const { return lvd && !pds.empty(); }
};

// Walks length / 2048 sectors from location (32768 bytes at sector 32 scans sectors 32 to 47),
// following descriptor pointers. It stops at a terminating descriptor, at the image end, on damage
// or at the step limit, and returns whatever it had gathered before the stop.
VolumeDescriptors read_sequence(const SectorReader& source, std::uint32_t length, std::uint32_t location) {
    VolumeDescriptors found;
    std::set<std::uint64_t> seen;
    std::uint64_t lba = location;
    // The length is rounded down, so an extent shorter than one sector reads nothing.
    std::uint64_t end = lba + length / SECTOR_SIZE;
    std::size_t steps = 0;
    // Staying below sector_count keeps read_sectors inside the image.
    while (lba < end && lba < source.sector_count()) {
        if (++steps > MAX_DESCRIPTOR_SEQUENCE) {
            found.damage = "more than " + std::to_string(MAX_DESCRIPTOR_SEQUENCE) + " volume descriptors";
            break;
        }
        // A pointer chain that returns to a sector already read would loop forever without this
        // set.
        if (!seen.insert(lba).second) {
            found.damage = "volume descriptor pointer loop back to sector " + std::to_string(lba);
            break;
        }
        auto block = source.read_sectors(lba, 1);
        std::uint16_t id = get_le16(block.data());
        // The expected identifier is the one just read, so any kind passes here; the check covers
        // the rest of the tag and the location against this sector.
        if (auto bad = check_tag(block.data(), block.size(), id, static_cast<std::uint32_t>(lba))) {
            found.damage = "descriptor at sector " + std::to_string(lba) + ": " + *bad;
            break;
        }
        if (id == TAG_TD) break;
        std::uint32_t vdsn = get_le32(block.data() + vd::SEQUENCE_NUMBER);
        // A pointer replaces both the position and the end; continue skips ++lba so the first
        // sector of the new extent is read next.
        if (id == TAG_VDP) {
            const std::uint8_t* next = block.data() + vdp::NEXT_SEQUENCE;
            lba = get_le32(next + extent_ad::LOCATION);
            end = lba + get_le32(next + extent_ad::LENGTH) / SECTOR_SIZE;
            continue;
        }
        // >= lets a later descriptor with an equal sequence number replace an earlier one.
        if (id == TAG_LVD && (!found.lvd || vdsn >= found.lvd->first)) found.lvd.emplace(vdsn, block);
        if (id == TAG_PD) {
            std::uint16_t number = get_le16(block.data() + pd::NUMBER);
            auto it = found.pds.find(number);
            if (it == found.pds.end() || vdsn >= it->second.first) found.pds[number] = {vdsn, block};
        }
        ++lba;
    }
    return found;
}

}  // namespace

// Load failures never leave the constructor. announced_ is set as soon as an NSR descriptor is
// seen, so a volume can be announced and still not present.
UdfReader::UdfReader(std::shared_ptr<const SectorReader> source) : source_(std::move(source)) {
    try {
        load();
    } catch (const ImageReadError& error) {
        present_ = false;
        problem_ = error.what();
    }
}

void UdfReader::load() {
    const SectorReader& src = *source_;
    // Volume recognition sequence from byte 32768: an NSR descriptor announces UDF.
    bool nsr = false;
    // The volume structure descriptors occupy sectors 16 to 79 at most, one per sector; only the
    // type, the 5 identifier characters and the version are read.
    for (std::uint64_t lba = 16; lba < 16 + 64 && lba < src.sector_count(); ++lba) {
        std::uint8_t head[vsd::VERSION + 1];
        src.read(lba * SECTOR_SIZE, head, sizeof head);
        const std::uint8_t* id = head + vsd::IDENTIFIER;
        // CD001, BOOT2, CDW02 and BEA01 are passed over, so an NSR can be found after an ISO 9660
        // descriptor set; any other identifier ends the scan.
        if (ident_is(id, "NSR02") || ident_is(id, "NSR03"))
            nsr = true;
        else if (ident_is(id, "TEA01"))
            break;
        else if (!ident_is(id, "BEA01") && !ident_is(id, "CD001") && !ident_is(id, "BOOT2") && !ident_is(id, "CDW02"))
            break;
    }
    // Without an NSR, load returns without throwing and without setting present_ or problem_, so
    // require_present gives the generic message.
    if (!nsr) return;
    announced_ = true;

    std::uint64_t sectors = src.sector_count();
    // Guards the sectors - 1 below, which would wrap around at zero.
    if (sectors == 0) throw ImageReadError("UDF: image holds no whole sector");
    std::uint64_t last = sectors - 1;
    // Anchors are tried in order 256, last - 256, last, 512. A 1000-sector image tries 256, 743,
    // 999 and 512; last - 256 is skipped when it would wrap.
    std::vector<std::uint64_t> anchors{256};
    if (last >= 256) anchors.push_back(last - 256);
    anchors.push_back(last);
    anchors.push_back(512);
    std::optional<std::vector<std::uint8_t>> avdp;
    std::string anchor_problem = "no anchor volume descriptor pointer";
    for (std::uint64_t lba : anchors) {
        if (lba >= sectors) continue;
        auto block = src.read_sectors(lba, 1);
        if (auto bad = check_tag(block.data(), block.size(), TAG_AVDP, static_cast<std::uint32_t>(lba))) {
            // Only a failure at sector 256 is named in the final message; failures elsewhere leave
            // the generic text.
            if (lba == 256) anchor_problem = "anchor at sector 256: " + *bad;
            continue;
        }
        avdp = std::move(block);
        break;
    }
    if (!avdp) throw ImageReadError("UDF: " + anchor_problem);

    auto sequence_at = [&](std::size_t field) {
        const std::uint8_t* extent = avdp->data() + field;
        return read_sequence(src, get_le32(extent + extent_ad::LENGTH), get_le32(extent + extent_ad::LOCATION));
    };
    auto vds = sequence_at(avdp::MAIN_SEQUENCE);
    // The reserve sequence replaces the main one only when it is usable itself; otherwise the main
    // sequence stays, and its damage text goes into the error.
    if (!vds.usable()) {
        auto reserve = sequence_at(avdp::RESERVE_SEQUENCE);
        if (reserve.usable()) vds = std::move(reserve);
    }
    if (!vds.usable()) {
        std::string missing = !vds.lvd ? "no logical volume descriptor" : "no partition descriptor";
        throw ImageReadError("UDF: " + missing + " in the volume descriptor sequences" +
                             (vds.damage.empty() ? "" : " (" + vds.damage + ")"));
    }
    const auto& lvd = vds.lvd->second;
    std::uint32_t block_size = get_le32(lvd.data() + lvd::BLOCK_SIZE);
    // Logical blocks are mapped one to one onto 2048-byte sectors everywhere below, so any other
    // block size is refused.
    if (block_size != SECTOR_SIZE)
        throw ImageReadError("UDF: unsupported logical block size " + std::to_string(block_size));
    static_assert(sizeof lv_identifier_ == lvd::IDENTIFIER_SIZE);
    // The raw d-string is kept and decoded only when volume_identifier is called.
    std::memcpy(lv_identifier_.data(), lvd.data() + lvd::IDENTIFIER, lv_identifier_.size());

    std::map<std::uint16_t, std::vector<std::uint8_t>> pds;
    for (auto& [number, entry] : vds.pds) pds[number] = entry.second;
    // Must precede read_block, since physical_block translates addresses through partitions_.
    load_partitions(lvd, pds);

    Address fsd_address = long_ad_address(lvd.data() + lvd::FILE_SET);
    const std::string fsd_where = "UDF: file set descriptor at " + where(fsd_address.partition, fsd_address.block);
    std::vector<std::uint8_t> fsd;
    try {
        fsd = read_block(fsd_address);
    } catch (const ImageReadError& error) {
        throw ImageReadError(fsd_where + ": " + error.what());
    }
    // The tag location is compared with the logical block number inside the partition, not with
    // the sector.
    if (auto bad = check_tag(fsd.data(), fsd.size(), TAG_FSD, fsd_address.block))
        throw ImageReadError(fsd_where + ": " + *bad);
    root_ = long_ad_address(fsd.data() + fsd::ROOT_ICB);
    // Read without extents only to check its file type; present_ becomes true only after this last
    // check passes.
    Entry root = read_entry(root_, false);
    if (root.file_type != icb_tag::FILE_TYPE_DIRECTORY)
        throw ImageReadError("UDF: the root file entry is not a directory");
    present_ = true;
}

// Builds partitions_ in map order, so a map's position is its partition reference. Type 1 and
// sparable maps are read as physical partitions, and metadata maps are resolved through their
// metadata file once the physical partitions are known.
void UdfReader::load_partitions(const std::vector<std::uint8_t>& lvd,
                                const std::map<std::uint16_t, std::vector<std::uint8_t>>& pds) {
    std::uint32_t table_length = get_le32(lvd.data() + lvd::MAP_TABLE_LENGTH);
    std::uint32_t count = get_le32(lvd.data() + lvd::MAP_COUNT);
    // MAPS is at byte 440, so the table may take at most 1608 bytes and every map byte stays
    // inside the block.
    if (table_length > SECTOR_SIZE - lvd::MAPS) throw ImageReadError("UDF: partition map table exceeds its descriptor");
    if (count == 0 || count > 64) throw ImageReadError("UDF: " + std::to_string(count) + " partition maps");
    const std::uint8_t* maps = lvd.data() + lvd::MAPS;
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pos + 2 > table_length) throw ImageReadError("UDF: partition map table truncated");
        const std::uint8_t* map = maps + pos;
        std::uint8_t type = map[type1_map::TYPE], length = map[type1_map::LENGTH];
        // A length of at least 2 makes pos advance on each map.
        if (length < 2 || pos + length > table_length) throw ImageReadError("UDF: malformed partition map");
        Partition partition;
        if (type == 1 && length == type1_map::SIZE) {
            partition.number = get_le16(map + type1_map::PARTITION_NUMBER);
        } else if (type == 2 && length == type2_map::SIZE) {
            partition.number = get_le16(map + type2_map::PARTITION_NUMBER);
            // The identifier text of the regid inside the map.
            const std::uint8_t* kind = map + type2_map::IDENTIFIER + regid::IDENTIFIER;
            if (ident_is(kind, "*UDF Metadata Partition")) {
                partition.metadata = true;
                partition.metadata_file = get_le32(map + type2_map::METADATA_FILE);
                partition.mirror_file = get_le32(map + type2_map::METADATA_MIRROR_FILE);
            } else if (!ident_is(kind, "*UDF Sparable Partition")) {
                // Sparing only remaps defective packets of rewritable media; the data is read in place.
                std::string name(reinterpret_cast<const char*>(kind), regid::IDENTIFIER_SIZE);
                // Cuts the identifier at its first NUL for the message.
                name = name.substr(0, name.find('\0'));
                throw ImageReadError("UDF: unsupported partition map '" + utf8::replace_invalid(name) + "'");
            }
        } else {
            throw ImageReadError("UDF: unsupported partition map of type " + std::to_string(type));
        }
        partitions_.push_back(partition);
        pos += length;
    }
    // Physical partitions, sparable ones included, take their start and length from the PD with
    // the same number; a missing PD is fatal.
    for (auto& partition : partitions_) {
        if (partition.metadata) continue;
        auto it = pds.find(partition.number);
        if (it == pds.end())
            throw ImageReadError("UDF: no partition descriptor for partition " + std::to_string(partition.number));
        partition.start = get_le32(it->second.data() + pd::START);
        partition.length = get_le32(it->second.data() + pd::LENGTH);
    }
    // A second pass, because a metadata partition needs the start and length of its physical
    // partition, filled in above.
    for (auto& partition : partitions_) {
        if (!partition.metadata) continue;
        auto physical = std::find_if(partitions_.begin(), partitions_.end(),
                                     [&](const Partition& p) { return !p.metadata && p.number == partition.number; });
        if (physical == partitions_.end())
            throw ImageReadError("UDF: metadata partition without its physical partition");
        // Points to the first non-metadata map that has the same partition number.
        partition.physical_ref = static_cast<std::uint16_t>(physical - partitions_.begin());
        std::string failure;
        // The metadata file is tried first and the mirror second; the first that succeeds is used,
        // and only when both fail is the mirror's error thrown.
        for (std::uint32_t file : {partition.metadata_file, partition.mirror_file}) {
            try {
                Entry entry = read_entry(Address{partition.physical_ref, file}, true);
                if (entry.embedded) throw ImageReadError("UDF: embedded metadata file");
                std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
                std::uint64_t remaining = entry.information_length;
                // Extents are clipped to the information length and rounded up to blocks: length
                // 5000 over one 6144-byte extent gives 5000 bytes, 3 blocks.
                for (const auto& extent : entry.extents) {
                    if (remaining == 0) break;
                    if (extent.type != 0) throw ImageReadError("UDF: metadata file with unrecorded extent");
                    std::uint64_t bytes = std::min<std::uint64_t>(extent.length, remaining);
                    std::uint64_t blocks = (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE;
                    const Partition& target = partitions_.at(extent.address.partition);
                    if (target.metadata || extent.address.block + blocks > target.length)
                        throw ImageReadError("UDF: metadata file extent outside its partition");
                    // Stored as an absolute first sector and a block count.
                    extents.emplace_back(target.start + extent.address.block, blocks);
                    remaining -= bytes;
                }
                partition.metadata_extents = std::move(extents);
                failure.clear();
                break;
            } catch (const ImageReadError& error) {
                failure = error.what();
            }
        }
        if (!failure.empty()) throw ImageReadError(failure);
    }
}

// For a physical partition the result is start + block after a bounds check. For a metadata
// partition the block is an index into the concatenated metadata extents: with extents (1000, 3)
// and (2000, 5), block 4 skips 3 and gives sector 2001.
std::uint64_t UdfReader::physical_block(Address address) const {
    if (address.partition >= partitions_.size())
        throw ImageReadError("UDF: unknown partition reference " + std::to_string(address.partition));
    const Partition& partition = partitions_[address.partition];
    if (!partition.metadata) {
        if (address.block >= partition.length)
            throw ImageReadError("UDF: " + where(address.partition, address.block) + " lies outside the partition");
        return partition.start + address.block;
    }
    std::uint64_t index = address.block;
    for (const auto& [lba, blocks] : partition.metadata_extents) {
        if (index < blocks) return lba + index;
        index -= blocks;
    }
    throw ImageReadError("UDF: " + where(address.partition, address.block) + " lies outside the metadata partition");
}

std::vector<std::uint8_t> UdfReader::read_block(Address address) const {
    return source_->read_sectors(physical_block(address), 1);
}

// Accepts a file entry or an extended file entry. Allocation descriptors are collected only when
// with_extents is set, since callers that only need the type or size do not use them.
UdfReader::Entry UdfReader::read_entry(Address address, bool with_extents) const {
    auto block = read_block(address);
    std::uint16_t id = get_le16(block.data());
    // The kind is checked first so that a block holding something else gets the clearer message.
    if (id != TAG_FE && id != TAG_EFE)
        throw ImageReadError("UDF: no file entry at " + where(address.partition, address.block));
    if (auto bad = check_tag(block.data(), block.size(), id, address.block))
        throw ImageReadError("UDF: file entry at " + where(address.partition, address.block) + ": " + *bad);
    Entry entry;
    const std::uint8_t* icb = block.data() + fe::ICB_TAG;
    entry.file_type = icb[icb_tag::FILE_TYPE];
    int ad_type = get_le16(icb + icb_tag::FLAGS) & icb_tag::FLAGS_AD_TYPE;
    entry.information_length = get_le64(block.data() + fe::INFORMATION_LENGTH);
    const bool extended = id == TAG_EFE;
    // An extended entry has its length fields and descriptors 40 bytes further on.
    std::size_t base = extended ? efe::EXTENDED_ATTRIBUTES : fe::EXTENDED_ATTRIBUTES;
    std::uint64_t ea_length =
        get_le32(block.data() + (extended ? efe::EXTENDED_ATTRIBUTES_LENGTH : fe::EXTENDED_ATTRIBUTES_LENGTH));
    std::uint64_t ad_length =
        get_le32(block.data() + (extended ? efe::ALLOCATION_DESCRIPTORS_LENGTH : fe::ALLOCATION_DESCRIPTORS_LENGTH));
    // Sums are taken in 64 bits, so two 32-bit lengths cannot wrap. A plain entry with no
    // attributes and 16 bytes of descriptors ends at 192.
    if (base + ea_length + ad_length > SECTOR_SIZE)
        throw ImageReadError("UDF: file entry at " + where(address.partition, address.block) +
                             " records more bytes than its block holds");
    const std::uint8_t* ads = block.data() + base + ea_length;
    // Type 3 keeps the data inside the entry; embedded_offset is its absolute byte offset in the
    // image, sector × 2048 + base + ea_length.
    if (ad_type == 3) {
        entry.embedded = true;
        entry.embedded_offset = physical_block(address) * SECTOR_SIZE + base + ea_length;
        entry.embedded_data.assign(ads, ads + ad_length);
    } else if (ad_type > 3) {
        throw ImageReadError("UDF: file entry at " + where(address.partition, address.block) +
                             " uses unknown allocation descriptor type " + std::to_string(ad_type));
    } else if (with_extents) {
        collect_extents(entry, ads, static_cast<std::size_t>(ad_length), ad_type, address.partition);
    }
    return entry;
}

// Appends one Extent per descriptor, reading on through allocation extent descriptors. It ends at
// a zero length, or when fewer than one descriptor's bytes remain.
void UdfReader::collect_extents(Entry& entry, const std::uint8_t* ads, std::size_t size, int ad_type,
                                std::uint16_t partition) const {
    const std::size_t ad_size = ad_type == 0 ? short_ad::SIZE : ad_type == 1 ? long_ad::SIZE : ext_ad::SIZE;
    std::set<Address> seen;
    std::vector<std::uint8_t> current;  // the continuation block being read, once there is one
    for (std::size_t pos = 0; pos + ad_size <= size;) {
        const std::uint8_t* ad = ads + pos;
        std::uint32_t raw = get_le32(ad);
        // The low 30 bits are the byte length, and the top 2 bits are the extent type.
        std::uint32_t length = raw & 0x3FFFFFFF;
        int type = static_cast<int>(raw >> 30);
        if (length == 0) return;  // a zero length ends the descriptors
        Address address;
        if (ad_type == 0)
            address = {partition, get_le32(ad + short_ad::POSITION)};
        else if (ad_type == 1)
            address = long_ad_address(ad);
        else
            address = {get_le16(ad + ext_ad::PARTITION), get_le32(ad + ext_ad::BLOCK)};
        if (type != 3) {
            // The limit counts extents across all continuation blocks together.
            if (entry.extents.size() >= MAX_ALLOCATION_DESCRIPTORS)
                throw ImageReadError("UDF: too many allocation descriptors in one file");
            entry.extents.push_back(Extent{type, length, address});
            pos += ad_size;
            continue;
        }
        // The rest of the descriptors continue in an allocation extent descriptor.
        if (!seen.insert(address).second || seen.size() > MAX_ALLOCATION_EXTENTS)
            throw ImageReadError("UDF: loop in the allocation extent chain at " +
                                 where(address.partition, address.block));
        // current holds the block that ads points into, so it must outlive the parsing of its
        // descriptors.
        current = read_block(address);
        if (auto bad = check_tag(current.data(), current.size(), TAG_AED, address.block))
            throw ImageReadError("UDF: allocation extent descriptor at " + where(address.partition, address.block) +
                                 ": " + *bad);
        std::uint64_t next_size = get_le32(current.data() + aed::ALLOCATION_DESCRIPTORS_LENGTH);
        // The recorded descriptors must fit both the sector and the length given by the pointing
        // descriptor.
        if (aed::ALLOCATION_DESCRIPTORS + next_size > SECTOR_SIZE || aed::ALLOCATION_DESCRIPTORS + next_size > length)
            throw ImageReadError("UDF: allocation extent descriptor at " + where(address.partition, address.block) +
                                 " records more bytes than its extent holds");
        ads = current.data() + aed::ALLOCATION_DESCRIPTORS;
        size = static_cast<std::size_t>(next_size);
        // short_ads inside the continuation block resolve against that block's partition.
        partition = address.partition;
        pos = 0;
    }
}

// Turns an entry into image byte ranges covering exactly information_length. Extents of a type
// other than 0 add their byte count with no image offset and false as the third field, and tails
// beyond the length are dropped. With extents of 4096 and 4096 and length 5000, the second range
// gets 904 bytes.
DataExtents UdfReader::extents_of(const Entry& entry) const {
    DataExtents out;
    std::uint64_t remaining = entry.information_length;
    if (entry.embedded) {
        std::uint64_t n = std::min<std::uint64_t>(remaining, entry.embedded_data.size());
        append_extent(out, {entry.embedded_offset, n});
        remaining -= n;
    }
    for (const auto& extent : entry.extents) {
        if (remaining == 0) break;
        std::uint64_t n = std::min<std::uint64_t>(extent.length, remaining);
        remaining -= n;
        if (extent.type != 0) {
            append_extent(out, {0, n, false});
            continue;
        }
        if (extent.address.partition >= partitions_.size())
            throw ImageReadError("UDF: unknown partition reference " + std::to_string(extent.address.partition));
        const Partition& partition = partitions_[extent.address.partition];
        std::uint64_t blocks = (n + SECTOR_SIZE - 1) / SECTOR_SIZE;
        // Metadata blocks need not be contiguous, so each block becomes its own range: 5000 bytes
        // give 2048, 2048 and 904.
        if (partition.metadata) {
            for (std::uint64_t i = 0; i < blocks; ++i) {
                std::uint64_t lba =
                    physical_block({extent.address.partition, static_cast<std::uint32_t>(extent.address.block + i)});
                append_extent(out, {lba * SECTOR_SIZE, std::min<std::uint64_t>(n - i * SECTOR_SIZE, SECTOR_SIZE)});
            }
            continue;
        }
        // Checked against the partition first and then against the image, before any read.
        if (extent.address.block + blocks > partition.length)
            throw ImageReadError("UDF: extent at " + where(extent.address.partition, extent.address.block) +
                                 " runs past the end of its partition");
        std::uint64_t offset = (partition.start + extent.address.block) * SECTOR_SIZE;
        if (!source_->contains(offset, n))
            throw ImageReadError("UDF: extent at " + where(extent.address.partition, extent.address.block) +
                                 " runs past the end of the image");
        append_extent(out, {offset, n});
    }
    // The descriptors covered fewer bytes than the entry claims.
    if (remaining > 0)
        throw ImageReadError("UDF: allocation descriptors end " + std::to_string(remaining) +
                             " bytes before the recorded length of " + std::to_string(entry.information_length));
    return out;
}

// extents_of is called even for embedded data so that its length check applies; the embedded bytes
// then go to the sink directly, cut to min(information length, embedded size).
void UdfReader::stream_entry(const Entry& entry, const ChunkSink& sink) const {
    DataExtents extents = extents_of(entry);
    if (entry.embedded) {
        if (!extents.empty()) sink(entry.embedded_data.data(), static_cast<std::size_t>(extents.front().length));
        return;
    }
    stream_extents(*source_, extents, sink);
}

// The cap is checked before reserving, so an oversized length is never allocated.
std::vector<std::uint8_t> UdfReader::read_stream(const Entry& entry, std::uint64_t cap, std::string_view what) const {
    if (entry.information_length > cap)
        throw ImageReadError("UDF: " + std::string(what) + " is too large (" +
                             std::to_string(entry.information_length) + " bytes)");
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(entry.information_length));
    stream_entry(entry, [&](const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

// Parses a directory once and caches it by ICB address; the returned reference points into the
// cache's shared object. Each identifier record takes 38 bytes plus its implementation use and
// name, rounded up to 4: a 9-byte name with no implementation use takes 48.
const UdfReader::Directory& UdfReader::directory(Address icb, const std::string& path) const {
    auto cached = directories_.find(icb);
    if (cached != directories_.end()) return *cached->second;
    const std::string shown = path.empty() ? "/" : path;
    Entry entry = read_entry(icb, true);
    if (entry.file_type != icb_tag::FILE_TYPE_DIRECTORY) throw ImageReadError("UDF: " + shown + " is not a directory");
    // A directory's identifiers are recorded in the image, so it cannot be larger than the image.
    auto bytes = read_stream(entry, std::min(detail::MAX_DIRECTORY_BYTES, source_->size()), "directory " + shown);
    auto dir = std::make_shared<Directory>();
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < fid::IMPLEMENTATION_USE)
            throw ImageReadError("UDF: truncated file identifier at byte " + std::to_string(pos) + " of directory " +
                                 shown);
        const std::uint8_t* record = bytes.data() + pos;
        std::size_t name_length = record[fid::IDENTIFIER_LENGTH];
        std::size_t iu_length = get_le16(record + fid::IMPLEMENTATION_USE_LENGTH);
        std::size_t total = (fid::IMPLEMENTATION_USE + iu_length + name_length + 3) & ~std::size_t{3};
        if (total > bytes.size() - pos)
            throw ImageReadError("UDF: file identifier at byte " + std::to_string(pos) + " of directory " + shown +
                                 " runs past the end of the directory");
        // The tag is checked over this record's bytes only, with the location its own tag records.
        if (auto bad = check_tag(record, total, TAG_FID, get_le32(record + tag::LOCATION)))
            throw ImageReadError("UDF: file identifier at byte " + std::to_string(pos) + " of directory " + shown +
                                 ": " + *bad);
        pos += total;
        std::uint8_t characteristics = record[fid::CHARACTERISTICS];
        // pos has already moved on, so skipped records cost nothing more.
        if (characteristics & (fid::CHARACTERISTIC_PARENT | fid::CHARACTERISTIC_DELETED)) continue;
        if (name_length == 0) throw ImageReadError("UDF: file identifier without a name in directory " + shown);
        const std::uint8_t* name_bytes = record + fid::IMPLEMENTATION_USE + iu_length;
        if (name_bytes[0] == 254 || name_bytes[0] == 255) continue;  // deleted-name compressions
        std::string name = utf8_from_cs0(name_bytes, name_length);
        detail::check_component(name, "UDF directory " + shown);
        DirEntry child{(characteristics & fid::CHARACTERISTIC_DIRECTORY) != 0, long_ad_address(record + fid::ICB)};
        // Duplicate names are refused so that a path resolves to one entry.
        if (!dir->emplace(name, child).second)
            throw ImageReadError("UDF: name '" + name + "' appears twice in directory " + shown);
        // Counts entries over every directory cached so far, not per directory.
        if (++cached_entries_ > detail::MAX_TREE_ENTRIES) throw ImageReadError("UDF: too many directory entries");
    }
    return *directories_.emplace(icb, std::move(dir)).first->second;
}

// Walks the components from root_ through cached directories; an empty path yields the root
// itself. so_far serves only the messages.
UdfReader::DirEntry UdfReader::resolve(std::string_view path) const {
    auto parts = detail::split_image_path(path);
    DirEntry current{true, root_};
    std::string so_far;
    for (const auto& part : parts) {
        if (!current.directory) throw ImageReadError("UDF: " + so_far + " is not a directory");
        const Directory& dir = directory(current.icb, so_far);
        auto it = dir.find(part);
        so_far = detail::child_path(so_far, part);
        if (it == dir.end()) throw ImageReadError("UDF: no such file: " + so_far);
        current = it->second;
    }
    return current;
}

// problem_ is empty when load returned without finding UDF, so the generic message is used.
void UdfReader::require_present() const {
    if (!present_) throw ImageReadError(problem_.empty() ? "the image has no UDF volume" : problem_);
}

std::string UdfReader::volume_identifier() const {
    if (!present_) return {};
    return utf8_from_dstring(lv_identifier_.data(), lv_identifier_.size());
}

// Lists files only, depth first with an explicit stack. seen refuses any directory ICB reached
// twice, loop or not, and each file's size comes from its entry without reading extents.
FileSizes UdfReader::list_files() const {
    require_present();
    FileSizes files;
    struct Pending {
        Address icb;
        std::string path;
        std::size_t depth;
    };
    std::vector<Pending> stack{{root_, "", 0}};
    std::set<Address> seen{root_};
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        const Directory& dir = directory(current.icb, current.path);
        for (const auto& [name, child] : dir) {
            std::string path = detail::child_path(current.path, name);
            if (child.directory) {
                if (!seen.insert(child.icb).second)
                    throw ImageReadError("UDF: directory loop: " + path + " refers to a directory already listed");
                if (current.depth + 1 > detail::MAX_DEPTH)
                    throw ImageReadError("UDF: directory tree too deep at " + path);
                stack.push_back({child.icb, path, current.depth + 1});
            } else {
                files.emplace(std::move(path), read_entry(child.icb, false).information_length);
            }
        }
    }
    return files;
}

// Reads the entry without its extents, since only the size is needed.
std::uint64_t UdfReader::file_size(std::string_view path) const {
    require_present();
    DirEntry entry = resolve(path);
    if (entry.directory) throw ImageReadError("UDF: " + std::string(path) + " is a directory");
    return read_entry(entry.icb, false).information_length;
}

DataExtents UdfReader::file_extents(std::string_view path) const {
    require_present();
    DirEntry found = resolve(path);
    if (found.directory) throw ImageReadError("UDF: " + std::string(path) + " is a directory");
    return extents_of(read_entry(found.icb, true));
}

// Returns the number of bytes passed to the sink, counted as they pass.
std::uint64_t UdfReader::stream_file(std::string_view path, const ChunkSink& sink) const {
    require_present();
    DirEntry found = resolve(path);
    if (found.directory) throw ImageReadError("UDF: " + std::string(path) + " is a directory");
    Entry entry = read_entry(found.icb, true);
    std::uint64_t streamed = 0;
    stream_entry(entry, [&](const std::uint8_t* data, std::size_t size) {
        sink(data, size);
        streamed += size;
    });
    return streamed;
}

}  // namespace discimage
