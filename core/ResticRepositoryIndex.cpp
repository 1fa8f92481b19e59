// Rebuilding the in-memory index from the files in the repository's "index" folder.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/FileIO.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/ResticRepository.h"
#include "core/SortOrders.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kCategory = "ResticRepository";

// Pack id text -> the one shared copy that every location in that pack holds.
using PackIdTable = std::unordered_map<std::string, SharedText>;

struct IndexedBlob {
  std::string id;
  BlobLocation location;
};

// One index file as read in the first pass: either its content, or the failure to report should
// the file turn out to be needed (no other file supersedes it).
struct IndexFileContent {
  std::string name;
  bool readable = false;
  ResticError error;
  std::string failureLog;  // WARNING line that goes with `error`, empty for none
  std::vector<std::string> supersedes;
  std::vector<IndexedBlob> blobs;
  std::vector<SharedText> skippedEntryPacks;  // pack id of every blob entry that was ignored
};

// What an index document's field held, as far as the loader cares: a missing field, a text, or
// something else (which makes reading it as a text a type error).
struct TextField {
  enum class Kind { Missing, Text, Other } kind = Kind::Missing;
  std::string text;
  const char* typeName = "";
};

// An offset or length as written: valid when a JSON number an unsigned 64-bit value can hold,
// a fraction truncated. Negative and out-of-range values are not positions in a file.
struct NumberField {
  bool valid = false;
  uint64_t value = 0;
};

struct RawBlobEntry {
  TextField id;
  TextField type;
  NumberField offset;
  NumberField length;
  NumberField uncompressedLength;
};

// One pack object of an index document as read: its id and, when "blobs" was a list, its
// entries.
struct PackState {
  TextField id;
  bool blobsIsArray = false;
  std::vector<RawBlobEntry> blobs;
};

// A type error in the words the JSON library uses for one, so that a document read as a
// stream fails with the same detail as one read whole.
[[noreturn]] void throwNotText(const TextField& field) {
  throw json::type_error::create(302, std::string("type must be string, but is ") + field.typeName,
                                 static_cast<const json*>(nullptr));
}

// The value of a text field the way json::value(key, "") reads it: "" when missing.
std::string textOf(TextField& field) {
  if (field.kind == TextField::Kind::Other) throwNotText(field);
  return std::move(field.text);
}

const SharedText& sharedPackId(std::string text, PackIdTable* packIds) {
  auto found = packIds->find(text);
  if (found != packIds->end()) return found->second;
  SharedText shared(text);
  return packIds->emplace(std::move(text), std::move(shared)).first->second;
}

// The entries of the packs that counted, in document order, into `content`; `packs` is emptied.
// Each pack's raw entries are let go as soon as they are taken, so the raw and the taken form
// of a large file are not both held.
void takePackEntries(std::vector<PackState>& packs, IndexFileContent* content,
                     PackIdTable* packIds) {
  for (PackState& pack : packs) {
    std::vector<RawBlobEntry> raws = std::move(pack.blobs);
    std::string text = textOf(pack.id);
    if (text.empty() || !pack.blobsIsArray) continue;
    const SharedText& packId = sharedPackId(std::move(text), packIds);
    for (RawBlobEntry& raw : raws) {
      std::string blobId = textOf(raw.id);
      if (blobId.empty()) continue;
      IndexedBlob indexed;
      indexed.location.packId = packId;
      indexed.location.offset = raw.offset.value;
      indexed.location.length = raw.length.value;
      indexed.location.type = textOf(raw.type);
      indexed.location.uncompressedLength =
          raw.uncompressedLength.valid ? raw.uncompressedLength.value : 0;
      if (!raw.offset.valid || !raw.length.valid || indexed.location.length == 0) {
        content->skippedEntryPacks.push_back(packId);
        continue;
      }
      indexed.id = std::move(blobId);
      content->blobs.push_back(std::move(indexed));
    }
  }
  packs.clear();
}

// Reads an index document as a stream of parser events instead of building the whole document
// first: an index names every blob of the repository, and its document tree would take many
// times the memory and time of the entries taken from it. What it collects is exactly what the
// document read whole gives: for a key given twice the later value counts, values of the wrong
// kind are passed over as the whole-document reader passes them over, and a text field that is
// not a text is the same type error.
class IndexDocumentReader {
 public:
  // `packIds` holds one shared copy of every pack id seen so far, which the entries take.
  IndexDocumentReader(IndexFileContent* content, PackIdTable* packIds)
      : content_(content), packIds_(packIds) {}

