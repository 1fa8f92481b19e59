#pragma once
// The in-memory index of a repository: where each blob is stored, and which blob ids each index
// file named. Every job that opens a repository holds one for its whole length, and a
// repository of a million small files has a million blobs, so the index keeps them in a compact
// form: per location one flat record of 56 bytes (the id as its 32 raw bytes; the pack as a
// number into a table of pack ids; offset, stored length and plaintext length as 32-bit
// numbers, which is what a pack's own header holds; the type as one byte), found through an
// open-addressing table of 32-bit record numbers. An index file's ids are kept as the numbers
// of their records, 4 bytes each.
//
// Reads hand out the plain `BlobLocation` value: it holds its own reference to the pack id, so
// a location copied out stays valid when the index is loaded again. The interface reads like a
// map from id to a list of locations (find, at, count, iteration over (id, locations)), but the
// lists are views computed from the records: nothing returned by reference can be changed, and
// changes go through add, assign and erase.
//
// Ids of 64 lowercase hex digits are the ids every writer produces; any other text is kept as
// written, apart from them (an upper-case spelling is another id), in a small table of its own.
//
// Not thread-safe: the repository's index mutex guards it. Views and iterators stay valid until
// the index is changed, cleared or destroyed.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/RepositoryTypes.h"
#include "core/ResticResult.h"

namespace brimlow {

class BlobIndex;

// One blob id as the index keeps it, valid while the index it comes from is unchanged; its text
// is made when asked for.
class BlobId {
 public:
  std::string str() const;
  operator std::string() const { return str(); }  // NOLINT: an id stands for its text
  friend bool operator==(const BlobId& a, const std::string& b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const BlobId& id);

 private:
  friend class BlobIndex;
  BlobId(const BlobIndex* index, uint32_t record) : index_(index), record_(record) {}
  const BlobIndex* index_;
  uint32_t record_;
};

class BlobIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The locations of one id, in the order they were added.
  class LocationRange {
   public:
    class iterator {
     public:
      using iterator_category = std::input_iterator_tag;
      using value_type = BlobLocation;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = BlobLocation;
      iterator() = default;
      BlobLocation operator*() const;
      iterator& operator++();
      iterator operator++(int) {
        iterator before = *this;
        ++*this;
        return before;
      }
      bool operator==(const iterator& other) const { return record_ == other.record_; }

     private:
      friend class LocationRange;
      iterator(const BlobIndex* index, uint32_t record) : index_(index), record_(record) {}
      const BlobIndex* index_ = nullptr;
      uint32_t record_ = kNone;
    };

    LocationRange() = default;
    iterator begin() const { return iterator(index_, head_); }
    iterator end() const { return iterator(index_, kNone); }
    bool empty() const { return head_ == kNone; }
    size_t size() const;
    BlobLocation front() const { return *begin(); }
    // The i-th location; std::out_of_range past the end.
    BlobLocation at(size_t i) const;
    BlobLocation operator[](size_t i) const { return at(i); }
    std::vector<BlobLocation> toVector() const;
    operator std::vector<BlobLocation>() const { return toVector(); }  // NOLINT: a copy
    friend bool operator==(const LocationRange& a, const std::vector<BlobLocation>& b) {
      return a.toVector() == b;
    }

   private:
    friend class BlobIndex;
    LocationRange(const BlobIndex* index, uint32_t head) : index_(index), head_(head) {}
    const BlobIndex* index_ = nullptr;
    uint32_t head_ = kNone;
  };

  // Iterates the ids in the order they were first added, each with its locations.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<BlobId, LocationRange>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;
    const value_type& operator*() const { return item_; }
    const value_type* operator->() const { return &item_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return record_ == other.record_; }

