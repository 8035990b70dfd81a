#include "registry/yaml.h"

#include <libfyaml.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "registry/cite.h"
#include "text/concat.h"
#include "text/utf8.h"

namespace corvane::registry::yaml {

namespace {

bool is_digit(char c, int base) {
  switch (base) {
    case 8: return c >= '0' && c <= '7';
    case 10: return c >= '0' && c <= '9';
    default: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

bool all_digits(std::string_view s, int base) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [base](char c) { return is_digit(c, base); });
}

bool is_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )?, with a digit before the exponent
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i], 10)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i], 10)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    return all_digits(s.substr(i), 10);
  }
  return i == s.size();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

void append_unescaped(std::string_view line, std::string& out) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    out += line[i];
    if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') ++i;
  }
}

// The text of a single-quoted scalar from what stands between its quotes:
// `''` is one quote, and line breaks fold as YAML says: a break between two
// lines of text is a space, one followed by empty lines gives a line feed per
// empty line, and the blanks around a break are dropped.
std::string decode_single_quoted(std::string_view raw) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0;;) {
    std::size_t at = raw.find_first_of("\r\n", from);
    if (at == std::string_view::npos) {
      lines.push_back(raw.substr(from));
      break;
    }
    lines.push_back(raw.substr(from, at - from));
    from = at + (raw[at] == '\r' && at + 1 < raw.size() && raw[at + 1] == '\n' ? 2 : 1);
  }
  std::string out;
  if (lines.size() == 1) {
    append_unescaped(lines[0], out);
    return out;
  }
  append_unescaped(trim_end(lines[0]), out);
  std::size_t empty_lines = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    std::string_view line = trim_start(lines[i]);
    if (!last) line = trim_end(line);
    if (line.empty() && !last) {
      ++empty_lines;
      continue;
    }
    out.append(empty_lines == 0 ? 1 : empty_lines, empty_lines == 0 ? ' ' : '\n');
    empty_lines = 0;
    append_unescaped(line, out);
  }
  return out;
}

Mark to_mark(const fy_mark* m) {
  if (m == nullptr) return {};
  return {m->line + 1, m->column + 1};
}

// The token's text, valid while its event is.
std::string_view token_view(fy_token* token) {
  std::size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text == nullptr ? std::string_view() : std::string_view(text, len);
}

std::string token_text(fy_token* token) { return std::string(token_view(token)); }

// A document keeps its texts and items in blocks of this many elements; one
// longer than a quarter of a block gets a block of its own.
constexpr std::size_t kBlock = std::size_t{8} << 10;

// Copies `from` into the blocks, taking a new block when the last one is full.
template <class T>
std::span<const T> keep_in_blocks(std::span<const T> from, std::vector<std::unique_ptr<T[]>>& blocks,
                                  T*& free, std::size_t& left) {
  if (from.empty()) return {};
  T* at = nullptr;
  if (from.size() > kBlock / 4) {
    at = blocks.emplace_back(std::make_unique_for_overwrite<T[]>(from.size())).get();
  } else {
    if (from.size() > left) {
      free = blocks.emplace_back(std::make_unique_for_overwrite<T[]>(kBlock)).get();
      left = kBlock;
    }
    at = free;
    free += from.size();
    left -= from.size();
  }
  std::copy(from.begin(), from.end(), at);
  return {at, from.size()};
}

constexpr std::string_view kSecondDocument = "more than one document: a roster text holds exactly one";

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

// Returns an event to its parser however the event loop is left.
class Event {
 public:
  Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { fy_parser_event_free(parser_, event_); }
  fy_event* operator->() const { return event_; }
  fy_event* get() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

}  // namespace

bool Node::is_null() const noexcept {
  return kind == NodeKind::Scalar && style == ScalarStyle::Plain && classify_plain(text) == PlainKind::Null;
}

void append_position(std::string& message, Mark mark) {
  if (mark.line <= 0) return;
  message += text::concat(" at line ", std::to_string(mark.line), " column ", std::to_string(mark.column));
}

PlainKind classify_plain(std::string_view s) noexcept {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return PlainKind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return PlainKind::Bool;
  }
  if (s.starts_with("0o") && all_digits(s.substr(2), 8)) return PlainKind::Int;
  if (s.starts_with("0x") && all_digits(s.substr(2), 16)) return PlainKind::Int;
  std::string_view digits = s;
  if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
  if (all_digits(digits, 10)) return PlainKind::Int;
  return is_float(s) ? PlainKind::Float : PlainKind::String;
}

// Turns the parser's events into nodes, keeping the open mappings and
// sequences on an explicit stack.
class Builder {
 public:
  std::expected<Document, Error> run(std::string_view text);

