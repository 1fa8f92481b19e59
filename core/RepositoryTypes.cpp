// The shared texts of the in-memory index.

#include "core/RepositoryTypes.h"

#include <ostream>

namespace brimlow {
namespace {

// The shared texts every location may name are never destroyed, so that no object that outlives
// the others at exit finds them gone.
const std::string& emptyText() {
  static const std::string* const empty = new std::string();
  return *empty;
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

}  // namespace brimlow
