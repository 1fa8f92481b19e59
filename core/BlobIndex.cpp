// The compact in-memory index: records, the id table, packs, types and index files.

#include "core/BlobIndex.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "core/BlobTypes.h"
#include "core/Encoding.h"

namespace brimlow {
namespace {

// Keeps blob locations as fixed-size records appended to blocks and linked into one chain per id,
// and turns them back into full values on reading. An id is parsed into a key, which leads through
// the slot table or the text map to the number of its head record; further locations follow by
// `next`. Adding first encodes the location, which numbers its pack and type, then scans the chain
// for an equal one before appending. Erasing only flags records and unlinks the head, so record
// numbers held by index files keep their meaning. Iteration and grouping by pack scan the records
// and skip flagged ones.
constexpr uint8_t kTypeNone = 0;
constexpr uint8_t kTypeData = 1;
constexpr uint8_t kTypeTree = 2;
constexpr uint8_t kFirstOtherType = 3;
// BlobIndex::forEachLocation (in the header) tells the kinds apart by these numbers.
static_assert(kTypeNone == 0 && kTypeData == 1 && kTypeTree == 2);
// The largest value a 32-bit record field takes: 4294967295 is accepted, 4294967296 is refused.
constexpr uint64_t kMaxField = UINT32_MAX;

// Created on first use and never destroyed, so the reference holds until the process ends and
// decoding shares one text.
const SharedText& dataType() {
  static const SharedText* const text = new SharedText(kBlobTypeData);
  return *text;
}

const SharedText& treeType() {
  static const SharedText* const text = new SharedText(kBlobTypeTree);
  return *text;
}

// Reads back the number that add copied into the first four id bytes. Both sides use memcpy in the
// machine's own byte order, so the two must change together.
uint32_t textNumber(const std::array<uint8_t, 32>& id) {
  uint32_t number = 0;
  std::memcpy(&number, id.data(), sizeof number);
  return number;
}

ResticError refused(std::string_view id, const BlobLocation& location, const char* why) {
  return ResticError(InvalidArgument, "Blob location does not fit the index",
                     "blob " + std::string(id) + " in pack " + location.packId.str() + ": " + why +
                         " (offset " + std::to_string(location.offset) + ", length " +
                         std::to_string(location.length) + ", uncompressed length " +
                         std::to_string(location.uncompressedLength) + ")");
}

}  // namespace

// The text is rebuilt from the record on every call; a caller that needs it repeatedly should keep
// the string.
std::string BlobId::str() const { return index_->textOf(index_->record(record_)); }

std::ostream& operator<<(std::ostream& out, const BlobId& id) { return out << id.str(); }

// --- views ------------------------------------------------------------------------------------

BlobLocation BlobIndex::LocationRange::iterator::operator*() const {
  return index_->decode(index_->record(record_));
}

BlobIndex::LocationRange::iterator& BlobIndex::LocationRange::iterator::operator++() {
  // Must not be called on end(): kNone is no record number, so there is no `next` to read.
  record_ = index_->record(record_).next;
  return *this;
}

// Walks the whole chain, so the cost grows with the number of locations; empty() looks at the head
// alone.
size_t BlobIndex::LocationRange::size() const {
  size_t n = 0;
  for (uint32_t at = head_; at != kNone; at = index_->record(at).next) ++n;
  return n;
}

BlobLocation BlobIndex::LocationRange::at(size_t i) const {
  for (uint32_t at = head_; at != kNone; at = index_->record(at).next) {
    // Counts i down along the chain: for i = 2 the test sees 2, 1, 0 and decodes the third record.
    // Each call starts at the head, so a loop over indices costs quadratic time where the iterator
    // costs linear.
    if (i-- == 0) return index_->decode(index_->record(at));
  }
  throw std::out_of_range("location beyond the blob's locations");
}

std::vector<BlobLocation> BlobIndex::LocationRange::toVector() const {
  std::vector<BlobLocation> locations;
  for (BlobLocation location : *this) locations.push_back(std::move(location));
  return locations;
}

BlobIndex::const_iterator& BlobIndex::const_iterator::operator++() {
  // The iterator keeps no index pointer of its own and borrows the one in its location range.
  // Stepping past end() is not allowed: kNone + 1 wraps to 0 and the scan would start over.
  const BlobIndex* index = item_.second.index_;
  *this = const_iterator(index, index->nextHead(record_ + 1));
  return *this;
}

// --- the index --------------------------------------------------------------------------------

BlobIndex::BlobIndex() = default;

BlobIndex::BlobIndex(const BlobIndex& other)
    : recordCount_(other.recordCount_),
      idCount_(other.idCount_),
      locationCount_(other.locationCount_),
      slots_(other.slots_),
      slotBits_(other.slotBits_),
      rawIds_(other.rawIds_),
      textHeads_(other.textHeads_),
      texts_(other.texts_),
      packs_(other.packs_),
      lastPack_(other.lastPack_),
      otherTypes_(other.otherTypes_),
      files_(other.files_),
      fileNumbers_(other.fileNumbers_) {
  blocks_.reserve(other.blocks_.size());
  for (const std::unique_ptr<Record[]>& block : other.blocks_) {
    // The block is left uninitialized because the copy below fills all of it. The last block may
    // carry records that were never written; recordCount_ keeps scans away from them.
    blocks_.push_back(std::make_unique_for_overwrite<Record[]>(kBlockSize));
    std::memcpy(blocks_.back().get(), block.get(), kBlockSize * sizeof(Record));
  }
  // The views name the texts of this index's own copies of the pack ids.
  for (uint32_t n = 0; n < packs_.size(); ++n) packNumbers_.emplace(packs_[n].str(), n);
}

BlobIndex& BlobIndex::operator=(const BlobIndex& other) {
  // The copy is complete before anything here is replaced, so a copy that throws leaves this index
  // as it was.
  if (this != &other) *this = BlobIndex(other);
  return *this;
}

BlobIndex::BlobIndex(BlobIndex&& other) noexcept { *this = std::move(other); }

BlobIndex& BlobIndex::operator=(BlobIndex&& other) noexcept {
  // Without this test the clear() at the end would empty the index that was moved onto itself.
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  recordCount_ = std::exchange(other.recordCount_, 0);
  idCount_ = std::exchange(other.idCount_, 0);
  locationCount_ = std::exchange(other.locationCount_, 0);
  slots_ = std::move(other.slots_);
  slotBits_ = std::exchange(other.slotBits_, 0);
  rawIds_ = std::exchange(other.rawIds_, 0);
  textHeads_ = std::move(other.textHeads_);
  texts_ = std::move(other.texts_);
  packs_ = std::move(other.packs_);
  packNumbers_ = std::move(other.packNumbers_);
  lastPack_ = std::exchange(other.lastPack_, kNone);
  otherTypes_ = std::move(other.otherTypes_);
  files_ = std::move(other.files_);
  fileNumbers_ = std::move(other.fileNumbers_);
  // Leaves the source a valid empty index, with its counters and containers agreeing again, so it
  // can be filled anew.
  other.clear();
  return *this;
}

BlobIndex::~BlobIndex() = default;

void BlobIndex::clear() {
  // Swapped with empty containers so that the memory goes back, not only the contents.
  std::vector<std::unique_ptr<Record[]>>().swap(blocks_);
  recordCount_ = 0;
  idCount_ = 0;
  locationCount_ = 0;
  std::vector<uint32_t>().swap(slots_);
  slotBits_ = 0;
  rawIds_ = 0;
  std::unordered_map<std::string, uint32_t>().swap(textHeads_);
  std::vector<std::string>().swap(texts_);
  std::unordered_map<std::string_view, uint32_t>().swap(packNumbers_);
  std::vector<SharedText>().swap(packs_);
  // lastPack_ is a position in packs_, so it has to be forgotten together with that table.
  lastPack_ = kNone;
  std::vector<SharedText>().swap(otherTypes_);
  std::vector<IndexFile>().swap(files_);
  std::unordered_map<std::string, uint32_t>().swap(fileNumbers_);
}

// A text key views the caller's characters instead of copying them, so a Key must not outlive the
// id it was made from.
BlobIndex::Key BlobIndex::keyOf(std::string_view id) {
  Key key;
  if (isObjectId(id) && fromHex(id, key.raw.data(), key.raw.size())) return key;
  key.isText = true;
  key.text = id;
  return key;
}

size_t BlobIndex::slotOf(const RawId& raw) const {
  // The ids are hashes already; the multiplication only spreads ids a test writes by hand
  // ("aaaa...", "1111...") as well as real ones.
  uint64_t prefix = 0;
  std::memcpy(&prefix, raw.data(), sizeof prefix);
  // The top slotBits_ bits of the product are the slot: with 4 bits the shift is 60 and the result
  // lies in 0 to 15. slotBits_ must not be 0, since shifting a 64-bit value by 64 is undefined.
  return static_cast<size_t>((prefix * 0x9E3779B97F4A7C15ull) >> (64 - slotBits_));
}

uint32_t BlobIndex::headOf(const Key& key) const {
  if (key.isText) {
    auto found = textHeads_.find(std::string(key.text));
    return found == textHeads_.end() ? kNone : found->second;
  }
  // Before the first raw id slotBits_ is 0, and slotOf must not run then.
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  // The probe ends because insertHead keeps at least a quarter of the slots free. The mask wraps
  // it from the last slot to the first.
  for (size_t at = slotOf(key.raw);; at = (at + 1) & mask) {
    const uint32_t head = slots_[at];
    // One return serves both outcomes: a free slot gives kNone for an absent id, a match gives its
    // head record.
    if (head == kNone || record(head).id == key.raw) return head;
  }
}

// Starts at 16 slots and doubles from there. Every head has to be placed again, because slotOf
// depends on slotBits_.
void BlobIndex::growSlots() {
  const unsigned bits = std::max(4u, slotBits_ + 1);
  std::vector<uint32_t> old(size_t{1} << bits, kNone);
  old.swap(slots_);
  // Must be set before the loop, whose slotOf calls have to yield places in the new table.
  slotBits_ = bits;
  const size_t mask = slots_.size() - 1;
  for (uint32_t head : old) {
    if (head == kNone) continue;
    size_t at = slotOf(record(head).id);
    while (slots_[at] != kNone) at = (at + 1) & mask;
    slots_[at] = head;
  }
}

// The caller must have found the id absent: nothing here looks for an equal id, and a second entry
// would never be reached by headOf.
void BlobIndex::insertHead(const Key& key, uint32_t head) {
  if (key.isText) {
    textHeads_.emplace(std::string(key.text), head);
    return;
  }
  // Counts the id about to be added. With 16 slots the twelfth id gives 48 > 48, which is false,
  // and the thirteenth gives 52 > 48 and grows the table to 32. An empty table grows at the first
  // id. The home slot is computed afterwards because growing changes it.
  if ((rawIds_ + 1) * 4 > slots_.size() * 3) growSlots();
  const size_t mask = slots_.size() - 1;
  size_t at = slotOf(key.raw);
  while (slots_[at] != kNone) at = (at + 1) & mask;
  slots_[at] = head;
  ++rawIds_;
}

// The id must be present: the search for its slot stops only at a match, and a free slot holds no
// record number to compare.
void BlobIndex::removeHead(const Key& key) {
  if (key.isText) {
    textHeads_.erase(std::string(key.text));
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t hole = slotOf(key.raw);
  while (record(slots_[hole]).id != key.raw) hole = (hole + 1) & mask;
  // Backward-shift deletion: every later member of the probe run that may move into the hole
  // does, so that no lookup stops early at a free slot.
  slots_[hole] = kNone;
  for (size_t at = (hole + 1) & mask; slots_[at] != kNone; at = (at + 1) & mask) {
    const size_t home = slotOf(record(slots_[at]).id);
    // An entry stays if its home lies after the hole and no later than its own slot, counted
    // around the table. With the hole at 3 and an entry at 5, home 4 stays and home 3 moves. With
    // 16 slots, the hole at 14 and an entry at 1, home 15 stays and home 13 moves.
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    slots_[hole] = slots_[at];
    slots_[at] = kNone;
    hole = at;
  }
  --rawIds_;
}

uint32_t BlobIndex::append(const Record& r) {
  // True when the last block is full: record 4096 gives 4096 >> 12 = 1, equal to the one block
  // present. Blocks are allocated separately, so existing records stay at their addresses while
  // the index grows.
  if ((recordCount_ >> kBlockBits) == blocks_.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<Record[]>(kBlockSize));
  }
  record(recordCount_) = r;
  return recordCount_++;
}

// Returns the first live head at or after `from`. Later locations of an id lack kHead and are
// passed over, so each id turns up once.
uint32_t BlobIndex::nextHead(uint32_t from) const {
  for (uint32_t n = from; n < recordCount_; ++n) {
    const uint8_t flags = record(n).flags;
    if ((flags & kHead) != 0 && (flags & kErased) == 0) return n;
  }
  return kNone;
}

std::string BlobIndex::textOf(const Record& r) const {
  if ((r.flags & kTextId) != 0) return texts_[textNumber(r.id)];
  return toHex(r.id.data(), r.id.size());
}

// Fills everything but the id and flags, which add sets once it knows whether the id exists. A
// pack or type not seen before is entered in its table here, before any record is appended.
ResticResult<BlobIndex::Record> BlobIndex::encode(std::string_view id,
                                                  const BlobLocation& location) {
  // Has to come before the narrowing casts below, which would silently drop the high bits.
  if (location.offset > kMaxField || location.length > kMaxField ||
      location.uncompressedLength > kMaxField) {
    return refused(id, location, "beyond the 4 GiB a pack can hold");
  }
  Record r{};
  const std::string& type = location.type.str();
  if (type.empty()) {
    r.type = kTypeNone;
  } else if (type == kBlobTypeData) {
    r.type = kTypeData;
  } else if (type == kBlobTypeTree) {
    r.type = kTypeTree;
  } else {
    auto known = std::find(otherTypes_.begin(), otherTypes_.end(), location.type);
    if (known == otherTypes_.end()) {
      // Type numbers must fit one byte. With 252 other types known, 252 + 3 = 255 still passes and
      // the new one gets number 255; with 253 known the next is refused.
      if (otherTypes_.size() + kFirstOtherType > UINT8_MAX) {
        return refused(id, location, ("too many blob types, \"" + type + "\"").c_str());
      }
      otherTypes_.push_back(location.type);
      // The iterator is taken again because push_back may have moved the vector's storage.
      known = otherTypes_.end() - 1;
    }
    r.type = static_cast<uint8_t>(kFirstOtherType + (known - otherTypes_.begin()));
  }
  // Record numbers stop one short of kNone, which has to remain free to mean "no record".
  if (recordCount_ == kNone) return refused(id, location, "the index is full");

  // The locations of one pack come one after another: one lookup per pack.
  if (lastPack_ == kNone || &packs_[lastPack_].str() != &location.packId.str()) {
    // Reached when the text's address differs from that of the last pack. An equal text at another
    // address still finds its number here, so the address test only saves lookups.
    auto known = packNumbers_.find(location.packId.str());
    if (known != packNumbers_.end()) {
      lastPack_ = known->second;
    } else {
      packs_.push_back(location.packId);
      lastPack_ = static_cast<uint32_t>(packs_.size() - 1);
      // The view is taken from the copy in packs_, not from the caller's location, which may be
      // gone before the next lookup.
      packNumbers_.emplace(packs_.back().str(), lastPack_);
    }
  }
  r.pack = lastPack_;
  r.offset = static_cast<uint32_t>(location.offset);
  r.length = static_cast<uint32_t>(location.length);
  r.uncompressedLength = static_cast<uint32_t>(location.uncompressedLength);
  // The zero left by the initialization would link to record 0.
  r.next = kNone;
  return r;
}

BlobLocation BlobIndex::decode(const Record& r) const {
  BlobLocation location;
  location.packId = packs_[r.pack];
  location.offset = r.offset;
  location.length = r.length;
  location.uncompressedLength = r.uncompressedLength;
  if (r.type == kTypeData) {
    location.type = dataType();
  } else if (r.type == kTypeTree) {
    location.type = treeType();
  } else if (r.type >= kFirstOtherType) {
    location.type = otherTypes_[r.type - kFirstOtherType];
  }
  return location;
}

VoidResult BlobIndex::add(std::string_view id, const BlobLocation& location) {
  return add(id, location, kNone);
}

// Encodes first, so a refused location touches neither the chains nor the counters. `file` is
// kNone or a number from beginIndexFile.
VoidResult BlobIndex::add(std::string_view id, const BlobLocation& location, uint32_t file) {
  ResticResult<Record> encoded = encode(id, location);
  if (!encoded.ok) return encoded.error;
  Record& r = encoded.value;
  const Key key = keyOf(id);
  uint32_t head = headOf(key);
  if (head != kNone) {
    uint32_t last = head;
    for (uint32_t at = head; at != kNone; at = record(at).next) {
      const Record& known = record(at);
      // Comparing numbers is enough for pack and type, since encode gives equal texts the same
      // number.
      if (known.pack == r.pack && known.offset == r.offset && known.length == r.length &&
          known.uncompressedLength == r.uncompressedLength && known.type == r.type) {
        // The file named this id even though the location was known already, so the id still
        // counts as one of its own.
        if (file != kNone) files_[file].heads.push_back(head);
        return VoidResult::success();
      }
      last = at;
    }
    // Each record of a chain repeats the head's id, so idAt works from any location. For a text id
    // this copies the number and the text is stored once.
    r.id = record(head).id;
    // Only kTextId is carried over: a second record with kHead would make iteration show the id
    // twice.
    r.flags = record(head).flags & kTextId;
    record(last).next = append(r);
  } else {
    if (key.isText) {
      // The position the text is about to get in texts_, read before it is appended.
      const uint32_t number = static_cast<uint32_t>(texts_.size());
      std::memcpy(r.id.data(), &number, sizeof number);
      r.flags = kHead | kTextId;
      texts_.emplace_back(key.text);
    } else {
      r.id = key.raw;
      r.flags = kHead;
    }
    head = append(r);
    // The record has to exist before its number enters the slot table, because lookups compare ids
    // through it.
    insertHead(key, head);
    ++idCount_;
  }
  ++locationCount_;
  if (file != kNone) files_[file].heads.push_back(head);
  return VoidResult::success();
}

VoidResult BlobIndex::assign(std::string_view id, const std::vector<BlobLocation>& locations) {
  // A trial run over the whole list, with the encoded records thrown away: a location that cannot
  // be held is reported before the old ones are erased.
  for (const BlobLocation& location : locations) {
    ResticResult<Record> encoded = encode(id, location);
    if (!encoded.ok) return encoded.error;
  }
  erase(id);
  for (const BlobLocation& location : locations) {
    // Equal locations in the list are stored once, as add skips repeats. The id gets new records,
    // so it moves to the end of the iteration order.
    if (VoidResult added = add(id, location); !added.ok) return added;
  }
  return VoidResult::success();
}

size_t BlobIndex::erase(std::string_view id) {
  const Key key = keyOf(id);
  const uint32_t head = headOf(key);
  if (head == kNone) return 0;
  for (uint32_t at = head; at != kNone; at = record(at).next) {
    // The record keeps its place and contents; its number is not used again. Index files that
    // refer to it can still produce the id's text.
    record(at).flags |= kErased;
    --locationCount_;
  }
  removeHead(key);
  --idCount_;
  return 1;
}

// With no live id nextHead gives kNone, which makes begin() equal to end().
BlobIndex::const_iterator BlobIndex::begin() const { return const_iterator(this, nextHead(0)); }

BlobIndex::const_iterator BlobIndex::find(std::string_view id) const {
  return const_iterator(this, headOf(keyOf(id)));
}

BlobIndex::LocationRange BlobIndex::at(std::string_view id) const {
  const uint32_t head = headOf(keyOf(id));
  if (head == kNone) throw std::out_of_range("blob not in the index: " + std::string(id));
  return LocationRange(this, head);
}

// --- index files ------------------------------------------------------------------------------

uint32_t BlobIndex::beginIndexFile(const std::string& name) {
  auto known = fileNumbers_.find(name);
  // A name seen before keeps its number, so heads recorded later join those it already has.
  if (known != fileNumbers_.end()) return known->second;
  const uint32_t number = static_cast<uint32_t>(files_.size());
  files_.push_back(IndexFile{name, {}});
  fileNumbers_.emplace(name, number);
  return number;
}

size_t BlobIndex::endIndexFile(uint32_t file) {
  std::vector<uint32_t>& heads = files_[file].heads;
  // An id with several new locations was noted once for each. Heads 7, 3, 7 become 3, 7 and the
  // result is 2.
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  heads.shrink_to_fit();
  return heads.size();
}

void BlobIndex::addIndexFile(const std::string& name, const std::vector<std::string_view>& ids) {
  const uint32_t file = beginIndexFile(name);
  // The reference holds through the loop because only beginIndexFile extends files_.
  std::vector<uint32_t>& heads = files_[file].heads;
  heads.reserve(heads.size() + ids.size());
  for (std::string_view id : ids) {
    const uint32_t head = headOf(keyOf(id));
    if (head != kNone) heads.push_back(head);
  }
  endIndexFile(file);
}

std::vector<std::string> BlobIndex::indexFileNames() const {
  std::vector<std::string> names;
  names.reserve(files_.size());
  for (const IndexFile& file : files_) names.push_back(file.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::set<std::string> BlobIndex::idsOfIndexFile(const std::string& name) const {
  const IndexFile& file = files_[fileNumbers_.at(name)];
  std::set<std::string> ids;
  // Heads erased since are included, as the file did name them. An id erased and added again can
  // have two heads here; the set merges their equal texts.
  for (uint32_t head : file.heads) ids.insert(textOf(record(head)));
  return ids;
}

std::unordered_map<std::string, std::set<std::string>> BlobIndex::indexFileIds() const {
  std::unordered_map<std::string, std::set<std::string>> all;
  for (const IndexFile& file : files_) all.emplace(file.name, idsOfIndexFile(file.name));
  return all;
}

// --- by pack ----------------------------------------------------------------------------------

std::vector<BlobIndex::PackLocations> BlobIndex::locationsByPack() const {
  // Indexed by pack number, so one pass over the records groups them and leaves each group in the
  // order of adding.
  std::vector<std::vector<uint32_t>> byNumber(packs_.size());
  for (uint32_t n = 0; n < recordCount_; ++n) {
    const Record& r = record(n);
    if ((r.flags & kErased) == 0) byNumber[r.pack].push_back(n);
  }
  std::vector<PackLocations> packs;
  for (uint32_t pack = 0; pack < packs_.size(); ++pack) {
    // A pack number outlasts its locations, so packs left with none are dropped here.
    if (byNumber[pack].empty()) continue;
    packs.push_back(PackLocations{packs_[pack], std::move(byNumber[pack])});
  }
  // Pack numbers reflect the order of first naming; sorting by id makes the result independent of
  // it.
  std::sort(packs.begin(), packs.end(), [](const PackLocations& a, const PackLocations& b) {
    return a.packId.str() < b.packId.str();
  });
  return packs;
}

// `location` must be a number this index handed out; neither its range nor the erased flag is
// checked.
BlobLocation BlobIndex::locationAt(uint32_t location) const { return decode(record(location)); }

std::string BlobIndex::idAt(uint32_t location) const { return textOf(record(location)); }

bool operator==(const BlobIndex& a, const BlobIndex& b) {
  // With equal id counts, finding every id of `a` in `b` is enough; `b` cannot hold an extra one.
  if (a.size() != b.size() || a.locationCount() != b.locationCount()) return false;
  for (const auto& [id, locations] : a) {
    auto other = b.find(id.str());
    // Compares decoded values, because two indexes may number the same packs and types
    // differently.
    if (other == b.end() || !(locations == other->second.toVector())) return false;
  }
  return true;
}

}  // namespace brimlow