 private:
  struct Open {
    Node* node;
    std::string anchor;  // empty when the node has none
    std::size_t first;   // where its items start in `pending_`
  };

  std::optional<Error> on_event(const Event& event);
  std::optional<Error> open(NodeKind kind, const Event& event);
  void close();
  std::optional<Error> alias(const Event& event);
  void scalar(const Event& event);
  // Hands a finished node to its parent (or makes it the root) and names it
  // for later aliases.
  void finish(const Node* node, const std::string& anchor);
  Mark mark_of(const Event& event);

  std::string_view text_;
  Document doc_;
  std::vector<Open> open_;
  // The items of the open collections, innermost last; a collection's move
  // to the document when it closes.
  std::vector<const Node*> pending_;
  std::unordered_map<std::string, const Node*> anchors_;
  std::uint64_t aliased_ = 0;
  int documents_ = 0;
  Mark last_mark_{1, 1};
};

Mark Builder::mark_of(const Event& event) {
  Mark m = to_mark(fy_event_start_mark(event.get()));
  // An event without a mark (an implicit document's, with libfyaml 0.7) is
  // placed where the one before it is.
  if (m.line == 0) return last_mark_;
  last_mark_ = m;
  return m;
}

void Builder::finish(const Node* node, const std::string& anchor) {
  if (!anchor.empty()) anchors_[anchor] = node;
  if (open_.empty()) {
    doc_.root_ = node;
    return;
  }
  Node& parent = *open_.back().node;
  pending_.push_back(node);
  parent.height = std::max(parent.height, node->height + 1);
  parent.size = std::min(parent.size + node->size, kMaxAliasedNodes + 1);
}

std::optional<Error> Builder::open(NodeKind kind, const Event& event) {
  Mark mark = mark_of(event);
  if (open_.size() >= kMaxDepth) return Error{"recursion limit exceeded", mark};
  Node& node = doc_.nodes_.emplace_back();
  node.kind = kind;
  node.mark = mark;
  fy_token* anchor = fy_event_get_anchor_token(event.get());
  open_.push_back({&node, anchor == nullptr ? std::string() : token_text(anchor), pending_.size()});
  return std::nullopt;
}

void Builder::close() {
  Open done = std::move(open_.back());
  open_.pop_back();
  done.node->items = doc_.keep(std::span<const Node* const>(pending_).subspan(done.first));
  pending_.resize(done.first);
  finish(done.node, done.anchor);
}

void Builder::scalar(const Event& event) {
  Node& node = doc_.nodes_.emplace_back();
  fy_token* value = event->scalar.value;
  const fy_scalar_style style = fy_token_scalar_style(value);
  // A value with nothing written (`key:` alone) is placed where the event
  // before it is: for `key:`, at the key. libfyaml 0.7 gives it no token;
  // 0.8 gives it a plain token of no length, marked at the `:` or `-` before
  // it or at the end of the entry before, which 0.7 cannot tell.
  if (value == nullptr || (style == FYSS_PLAIN && token_view(value).empty())) {
    node.mark = last_mark_;
  } else {
    node.mark = mark_of(event);
  }
  const fy_mark* start = fy_event_start_mark(event.get());
  const fy_mark* end = fy_event_end_mark(event.get());
  if (style == FYSS_SINGLE_QUOTED && start != nullptr && end != nullptr &&
      start->input_pos <= end->input_pos && end->input_pos <= text_.size()) {
    // libfyaml garbles a single-quoted scalar holding two `''` in a row, so
    // its text is decoded here from the characters between the quotes.
    node.text =
        doc_.keep(decode_single_quoted(text_.substr(start->input_pos, end->input_pos - start->input_pos)));
  } else {
    node.text = doc_.keep(token_view(value));
  }
  switch (style) {
    case FYSS_SINGLE_QUOTED:
    case FYSS_DOUBLE_QUOTED:
      node.style = ScalarStyle::Quoted;
      --node.mark.column;  // the reader marks the text; point at the opening quote
      break;
    case FYSS_LITERAL:
    case FYSS_FOLDED: node.style = ScalarStyle::Block; break;
    default: node.style = ScalarStyle::Plain; break;
  }
  fy_token* anchor = event->scalar.anchor;
  finish(&node, anchor == nullptr ? std::string() : token_text(anchor));
}