   private:
    friend class BlobIndex;
    const_iterator(const BlobIndex* index, uint32_t record)
        : record_(record), item_(BlobId(index, record), LocationRange(index, record)) {}
    uint32_t record_;
    value_type item_;
  };

  // The locations of every pack, for work that goes pack by pack: the pack's id and the numbers
  // of its locations (for locationAt and idAt) in the order they were added.
  struct PackLocations {
    SharedText packId;
    std::vector<uint32_t> locations;
  };

  BlobIndex();
  BlobIndex(const BlobIndex& other);
  BlobIndex& operator=(const BlobIndex& other);
  BlobIndex(BlobIndex&& other) noexcept;
  BlobIndex& operator=(BlobIndex&& other) noexcept;
  ~BlobIndex();

  // The number of distinct ids.
  size_t size() const noexcept { return idCount_; }
  bool empty() const noexcept { return idCount_ == 0; }
  // The number of locations.
  size_t locationCount() const noexcept { return locationCount_; }
  // Forgets every location, pack and index file.
  void clear();

  const_iterator begin() const;
  const_iterator end() const { return const_iterator(this, kNone); }
  const_iterator find(std::string_view id) const;
  size_t count(std::string_view id) const { return find(id) == end() ? 0 : 1; }
  // std::out_of_range when the id is not in the index.
  LocationRange at(std::string_view id) const;

  // Adds a location of `id` unless an equal one is there already. A location the compact form
  // cannot hold (an offset or a length of 4 GiB or more, a 254th type besides "data" and
  // "tree") is refused with code 1 and a detail naming the blob and the value; nothing is
  // added then. A pack's data never reaches 4 GiB (its header holds lengths as 32-bit numbers,
  // and writers close packs at a few MiB), so such a location cannot be right.
  VoidResult add(std::string_view id, const BlobLocation& location);
  // Replaces every location of `id` by `locations` (none: the id is removed). Refused as add
  // refuses, with the index unchanged.
  VoidResult assign(std::string_view id, const std::vector<BlobLocation>& locations);
  // Removes the id and its locations; the count removed (0 or 1).
  size_t erase(std::string_view id);

  // Records that index file `name` named `ids`, added to what it named before; ids the index
  // has no location for are passed over.
  void addIndexFile(const std::string& name, const std::vector<std::string_view>& ids);
  // The same for the ids of the locations added since beginIndexFile returned `file`, which
  // is how a load records a file without looking each id up twice.
  uint32_t beginIndexFile(const std::string& name);
  VoidResult add(std::string_view id, const BlobLocation& location, uint32_t file);
  // Sorts the file's ids once it is complete; the number of distinct ids it named.
  size_t endIndexFile(uint32_t file);
  size_t indexFileCount() const noexcept { return files_.size(); }
  // The names of the index files recorded, sorted.
  std::vector<std::string> indexFileNames() const;
  bool hasIndexFile(const std::string& name) const { return fileNumbers_.count(name) != 0; }
  // The ids index file `name` named, as texts; std::out_of_range for a file not recorded.
  std::set<std::string> idsOfIndexFile(const std::string& name) const;
  // Every file with its ids, for comparing two indexes.
  std::unordered_map<std::string, std::set<std::string>> indexFileIds() const;

  std::vector<PackLocations> locationsByPack() const;
  BlobLocation locationAt(uint32_t location) const;
  std::string idAt(uint32_t location) const;

  // One location as the index keeps it, for passes over every location (a prune's accounting,
  // a repack's plan) that need neither the id's text nor a copy of the pack id: `rawId` is null
  // for an id kept as text; `pack` is a number below packCount (packIdAt gives its id);
  // `number` is the location's for locationAt, idAt and compactAt; `single` tells that it is
  // its id's only location.
  enum class Kind : uint8_t { None, Data, Tree, Other };
  struct CompactLocation {
    const std::array<uint8_t, 32>* rawId;
    uint32_t number;
    uint32_t pack;
    uint32_t offset;
    uint32_t length;
    uint32_t uncompressedLength;
    Kind kind;
    bool single;
  };
  // Calls visit(const CompactLocation&) for every location, in the order they were added.
  template <class Visit>
  void forEachLocation(Visit&& visit) const;
  CompactLocation compactAt(uint32_t location) const { return compact(location); }
  // Packs are numbered as first named; a number may outlive its locations (erase, assign).
  size_t packCount() const noexcept { return packs_.size(); }
  const SharedText& packIdAt(uint32_t pack) const { return packs_.at(pack); }

  // Equal ids with equal locations in the same order; index files are not compared.
  friend bool operator==(const BlobIndex& a, const BlobIndex& b);

 private:
  friend class BlobId;
  using RawId = std::array<uint8_t, 32>;

  struct Record {
    RawId id;  // for a text id, its number in texts_ in the first four bytes
    uint32_t pack;
    uint32_t offset;
    uint32_t length;
    uint32_t uncompressedLength;
    uint32_t next;  // the id's next location, kNone for the last
    uint8_t type;   // number in types_
    uint8_t flags;
    uint16_t unused;
  };
  static_assert(sizeof(Record) == 56, "a record is meant to be 56 bytes");
  static constexpr uint8_t kHead = 1;    // the id's first location
  static constexpr uint8_t kTextId = 2;  // the id is a text, not 32 raw bytes
  static constexpr uint8_t kErased = 4;  // no longer part of the index
  static constexpr unsigned kBlockBits = 12;
  static constexpr uint32_t kBlockSize = 1u << kBlockBits;

  struct IndexFile {
    std::string name;
    std::vector<uint32_t> heads;  // sorted by number once the file is complete
  };

  // An id parsed once: its raw bytes, or the text it is.
  struct Key {
    bool isText = false;
    RawId raw{};
    std::string_view text;
  };
  static Key keyOf(std::string_view id);

  CompactLocation compact(uint32_t n) const {
    const Record& r = record(n);
    const Kind kind = r.type == 0   ? Kind::None
                      : r.type == 1 ? Kind::Data
                      : r.type == 2 ? Kind::Tree
                                    : Kind::Other;
    return CompactLocation{(r.flags & kTextId) != 0 ? nullptr : &r.id, n, r.pack, r.offset,
                           r.length, r.uncompressedLength, kind,
                           (r.flags & kHead) != 0 && r.next == kNone};
  }
  Record& record(uint32_t n) { return blocks_[n >> kBlockBits][n & (kBlockSize - 1)]; }
  const Record& record(uint32_t n) const {
    return blocks_[n >> kBlockBits][n & (kBlockSize - 1)];
  }
  uint32_t headOf(const Key& key) const;
  // The compact fields of a location, or an error; its pack and type are looked up or added.
  ResticResult<Record> encode(std::string_view id, const BlobLocation& location);
  BlobLocation decode(const Record& r) const;
  uint32_t append(const Record& r);
  void insertHead(const Key& key, uint32_t head);
  void removeHead(const Key& key);
  void growSlots();
  size_t slotOf(const RawId& raw) const;
  uint32_t nextHead(uint32_t from) const;
  std::string textOf(const Record& r) const;

  std::vector<std::unique_ptr<Record[]>> blocks_;
  uint32_t recordCount_ = 0;  // records appended, erased ones included
  size_t idCount_ = 0;
  size_t locationCount_ = 0;
  // Open addressing with linear probing: the number of the head record of each raw id, kNone
  // for a free slot; a power of two in size, at most three quarters full.
  std::vector<uint32_t> slots_;
  unsigned slotBits_ = 0;
  size_t rawIds_ = 0;
  std::unordered_map<std::string, uint32_t> textHeads_;
  std::vector<std::string> texts_;
  std::vector<SharedText> packs_;
  std::unordered_map<std::string_view, uint32_t> packNumbers_;  // views into packs_
  uint32_t lastPack_ = kNone;  // the pack the previous add named, looked up once per pack
  std::vector<SharedText> otherTypes_;  // types besides "", "data" and "tree" (numbers 3...)
  std::vector<IndexFile> files_;
  std::unordered_map<std::string, uint32_t> fileNumbers_;
};

template <class Visit>
void BlobIndex::forEachLocation(Visit&& visit) const {
  for (uint32_t n = 0; n < recordCount_; ++n) {
    if ((record(n).flags & kErased) == 0) visit(compact(n));
  }
}

}  // namespace brimlow
