// The shared texts and compact id sets of the in-memory index.

#include "core/RepositoryTypes.h"

#include <algorithm>
#include <cstddef>
#include <ostream>

#include "core/Encoding.h"

namespace brimlow {
namespace {

// The shared texts every location may name are never destroyed, so that no object that outlives
// the others at exit finds them gone.
const std::string& emptyText() {
  static const std::string* const empty = new std::string();
  return *empty;
}

// The 32 bytes of an id written as 64 lowercase hex digits; false for any other text, which then
// stays a text (upper case included: ids are compared as written).
bool rawIdOf(std::string_view id, std::array<uint8_t, 32>* raw) {
  return isObjectId(id) && fromHex(id, raw->data(), raw->size());
}

}  // namespace

SharedText::SharedText(std::string text) {
  // The blob types come from index files and pack headers over and over: they share one copy.
  static Rep* const data = new Rep{{0}, true, "data"};
  static Rep* const tree = new Rep{{0}, true, "tree"};
  if (text.empty()) return;
  if (text == data->text) {
    rep_ = data;
  } else if (text == tree->text) {
    rep_ = tree;
  } else {
    rep_ = new Rep{{1}, false, std::move(text)};
  }
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
  if (rep_ != other.rep_) {
    other.retain();
    release();
    rep_ = other.rep_;
  }
  return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  if (this != &other) {
    release();
    rep_ = other.rep_;
    other.rep_ = nullptr;
  }
  return *this;
}

const std::string& SharedText::str() const noexcept {
  return rep_ != nullptr ? rep_->text : emptyText();
}

void SharedText::retain() const noexcept {
  if (rep_ != nullptr && !rep_->permanent) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

void SharedText::release() noexcept {
  if (rep_ == nullptr || rep_->permanent) return;
  if (rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
  rep_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

bool BlobIdSet::insert(const std::string& id) {
  RawId raw;
  if (!rawIdOf(id, &raw)) return otherIds_.insert(id).second;
  auto at = std::lower_bound(hexIds_.begin(), hexIds_.end(), raw);
  if (at != hexIds_.end() && *at == raw) return false;
  hexIds_.insert(at, raw);
  return true;
}

template <typename Ids>
void BlobIdSet::insertEach(const Ids& ids) {
  std::vector<RawId> added;
  added.reserve(ids.size());
  for (const auto& id : ids) {
    RawId raw;
    if (rawIdOf(id, &raw)) {
      added.push_back(raw);
    } else {
      otherIds_.emplace(id);
    }
  }
  std::sort(added.begin(), added.end());
  const size_t before = hexIds_.size();
  hexIds_.insert(hexIds_.end(), added.begin(), added.end());
  std::inplace_merge(hexIds_.begin(), hexIds_.begin() + static_cast<std::ptrdiff_t>(before),
                     hexIds_.end());
  hexIds_.erase(std::unique(hexIds_.begin(), hexIds_.end()), hexIds_.end());
  hexIds_.shrink_to_fit();
}

void BlobIdSet::insertAll(const std::vector<std::string>& ids) { insertEach(ids); }

void BlobIdSet::insertAllViews(const std::vector<std::string_view>& ids) { insertEach(ids); }

size_t BlobIdSet::count(const std::string& id) const {
  RawId raw;
  if (!rawIdOf(id, &raw)) return otherIds_.count(id);
  return std::binary_search(hexIds_.begin(), hexIds_.end(), raw) ? 1 : 0;
}

std::set<std::string> BlobIdSet::toSet() const {
  std::set<std::string> ids = otherIds_;
  for (const RawId& raw : hexIds_) ids.insert(toHex(raw.data(), raw.size()));
  return ids;
}

std::ostream& operator<<(std::ostream& out, const BlobIdSet& ids) {
  out << '{';
  const char* separator = "";
  for (const std::string& id : ids.toSet()) {
    out << separator << id;
    separator = ", ";
  }
  return out << '}';
}

}  // namespace brimlow