std::optional<Error> Builder::alias(const Event& event) {
  Mark mark = mark_of(event);
  --mark.column;  // the reader marks the name; point at the `*` before it
  std::string name = token_text(event->alias.anchor);
  // An anchor is known once its node is complete, so an alias can never
  // point into a node that contains it.
  auto found = anchors_.find(name);
  if (found == anchors_.end()) {
    return Error{
        text::concat("unknown anchor: the alias `*", registry::cited(name),
                     "` refers to no anchor defined before it"),
        mark};
  }
  const Node* target = found->second;
  if (open_.size() + target->height > kMaxDepth) return Error{"recursion limit exceeded", mark};
  aliased_ += target->size;
  if (aliased_ > kMaxAliasedNodes) {
    return Error{text::concat("repetition limit exceeded: aliases expand to more than ",
                              std::to_string(kMaxAliasedNodes), " nodes"),
                 mark};
  }
  finish(target, {});
  return std::nullopt;
}

std::optional<Error> Builder::on_event(const Event& event) {
  if (documents_ > 1) return Error{std::string(kSecondDocument), mark_of(event)};
  switch (event->type) {
    case FYET_DOCUMENT_START:
      if (++documents_ > 1) {
        // A document begun without `---` is reported where its content starts.
        if (event->document_start.implicit) return std::nullopt;
        return Error{std::string(kSecondDocument), mark_of(event)};
      }
      return std::nullopt;
    case FYET_MAPPING_START: return open(NodeKind::Mapping, event);
    case FYET_SEQUENCE_START: return open(NodeKind::Sequence, event);
    case FYET_MAPPING_END:
    case FYET_SEQUENCE_END:
      mark_of(event);
      close();
      return std::nullopt;
    case FYET_SCALAR: scalar(event); return std::nullopt;
    case FYET_ALIAS: return alias(event);
    case FYET_STREAM_END:
      if (documents_ == 0) return Error{"EOF while parsing a value", mark_of(event)};
      return std::nullopt;
    default: return std::nullopt;
  }
}

namespace {

// The first C0 or C1 control character other than tab, line feed, carriage
// return and next line, with its code point as four hex digits. `text` is
// valid UTF-8.
std::optional<std::pair<std::size_t, std::string>> first_control_character(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) code = b;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f && next != 0x85) code = next;
    }
    if (code != 0x100) return std::pair{i, std::string{'0', '0', kHex[code >> 4], kHex[code & 15]}};
  }
  return std::nullopt;
}

}  // namespace

std::expected<Document, Error> Builder::run(std::string_view text) {
  text_ = text;
  // libfyaml can loop forever on some malformed UTF-8 (a cut-off sequence
  // inside a directive) and crash on a NUL byte, so only what YAML allows in
  // a stream reaches it: UTF-8 without control characters other than tab,
  // line feed and carriage return.
  std::size_t fault_at = text.size();
  std::string problem;
  if (auto fault = text::validate(text)) {
    fault_at = fault->valid_up_to;
    problem = text::concat("the text is not UTF-8: ", fault->describe());
  }
  if (auto control = first_control_character(text.substr(0, fault_at))) {
    fault_at = control->first;
    problem = text::concat("control character U+", control->second, " is not allowed in YAML");
  }
  if (fault_at < text.size()) {
    std::string_view before = text.substr(0, fault_at);
    std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is no line feed
    int column = 1;
    for (char c : before.substr(line_start)) column += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return std::unexpected(Error{
        std::move(problem), {static_cast<int>(std::count(before.begin(), before.end(), '\n')) + 1, column}});
  }

  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return std::unexpected(Error{"the YAML reader could not start", {}});
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return std::unexpected(Error{"the YAML reader could not start", {}});
  }

  while (fy_event* raw = fy_parser_parse(parser.get())) {
    Event event(parser.get(), raw);
    if (auto error = on_event(event)) return std::unexpected(std::move(*error));
  }
  if (fy_parser_get_stream_error(parser.get())) {
    void* iter = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &iter)) {
      return std::unexpected(Error{e->msg == nullptr ? "invalid YAML" : e->msg, {e->line, e->column}});
    }
    return std::unexpected(Error{"invalid YAML", last_mark_});
  }
  if (doc_.root_ == nullptr) return std::unexpected(Error{"EOF while parsing a value", last_mark_});
  return std::move(doc_);
}

std::string_view Document::keep(std::string_view text) {
  std::span<const char> kept = keep_in_blocks(std::span<const char>(text), texts_, free_text_, text_left_);
  return {kept.data(), kept.size()};
}

std::span<const Node* const> Document::keep(std::span<const Node* const> items) {
  return keep_in_blocks(items, items_, free_items_, items_left_);
}

std::expected<Document, Error> parse(std::string_view text) { return Builder().run(text); }

}  // namespace corvane::registry::yaml
