#pragma once
// The one reader of tree documents ({"nodes": [...]}) for every part of the program that walks
// trees: the backup's parent trees, the restore and the snapshot listing (with the mount behind
// it). The text goes through the JSON library's parser as a stream of events, and each node is
// handed to the caller as it is read: the parsed document of a large folder takes many times its
// stored size, and none of the callers needs more than one node at a time.
//
// What makes a tree is decided here, once, the same for every caller: the text is strict JSON
// (no comments, nothing but white space after the value), its root is an object, and its "nodes"
// member is an array, or null or absent (no nodes). A member given twice counts as its last, as
// a parsed document keeps it: each "nodes" member restarts the nodes. Elements of "nodes" that
// are not objects are passed over; members of the root other than "nodes" are read and dropped.
//
// Two ways in: readTreeDocument hands a node's members to a sink as parser events, for a caller
// that keeps only a few fields of each node; readTreeDocumentNodes hands each node as a parsed
// object. Both go through the full parser. In front of them, for the trees this program writes,
// a fast path (readCanonicalTreeDocument, at the end of this file) reads the one form they are
// written in without a parser and refuses everything else, which then goes to the full parser
// (readTreeDocumentFast does both). Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResticResult.h"

namespace brimlow {

struct TreeDocumentResult {
  enum class Fault { None, NotJson, NotAnObject, NodesInvalid };
  Fault fault = Fault::None;
  // For NotJson: the parser's message (what its parse error says).
  std::string parseError;
  bool ok() const { return fault == Fault::None; }
};

// The sink of readTreeDocument. It has:
//   void restart();    a "nodes" member begins (or one that holds no nodes): drop the nodes so far
//   void beginNode();  an element of "nodes" that is an object begins
//   void endNode();    and ends
// and, for everything between (the node's members; the node's own braces are not passed on),
// the JSON library's SAX events without their return values: null(), boolean(bool),
// number_integer(nlohmann::json::number_integer_t), number_unsigned(...unsigned_t),
// number_float(double, const std::string&), string(std::string&) and key(std::string&) (the
// text may be moved from), start_object(), start_array(), end_object(), end_array().
// A sink that throws ends the read with its exception.
template <typename Sink>
class TreeDocumentEvents {
 public:
  using json = nlohmann::json;

  explicit TreeDocumentEvents(Sink& sink) : sink_(sink) {}

  TreeDocumentResult result() const {
    TreeDocumentResult result;
    if (!parseError_.empty()) {
      result.fault = TreeDocumentResult::Fault::NotJson;
      result.parseError = parseError_;
    } else if (!rootIsObject_) {
      result.fault = TreeDocumentResult::Fault::NotAnObject;
    } else if (!nodesValid_) {
      result.fault = TreeDocumentResult::Fault::NodesInvalid;
    }
    return result;
  }

  // --- the parser's events ---
  bool null() {
    if (place_ == Place::Node) sink_.null();
    return scalar(true);
  }
  bool boolean(bool value) {
    if (place_ == Place::Node) sink_.boolean(value);
    return scalar(false);
  }
  bool number_integer(json::number_integer_t value) {
    if (place_ == Place::Node) sink_.number_integer(value);
    return scalar(false);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (place_ == Place::Node) sink_.number_unsigned(value);
    return scalar(false);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    if (place_ == Place::Node) sink_.number_float(value, text);
    return scalar(false);
  }
  bool string(json::string_t& text) {
    if (place_ == Place::Node) sink_.string(text);
    return scalar(false);
  }
  bool binary(json::binary_t&) { return scalar(false); }  // JSON text has none
  bool key(json::string_t& name) {
    if (place_ == Place::Node) {
      sink_.key(name);
    } else if (place_ == Place::Root) {
      atNodes_ = name == "nodes";
    }
    return true;
  }