  bool rootIsObject() const { return rootIsObject_; }
  const std::string& parseError() const { return parseError_; }

  // --- parser events ---
  bool null() { return scalar(nullptr, "null"); }
  bool boolean(bool) { return scalar(nullptr, "boolean"); }
  bool number_integer(json::number_integer_t v) {
    NumberField n;
    n.valid = v >= 0;
    n.value = static_cast<uint64_t>(v);
    return scalar(&n, "number");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    NumberField n;
    n.valid = true;
    n.value = v;
    return scalar(&n, "number");
  }
  bool number_float(json::number_float_t d, const json::string_t&) {
    NumberField n;
    n.valid = d >= 0.0 && d < 18446744073709551616.0;
    n.value = n.valid ? static_cast<uint64_t>(d) : 0;
    return scalar(&n, "number");
  }
  bool string(json::string_t& text) {
    TextField field;
    field.kind = TextField::Kind::Text;
    field.text = std::move(text);
    return value(Value::Text, nullptr, &field, "string");
  }
  bool binary(json::binary_t&) { return scalar(nullptr, "binary"); }
  bool start_object(std::size_t) { return value(Value::Object, nullptr, nullptr, "object"); }
  bool start_array(std::size_t) { return value(Value::Array, nullptr, nullptr, "array"); }
  bool key(json::string_t& name) {
    frames_.back().key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    parseError_ = e.what();
    return false;
  }

 private:
  enum class Frame { Skip, Root, Supersedes, Packs, Pack, Blobs, Blob };
  enum class Value { Scalar, Text, Object, Array };
  struct Level {
    Frame frame;
    std::string key;  // the key whose value comes next (objects only)
  };

  bool scalar(const NumberField* number, const char* typeName) {
    return value(Value::Scalar, number, nullptr, typeName);
  }

  void open(Frame frame) { frames_.push_back(Level{frame, {}}); }

  // One value (a scalar, or the start of an object or array) where the innermost level wants it.
  bool value(Value kind, const NumberField* number, TextField* text, const char* typeName) {
    const bool nests = kind == Value::Object || kind == Value::Array;
    if (frames_.empty()) {
      rootIsObject_ = kind == Value::Object;
      if (nests) open(rootIsObject_ ? Frame::Root : Frame::Skip);
      return true;
    }
    Level& level = frames_.back();
    switch (level.frame) {
      case Frame::Skip:
        break;
      case Frame::Root:
        if (level.key == "supersedes") {
          content_->supersedes.clear();
          if (kind == Value::Array) {
            open(Frame::Supersedes);
            return true;
          }
        } else if (level.key == "packs") {
          packs_.clear();
          if (kind == Value::Array) {
            open(Frame::Packs);
            return true;
          }
        }
        break;
      case Frame::Supersedes:
        if (kind == Value::Text) content_->supersedes.push_back(std::move(text->text));
        break;
      case Frame::Packs:
        if (kind == Value::Object) {
          packs_.emplace_back();
          open(Frame::Pack);
          return true;
        }
        break;
      case Frame::Pack: {
        PackState& pack = packs_.back();
        if (level.key == "id") {
          pack.id = text != nullptr ? std::move(*text) : otherField(typeName);
        } else if (level.key == "blobs") {
          pack.blobs.clear();
          pack.blobsIsArray = kind == Value::Array;
          if (pack.blobsIsArray) {
            open(Frame::Blobs);
            return true;
          }
        }
        break;
      }
      case Frame::Blobs:
        if (kind == Value::Object) {
          packs_.back().blobs.emplace_back();
          open(Frame::Blob);
          return true;
        }
        break;
      case Frame::Blob: {
        RawBlobEntry& blob = packs_.back().blobs.back();
        const NumberField none;
        const NumberField& n = number != nullptr ? *number : none;
        if (level.key == "id") {
          blob.id = text != nullptr ? std::move(*text) : otherField(typeName);
        } else if (level.key == "type") {
          blob.type = text != nullptr ? std::move(*text) : otherField(typeName);
        } else if (level.key == "offset") {
          blob.offset = n;
        } else if (level.key == "length") {
          blob.length = n;
        } else if (level.key == "uncompressed_length") {
          blob.uncompressedLength = n;
        }
        break;
      }
    }
    if (nests) open(Frame::Skip);
    return true;
  }

