#pragma once
// What a walk over the snapshots needs of one tree: the trees below it and the data blobs of
// its files, as 32-byte ids, with the name of each node that refers to something (to say
// where a problem was met). The document is read as a stream of parser events
// (core/TreeDocumentReader.h) and nothing else of a node is kept, so a folder of a hundred
// thousand files costs its ids and names, not its parsed document.
//
// The reading follows the snapshot listing's: a node whose "name" is absent or empty is passed
// over; "name", "type" and "subtree" must be strings when given (null counts as absent); a
// folder ("dir") goes on at its "subtree" when that is not empty, and a file ("file") is made
// of the ids in its "content". Because the walk promises that a snapshot restores, every id it
// is to follow must be an object id (64 lowercase hex digits): a subtree or content id of any
// other form (a content element that is not a string included) makes the tree invalid, as does
// a "content" of a file that is neither an array nor null.
//
// Stateless; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ResticResult.h"

namespace brimlow {

// A blob id as its 32 raw bytes.
using RawBlobId = std::array<uint8_t, 32>;

struct TreeReferences {
  // A reference and the node it belongs to (a number into the names).
  struct Reference {
    RawBlobId id;
    uint32_t node = 0;
  };
  std::vector<Reference> subtrees;
  std::vector<Reference> data;

  // The node's unescaped name (the file name's bytes).
  std::string_view name(uint32_t node) const;
  size_t nodeCount() const { return nameEnds_.size(); }

  void clear();
  // Adds a node's name; the number to refer to it by.
  uint32_t addNode(std::string_view name);

 private:
  std::string names_;
  std::vector<uint32_t> nameEnds_;
};

// Reads tree document `text` into `out` (cleared first). Failures are code 5 with the tree id
// in the detail: "Tree blob not valid JSON", "Tree nodes field invalid", and "Tree node field
// invalid" (detail: the id, ": " and the field).
VoidResult readTreeReferences(const uint8_t* text, size_t size, const std::string& treeId,
                              TreeReferences* out);

}  // namespace brimlow