  bool start_object(std::size_t) {
    switch (place_) {
      case Place::Start:
        rootIsObject_ = true;
        place_ = Place::Root;
        return true;
      case Place::Root:
        if (atNodes_) nodesMember(false);
        skip(Place::Root);
        return true;
      case Place::Nodes:
        sink_.beginNode();
        place_ = Place::Node;
        nested_ = 0;
        return true;
      default:
        return open([&] { sink_.start_object(); });
    }
  }
  bool start_array(std::size_t) {
    switch (place_) {
      case Place::Start:
        skip(Place::End);
        return true;
      case Place::Root:
        if (atNodes_) {
          nodesMember(true);
          place_ = Place::Nodes;
        } else {
          skip(Place::Root);
        }
        return true;
      case Place::Nodes:
        skip(Place::Nodes);
        return true;
      default:
        return open([&] { sink_.start_array(); });
    }
  }
  bool end_object() {
    if (place_ == Place::Root) {
      place_ = Place::End;
    } else if (place_ == Place::Node && nested_ == 0) {
      sink_.endNode();
      place_ = Place::Nodes;
    } else {
      close([&] { sink_.end_object(); });
    }
    return true;
  }
  bool end_array() {
    if (place_ == Place::Nodes) {
      place_ = Place::Root;
    } else {
      close([&] { sink_.end_array(); });
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    parseError_ = error.what();
    return false;
  }

 private:
  // Where the next event belongs. Skip: inside a value nobody reads (`nested_` deep), after
  // which the read goes on at `resume_`.
  enum class Place : uint8_t { Start, Root, Nodes, Node, Skip, End };

  bool scalar(bool isNull) {
    if (place_ == Place::Start) {
      place_ = Place::End;
    } else if (place_ == Place::Root && atNodes_) {
      nodesMember(isNull);
    }
    return true;
  }
  // A "nodes" member begins; only an array or null holds a tree.
  void nodesMember(bool valid) {
    sink_.restart();
    nodesValid_ = valid;
  }
  void skip(Place resume) {
    resume_ = resume;
    place_ = Place::Skip;
    nested_ = 1;
  }
  // A value that nests begins or ends inside a node (passed on) or inside a skipped value.
  template <typename Forward>
  bool open(Forward&& forward) {
    if (place_ == Place::Node) forward();
    if (place_ == Place::Node || place_ == Place::Skip) ++nested_;
    return true;
  }
  template <typename Forward>
  void close(Forward&& forward) {
    if (place_ == Place::Node) {
      forward();
      --nested_;
    } else if (place_ == Place::Skip && --nested_ == 0) {
      place_ = resume_;
    }
  }

  Sink& sink_;
  Place place_ = Place::Start;
  Place resume_ = Place::End;
  size_t nested_ = 0;
  bool atNodes_ = false;      // the root member being read is "nodes"
  bool rootIsObject_ = false;
  bool nodesValid_ = true;    // an absent "nodes" is a tree without nodes
  std::string parseError_;
};

// The error of a read that failed (`result` not ok), the same for every reader of trees, with
// the tree's id in its detail: code 5 "Tree blob not valid JSON" (the id, then ": " and the
// parser's message when there is one) or "Tree nodes field invalid".
ResticError treeDocumentError(const TreeDocumentResult& result, const std::string& treeId);

// Reads the tree document `text` (see the top of this file), handing its nodes to `sink`.
template <typename Sink>
TreeDocumentResult readTreeDocument(const uint8_t* text, size_t size, Sink& sink) {
  TreeDocumentEvents<Sink> events(sink);
  nlohmann::json::sax_parse(text, text + size, &events, nlohmann::json::input_format_t::json,
                            true, false);
  return events.result();
}

// The same, each node handed to `onNode` as a parsed object (which it may move from), and
// `onRestart` called where a "nodes" member begins.
TreeDocumentResult readTreeDocumentNodes(const uint8_t* text, size_t size,
                                         const std::function<void()>& onRestart,
                                         const std::function<void(nlohmann::json&)>& onNode);

// --- The fast path: documents in this program's own form ------------------------------------
//
// This program writes a tree as the JSON library's compact dump of {"nodes":[...]}: no white
// space, every object's keys in strictly ascending byte order, integers only, strings that are
// UTF-8 without control characters and whose only escapes are \" and \\. In that form a node's
// text is its own compact serialisation, member by member, so a caller may take what it needs
// from the text as it lies (a digest of some members' text, say) and build no document at all.
//
// readCanonicalTreeDocument accepts exactly that: `{"nodes":[`, objects in that form separated
// by ',' (values at most 32 deep, integers of at most 18 digits, without "-0" or a leading
// zero), `]}`, then nothing but white space. It refuses anything else, at the first byte outside
// the form: another writer's trees, white space inside, a key out of order or given twice,
// fractions, exponents, longer integers, any other escape (\n, \u00e9, ...), text that is not
// UTF-8, elements of "nodes" that are not objects, members of the root besides "nodes", a null
// or absent "nodes", and everything the full parser refuses. A refusal is no verdict: the text
// is then the full parser's to read (readTreeDocumentFast), and what it makes of it stands, so
// a tree in another form reads as the same tree either way.

// The sink of readCanonicalTreeDocument.
class CanonicalTreeSink {
 public:
  virtual ~CanonicalTreeSink() = default;
  virtual void beginNode() = 0;
  // One member of the node, in the text's order: its key (unescaped), its whole text
  // ("key":value) and its value's text, as they lie in the document.
  virtual void member(const std::string& key, std::string_view member, std::string_view value) = 0;
  virtual void endNode() = 0;
};

// True when the whole of `text` is a tree document in the form above, each of its nodes handed
// to `sink`; false as soon as the text leaves the form, when the sink may have seen some of its
// nodes (the last perhaps without endNode), which the caller then drops.
bool readCanonicalTreeDocument(const uint8_t* text, size_t size, CanonicalTreeSink& sink);

// For the values a CanonicalTreeSink is handed: a string's text (with its quotes) decoded into
// `out`, false for a value that is no string; and the strings of an array whose elements are
// all strings, false (with `out` empty) for any other value.
bool canonicalString(std::string_view value, std::string* out);
bool canonicalStrings(std::string_view value, std::vector<std::string>* out);

// The fast path with the full parser behind it: the nodes of a text in the form above go to
// `fast` and the result is ok; any other text, after `onRestart` (the caller drops what `fast`
// was handed), is read by readTreeDocumentNodes, whose nodes and verdict are the result.
TreeDocumentResult readTreeDocumentFast(const uint8_t* text, size_t size,
                                        CanonicalTreeSink& fast,
                                        const std::function<void()>& onRestart,
                                        const std::function<void(nlohmann::json&)>& onNode);

}  // namespace brimlow