  static TextField otherField(const char* typeName) {
    TextField field;
    field.kind = TextField::Kind::Other;
    field.typeName = typeName;
    return field;
  }

  bool close() {
    const Frame frame = frames_.back().frame;
    frames_.pop_back();
    if (frame == Frame::Root) takePackEntries(packs_, content_, packIds_);
    return true;
  }

  IndexFileContent* content_;
  PackIdTable* packIds_;
  std::vector<Level> frames_;
  std::vector<PackState> packs_;
  bool rootIsObject_ = false;
  std::string parseError_;
};

// Reads the shape of index document that writers of this format produce, compact or indented
// and with the keys in any order: an object with "supersedes" (a list of texts) and "packs" (a
// list of objects with "id" and "blobs", each blob an object with "id", "type", "offset",
// "length" and "uncompressed_length"), texts of plain ASCII without escapes, and numbers that are
// unsigned integers. That is all but the whole of a load's parsing, and read here it costs a
// fraction of what the general reader's events cost. Anything else (another key, a key given
// twice, another kind of value, an escape, a fraction, a syntax error) makes it give up and
// return false, with `supersedes` and `packs` as they were; the general reader then reads the
// document, with its rules for those cases and its error messages.
class PlainIndexReader {
 public:
  PlainIndexReader(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}

  bool read(std::vector<std::string>* supersedes, std::vector<PackState>* packs) {
    std::vector<std::string> names;
    std::vector<PackState> read;
    unsigned seen = 0;
    const bool ok = object([&](std::string_view key) {
      if (key == "supersedes" && once(&seen, 1)) {
        return list([&] {
          std::string_view name;
          if (!text(&name)) return false;
          names.emplace_back(name);
          return true;
        });
      }
      if (key == "packs" && once(&seen, 2)) return list([&] { return pack(&read); });
      return false;
    });
    skipSpace();
    if (!ok || at_ != end_) return false;
    *supersedes = std::move(names);
    *packs = std::move(read);
    return true;
  }

 private:
  static bool once(unsigned* seen, unsigned bit) {
    if ((*seen & bit) != 0) return false;
    *seen |= bit;
    return true;
  }

  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool take(char c) {
    skipSpace();
    if (at_ == end_ || *at_ != static_cast<uint8_t>(c)) return false;
    ++at_;
    return true;
  }

  // A text of ASCII without control characters or escapes, as it stands in the document.
  bool text(std::string_view* out) {
    if (!take('"')) return false;
    const uint8_t* start = at_;
    while (at_ != end_ && *at_ != '"') {
      if (*at_ == '\\' || *at_ < 0x20 || *at_ >= 0x80) return false;
      ++at_;
    }
    if (at_ == end_) return false;
    *out = std::string_view(reinterpret_cast<const char*>(start),
                            static_cast<size_t>(at_ - start));
    ++at_;
    return true;
  }

  // An unsigned integer without a sign, fraction, exponent or leading zero.
  bool number(NumberField* out) {
    skipSpace();
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    if (*at_ == '0' && at_ + 1 != end_ && at_[1] >= '0' && at_[1] <= '9') return false;
    uint64_t value = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      const uint64_t digit = *at_ - '0';
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    out->valid = true;
    out->value = value;
    return true;
  }

  // An object whose every member `member` reads (given its key, positioned before the value).
  template <typename Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!text(&key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

  template <typename Item>
  bool list(Item&& item) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!item()) return false;
    } while (take(','));
    return take(']');
  }

  bool textField(TextField* field) {
    std::string_view value;
    if (!text(&value)) return false;
    field->kind = TextField::Kind::Text;
    field->text.assign(value.data(), value.size());
    return true;
  }

  bool pack(std::vector<PackState>* packs) {
    PackState& pack = packs->emplace_back();
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key == "id" && once(&seen, 1)) return textField(&pack.id);
      if (key == "blobs" && once(&seen, 2)) {
        pack.blobsIsArray = true;
        return list([&] { return blob(&pack.blobs); });
      }
      return false;
    });
  }

  bool blob(std::vector<RawBlobEntry>* blobs) {
    RawBlobEntry& blob = blobs->emplace_back();
    unsigned seen = 0;
    return object([&](std::string_view key) {
      if (key == "id" && once(&seen, 1)) return textField(&blob.id);
      if (key == "type" && once(&seen, 2)) return textField(&blob.type);
      if (key == "offset" && once(&seen, 4)) return number(&blob.offset);
      if (key == "length" && once(&seen, 8)) return number(&blob.length);
      if (key == "uncompressed_length" && once(&seen, 16)) {
        return number(&blob.uncompressedLength);
      }
      return false;
    });
  }

  const uint8_t* at_;
  const uint8_t* const end_;
};

