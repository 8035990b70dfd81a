// A YAML text read into a tree of nodes that keeps what the roster rules need
// and most readers drop: each scalar's text exactly as written and whether it
// was plain or quoted (so `key:`, `key: ~` and `key: ""` stay apart), every
// key of a mapping in order, repeats included, and the line and column of
// every node.
//
// A roster may come from anyone, so the reader bounds what a small text can
// cost: nesting is limited, and an alias is linked to its anchor's node rather
// than copied, with the total size of the aliased nodes capped. Node storage is
// flat, so no step here recurses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::registry::yaml {

// At most this many mappings and sequences nest, the outermost included.
inline constexpr std::size_t kMaxDepth = 127;
// At most this many nodes may be reached through aliases in one text.
inline constexpr std::uint64_t kMaxAliasedNodes = 100'000;

// A place in the text, both counted from 1; line 0 when unknown.
struct Mark {
  int line = 0;
  int column = 0;
};

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping };

enum class ScalarStyle : std::uint8_t {
  Plain,
  Quoted,  // single or double quotes
  Block,   // literal or folded
};

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  Mark mark;
  std::string_view text;  // a scalar's text, escapes decoded; held by the document
  // A sequence's elements; a mapping's keys and values in turn (key, value,
  // key, value...). An alias is a pointer to its anchor's node.
  std::span<const Node* const> items;  // held by the document
  std::uint32_t height = 1;            // levels of mappings and sequences, this one included
  std::uint64_t size = 1;              // nodes once aliases are expanded, capped past the alias limit

  [[nodiscard]] bool is_scalar() const noexcept { return kind == NodeKind::Scalar; }
  // A plain scalar written as nothing at all, e.g. the value of `key:`.
  [[nodiscard]] bool is_empty_plain() const noexcept {
    return kind == NodeKind::Scalar && style == ScalarStyle::Plain && text.empty();
  }
  // A plain scalar that the YAML core schema reads as null: nothing, `~`, `null`.
  [[nodiscard]] bool is_null() const noexcept;
};

class Document {
 public:
  [[nodiscard]] const Node& root() const noexcept { return *root_; }

 private:
  friend class Builder;
  // A copy of `text` that lives as long as the document. Scalar texts share
  // large blocks, so a document of many scalars is freed in a few steps
  // rather than one per text.
  std::string_view keep(std::string_view text);
  // The same for a collection's items, once all of them are known.
  std::span<const Node* const> keep(std::span<const Node* const> items);

  std::deque<Node> nodes_;  // stable addresses for the pointers in `items`
  std::vector<std::unique_ptr<char[]>> texts_;
  char* free_text_ = nullptr;  // the unused end of the last block
  std::size_t text_left_ = 0;
  std::vector<std::unique_ptr<const Node*[]>> items_;
  const Node** free_items_ = nullptr;
  std::size_t items_left_ = 0;
  const Node* root_ = nullptr;
};

// A refusal: the problem, and where it was found when known.
struct Error {
  std::string message;
  Mark mark;
};

// Appends " at line {} column {}" when the mark is known.
void append_position(std::string& message, Mark mark);

// Reads a text that must hold exactly one document.
std::expected<Document, Error> parse(std::string_view text);

// How the YAML core schema reads a plain scalar.
enum class PlainKind : std::uint8_t { Null, Bool, Int, Float, String };
PlainKind classify_plain(std::string_view text) noexcept;

}  // namespace corvane::registry::yaml