IndexFileContent readIndexFile(const fs::path& file, const MasterKey& key,
                               platform::FileSystem& files, PackIdTable* packIds) {
  IndexFileContent content;
  content.name = pathFilenameToUtf8(file);
  const std::string fullPath = pathToUtf8(file);
  auto fail = [&](ResticError error, std::string logLine) {
    content.error = std::move(error);
    content.failureLog = std::move(logLine);
    return std::move(content);
  };

  ResticResult<Bytes> stored = readFileBytes(fullPath, &files);
  if (!stored.ok) {
    return fail(stored.error, "loadIndexFiles: failed to open index '" + fullPath + "'");
  }
  ResticResult<Bytes> plain = decryptResticBlob(stored.value, key);
  Bytes().swap(stored.value);
  if (!plain.ok) {
    return fail(makeCorruptError("Failed to decrypt index file", content.name),
                "loadIndexFiles: failed to decrypt index '" + content.name + "'");
  }
  ResticResult<Bytes> text = decodeRepositoryJson(plain.value, content.name);
  Bytes().swap(plain.value);
  if (!text.ok) return fail(text.error, "");
  auto forget = [&] {
    content.supersedes.clear();
    content.blobs.clear();
    content.skippedEntryPacks.clear();
  };
  {
    std::vector<PackState> packs;
    PlainIndexReader plain(text.value.data(), text.value.data() + text.value.size());
    if (plain.read(&content.supersedes, &packs)) {
      takePackEntries(packs, &content, packIds);
      content.readable = true;
      return content;
    }
  }
  IndexDocumentReader reader(&content, packIds);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.value.begin(), text.value.end(), &reader,
                             json::input_format_t::json, true, false);
  } catch (const json::exception& e) {
    forget();
    return fail(makeCorruptError("Index file is not valid JSON", content.name + ": " + e.what()),
                "loadIndexFiles: index '" + content.name + "' contains invalid JSON");
  }
  if (!parsed) {
    forget();
    return fail(makeCorruptError("Index file is not valid JSON",
                                 content.name + ": " + reader.parseError()),
                "");
  }
  if (!reader.rootIsObject()) {
    forget();
    return fail(makeCorruptError("Index file is not valid JSON", content.name),
                "loadIndexFiles: index '" + content.name + "' contains invalid JSON");
  }
  content.readable = true;
  return content;
}

}  // namespace

VoidResult ResticRepository::loadIndexFiles() {
  ResticError notOpen;
  if (!requireOpen(indexDir, &notOpen)) return notOpen;
  Logger& log = Logger::instance();

  clearBlobCache();
  clearReadCache();

  std::lock_guard<std::mutex> lock(*indexMutex_);
  blobIndex_.clear();

  try {
    const fs::path dir = utf8ToWidePath(indexDir);
    platform::FileStatus folder;
    const int statError = this->files().stat(indexDir, &folder);
    if (platform::isNotFound(statError) ||
        (statError == 0 && folder.type() != platform::FileType::Folder)) {
      log.log(kCategory, LogWarning, "loadIndexFiles: index directory missing '%s'",
              indexDir.c_str());
      return ResticError(IoError, "Repository index directory missing", indexDir);
    }
    if (statError != 0) {
      return makeIoError("Failed to examine repository index directory", dir, statError);
    }

    // Only object ids name index files; anything else (a temporary file left by an interrupted
    // write above all) is not an index and must not make the repository unopenable.
    ResticResult<std::vector<platform::FolderEntry>> listed = listFolder(
        indexDir, "Failed to list repository index directory", &this->files(), Links::Follow);
    if (!listed.ok) return listed.error;
    std::vector<std::string> files;
    for (platform::FolderEntry& entry : listed.value) {
      if (isObjectId(entry.name) && entry.type == platform::FileType::Regular) {
        files.push_back(std::move(entry.name));
      }
    }
    std::sort(files.begin(), files.end());

    // Adds one file's entries and records the ids it names; the value is how many distinct ids
    // it named. An entry the index cannot hold is left out, and why goes into `refusals`.
    auto addIndexFile = [&](IndexFileContent& content, std::vector<std::string>* refusals) {
      const uint32_t file = blobIndex_.beginIndexFile(content.name);
      for (IndexedBlob& blob : content.blobs) {
        VoidResult added = blobIndex_.add(blob.id, blob.location, file);
        if (!added.ok) {
          refusals->push_back("loadIndexFiles: ignoring blob entry in index '" + content.name +
                              "': " + added.error.message + ", " + added.error.detail);
        }
      }
      std::vector<IndexedBlob>().swap(content.blobs);
      return blobIndex_.endIndexFile(file);
    };
    // Whether a file counts depends on every "supersedes" list, so that it does not depend on how
    // its name sorts against the file replacing it, and a replaced file never takes away
    // locations that a live file contributes. A replaced file that cannot be read is no loss:
    // nothing of it would be used.
    //
    // Files are read one at a time and each goes into the index as soon as it is read, so that
    // only one file's entries are ever held beside the index. That is right as long as no file
    // read later replaces one already taken in and no file that counts failed: the usual case.
    // Otherwise, with every list known, the index is built once more from the files that count,
    // exactly as if the lists had been known from the start (the log lines of the first pass are
    // held back until it is known which pass they belong to).
    PackIdTable packIds;
    std::unordered_set<std::string> superseded;
    std::vector<std::string> taken;  // files taken in by the first pass, in order
    struct Logged {
      std::vector<SharedText> skippedEntryPacks;
      std::vector<std::string> refusals;
      size_t count = 0;
    };
    std::vector<Logged> logged;  // what the first pass logs for each file in `taken`
    bool failed = false;
    for (const std::string& file : files) {
      IndexFileContent content = readIndexFile(dir / file, masterKey, this->files(), &packIds);
      for (const std::string& name : content.supersedes) {
        if (name != content.name) superseded.insert(name);
      }
      if (failed || superseded.count(content.name) != 0) continue;
      if (!content.readable) {
        failed = true;  // whether it counts is known only at the end
        continue;
      }
      Logged lines{std::move(content.skippedEntryPacks), {}, 0};
      lines.count = addIndexFile(content, &lines.refusals);
      logged.push_back(std::move(lines));
      taken.push_back(content.name);
    }
    auto logIndexFile = [&](const std::string& name, const Logged& lines) {
      for (const SharedText& packId : lines.skippedEntryPacks) {
        log.log(kCategory, LogWarning,
                "loadIndexFiles: ignoring blob entry in pack '%s' due to invalid offset/length",
                packId.c_str());
      }
      for (const std::string& refusal : lines.refusals) {
        log.log(kCategory, LogWarning, "%s", refusal.c_str());
      }
      log.log(kCategory, LogDebug, "loadIndexFiles: indexed %zu blobs from '%s'", lines.count,
              name.c_str());
    };
    const bool firstPassStands =
        !failed && std::none_of(taken.begin(), taken.end(), [&](const std::string& name) {
          return superseded.count(name) != 0;
        });
    if (firstPassStands) {
      for (size_t i = 0; i < taken.size(); ++i) logIndexFile(taken[i], logged[i]);
    } else {
      blobIndex_.clear();
      for (const std::string& file : files) {
        if (superseded.count(file) != 0) continue;
        IndexFileContent content = readIndexFile(dir / file, masterKey, this->files(), &packIds);
        if (!content.readable) {
          if (!content.failureLog.empty()) {
            log.log(kCategory, LogWarning, "%s", content.failureLog.c_str());
          }
          return content.error;
        }
        Logged lines{std::move(content.skippedEntryPacks), {}, 0};
        lines.count = addIndexFile(content, &lines.refusals);
        logIndexFile(content.name, lines);
      }
    }

    log.log(kCategory, LogInfo, "loadIndexFiles: completed with %zu index files and %zu blobs",
            blobIndex_.indexFileCount(), blobIndex_.size());
    return VoidResult::success();
  } catch (const fs::filesystem_error& e) {
    return makeIoError("Failed to list repository index directory", e.path1(), e.code().value());
  } catch (const json::exception& e) {
    return makeCorruptError("Index file is not valid JSON", e.what());
  } catch (const std::exception& e) {
    return ResticError(InternalError, "Failed to load index files", e.what());
  }
}

}  // namespace brimlow
