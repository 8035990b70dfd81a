/*
 * Reads a roster's YAML text into a RegistryFile and stops at the first shape it does not expect,
 * with one message that says where in the document the fault lies. read_registry_file parses the
 * text, then hands the root node to a fresh Reader. The Reader descends through `record` for each
 * record and `name_map` for maps of named entries, and keeps a path of names and sequence indices
 * on path_ as it goes. Step pushes and pops that path, so `fail` can put it before the fault's
 * message and add the node's position. Enumeration words sit in tables whose positions are cast to
 * Api and Auth, and api_word and api_display_name read the same tables back.
 */
#include "registry/records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "registry/cite.h"
#include "registry/yaml.h"
#include "text/concat.h"

namespace corvane::registry {

namespace {

using yaml::Node;
using yaml::NodeKind;

// Each word's position is cast to Api when it is read and indexed by Api in api_word, so this
// order must follow Api's values, as kApiDisplayNames below does.
constexpr std::array<std::string_view, 5> kApiWords = {
    "openai_compat_chat_completions", "openai_compat_chat_completions_stream",
    "openai_compat_responses",        "anthropic_messages",
    "anthropic_messages_stream",
};
constexpr std::array<std::string_view, 5> kApiDisplayNames = {
    "OpenAiCompatChatCompletions", "OpenAiCompatChatCompletionsStream", "OpenAiCompatResponses",
    "AnthropicMessages",           "AnthropicMessagesStream",
};
// Read by position into Auth: `none` becomes 0 and `oauth` becomes 1, so this order must match
// Auth's values.
constexpr std::array<std::string_view, 2> kAuthWords = {"none", "oauth"};

// A key's position in these tables is its bit in RecordShape::required and in the seen mask of
// `record`, and also the case number that the record's field callback switches on.
constexpr std::array<std::string_view, 1> kRegistryFileFields = {"providers"};
constexpr std::array<std::string_view, 4> kProviderEntryFields = {"base_url", "env_api_key", "auth",
                                                                  "models"};
constexpr std::array<std::string_view, 4> kModelEntryFields = {"supported_apis", "model", "capabilities",
                                                               "deprecation_date"};
constexpr std::array<std::string_view, 1> kSupportedApiFields = {"api"};
constexpr std::array<std::string_view, 3> kCapabilitiesFields = {"max_input_tokens", "max_output_tokens",
                                                                 "max_concurrent_requests"};

// A record's name for messages, its keys in declaration order, and which of
// them must be given (a bit per key).
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  // A field's bit is 1U << its index, so a record can have no more fields than unsigned has bits.
  unsigned required;
};
// 1U makes only the first field required: providers, base_url, supported_apis and api.
// Capabilities requires none.
constexpr RecordShape kRegistryFile{"struct RegistryFile", kRegistryFileFields, 1U};
constexpr RecordShape kProviderEntry{"struct ProviderEntry", kProviderEntryFields, 1U};
constexpr RecordShape kModelEntry{"struct ModelEntry", kModelEntryFields, 1U};
constexpr RecordShape kSupportedApi{"struct SupportedApi", kSupportedApiFields, 1U};
constexpr RecordShape kCapabilities{"struct Capabilities", kCapabilitiesFields, 0U};

// "`a`, `b` or `c`"-style lists for messages.
std::string one_of(std::span<const std::string_view> words) {
  // Two words are joined with `or` and three or more are listed after `one of `, so kAuthWords
  // gives "`none` or `oauth`".
  if (words.size() == 1) return text::concat("`", words[0], "`");
  if (words.size() == 2) return text::concat("`", words[0], "` or `", words[1], "`");
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += words[i];
    out += "`";
  }
  return out;
}

// What a node is, in the words of the JSON reader's messages.
std::string describe(const Node& node) {
  switch (node.kind) {
    case NodeKind::Mapping: return "map";
    case NodeKind::Sequence: return "sequence";
    case NodeKind::Scalar: break;
  }
  // A quoted scalar is always a string, even `"5"`. Only a plain scalar is classified, so `5`
  // reads as an integer.
  if (node.style != yaml::ScalarStyle::Plain) {
    return text::concat("string ", quoted_citation(node.text));
  }
  switch (yaml::classify_plain(node.text)) {
    case yaml::PlainKind::Null: return "null";
    case yaml::PlainKind::Bool: return text::concat("boolean `", node.text, "`");
    case yaml::PlainKind::Int: return text::concat("integer `", cited(node.text), "`");
    case yaml::PlainKind::Float: return text::concat("floating point `", cited(node.text), "`");
    case yaml::PlainKind::String: break;
  }
  return text::concat("string ", quoted_citation(node.text));
}

// Reads a plain YAML integer (decimal, 0o octal or 0x hexadecimal, with an
// optional sign) as an unsigned 32-bit value; nothing when it is out of range.
std::optional<std::uint32_t> to_u32(std::string_view text) {
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    // `c | 0x20` folds A–F to a–f, so hex digits of either case give 10 to 15.
    unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = value * base + digit;
    // The check runs after every digit, so value stays at most 2^32 - 1 before each multiply and
    // the 64-bit product cannot wrap. For example, `0x100000000` fails on its ninth digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  // A minus sign passes only on zero: `-0` reads as 0, and `-1` is refused.
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

class Reader {
 public:
  std::expected<RegistryFile, std::string> read(const Node& root) {
    RegistryFile file;
    // error_ holds the message that `fail` built for the first fault.
    if (!read_registry_file(root, file)) return std::unexpected(std::move(error_));
    return file;
  }

 private:
  // One path step: a field or entry name, or, when is_index is set, a sequence position printed as
  // `[i]`.
  struct Segment {
    std::string_view name;
    std::size_t index = 0;
    bool is_index = false;
  };

  // Keeps a segment on the path for the life of one value's reading.
  class Step {
   public:
    // The segment is pushed on construction and popped on destruction, so the path is right on
    // every return, early or not. Copying is deleted so no segment is popped twice.
    Step(Reader& r, Segment s) : r_(r) { r_.path_.push_back(s); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() { r_.path_.pop_back(); }

   private:
    Reader& r_;
  };

  bool fail(const Node& at, std::string problem) {
    std::string path;
    for (const Segment& s : path_) {
      if (s.is_index) {
        path += text::concat("[", std::to_string(s.index), "]");
        continue;
      }
      if (!path.empty()) path += '.';
      // Names made only of letters, digits, `_`, `-`, `/` and `~` are cited bare and joined with
      // dots. Any other name, empty included, is quoted, so a key holding a dot or a space cannot
      // blur the path.
      bool plain = !s.name.empty() && std::all_of(s.name.begin(), s.name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '/' || c == '~';
      });
      path += plain ? cited(s.name) : quoted_citation(s.name);
    }
    // With an empty path the message is the problem alone.
    error_ = path.empty() ? std::move(problem) : text::concat(path, ": ", problem);
    yaml::append_position(error_, at.mark);
    // Always false, so callers can `return fail(...)` to stop reading.
    return false;
  }

  bool wrong_kind(const Node& at, std::string_view expected) {
    return fail(at, text::concat("invalid type: ", describe(at), ", expected ", expected));
  }

  // Visits the keys of a record: refuses unknown and repeated keys and missing
  // required ones, and hands each known key's index and value to `field`. A
  // record written as nothing (`key:`) is an empty mapping.
  template <typename Field>
  bool record(const Node& node, const RecordShape& shape, Field field) {
    // A plain empty value (`key:`) is a mapping with no keys, so it still fails below when the
    // record has a required field.
    if (node.kind != NodeKind::Mapping && !node.is_empty_plain()) return wrong_kind(node, shape.name);
    unsigned seen = 0;
    // items holds keys and values alternately, so i steps by two.
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const Node& key = *node.items[i];
      if (!key.is_scalar()) return wrong_kind(key, "a field name");
      std::size_t index = 0;
      while (index < shape.fields.size() && shape.fields[index] != key.text) ++index;
      if (index == shape.fields.size()) {
        return fail(key, text::concat("unknown field `", cited(key.text), "`, expected ",
                                      one_of(shape.fields)));
      }
      // A key given twice in a record is refused, unlike in name_map, where the later entry wins.
      if ((seen & (1U << index)) != 0) return fail(key, text::concat("duplicate field `", key.text, "`"));
      seen |= 1U << index;
      // The shape's field name goes on the path while the value is read.
      Step step(*this, {shape.fields[index]});
      if (!field(index, *node.items[i + 1])) return false;
    }
    // Missing fields are reported at the record's own node, after every given field has been read.
    for (std::size_t index = 0; index < shape.fields.size(); ++index) {
      unsigned bit = 1U << index;
      if ((shape.required & bit) != 0 && (seen & bit) == 0) {
        return fail(node, text::concat("missing field `", shape.fields[index], "`"));
      }
    }
    return true;
  }

  // A mapping from names to entries; a name given twice keeps the later entry.
  // `optional` maps read a YAML null as empty; every map reads nothing as empty.
  // The entries are read in the order written, then put in the map in order
  // of name: building a map from sorted entries takes a step per entry, where
  // inserting each in turn searches the tree, which for a large roster is most
  // of the time reading takes.
  template <typename T, typename Entry>
  bool name_map(const Node& node, bool optional, NameMap<T>& out, Entry entry) {
    // An empty plain value is an empty map for every map. A null is accepted only where `optional`
    // is set, which is for a provider's models.
    if (node.is_empty_plain() || (optional && node.is_null())) return true;
    if (node.kind != NodeKind::Mapping) return wrong_kind(node, "a map");
    std::vector<std::pair<std::string_view, T>> read;
    read.reserve(node.items.size() / 2);
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const Node& key = *node.items[i];
      if (!key.is_scalar()) return wrong_kind(key, "a string");
      Step step(*this, {key.text});
      T value;
      if (!entry(*node.items[i + 1], value)) return false;
      read.emplace_back(key.text, std::move(value));
    }
    // Indices are sorted so the values stay where they are. stable_sort keeps equal names in
    // written order, so duplicates sit side by side with the later one last.
    std::vector<std::uint32_t> order(read.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return read[a].first < read[b].first; });
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto& [name, value] = read[order[i]];
      // Example: names b, a, b written in that order sort to a, b, b. The first b is skipped and
      // the later b is inserted.
      if (i + 1 < order.size() && read[order[i + 1]].first == name)
        continue;  // a later entry of this name wins
      // Names arrive in ascending order, so the end() hint lets each insert skip the tree search.
      out.insert_or_assign(out.end(), std::string(name), std::move(value));
    }
    return true;
  }

  bool text(const Node& node, std::string& out) {
    // Any scalar style is accepted, so a plain `8080` is kept as its text.
    if (!node.is_scalar()) return wrong_kind(node, "a string");
    out = node.text;
    return true;
  }

  bool optional_text(const Node& node, std::optional<std::string>& out) {
    if (node.is_null()) return true;
    return text(node, out.emplace());
  }

  bool limit(const Node& node, std::optional<std::uint32_t>& out) {
    if (node.is_null()) return true;
    // Only an unquoted integer is a limit. A quoted `"5"` or a float is a wrong type, and an
    // integer outside 0 to 2^32 - 1 is a wrong value.
    if (!node.is_scalar() || node.style != yaml::ScalarStyle::Plain ||
        yaml::classify_plain(node.text) != yaml::PlainKind::Int) {
      return wrong_kind(node, "u32");
    }
    out = to_u32(node.text);
    if (!out) {
      return fail(node, text::concat("invalid value: integer `", cited(node.text), "`, expected u32"));
    }
    return true;
  }

  // Matches a scalar against an enumeration's words, exactly.
  bool word(const Node& node, std::span<const std::string_view> words, std::size_t& out) {
    if (!node.is_scalar()) return wrong_kind(node, one_of(words));
    // The match is exact, so `None` is an unknown variant.
    for (out = 0; out < words.size(); ++out) {
      if (words[out] == node.text) return true;
    }
    return fail(node,
                text::concat("unknown variant `", cited(node.text), "`, expected ", one_of(words)));
  }

  bool read_registry_file(const Node& node, RegistryFile& out) {
    return record(node, kRegistryFile, [&](std::size_t, const Node& value) {
      return name_map(value, false, out.providers,
                      [&](const Node& v, ProviderEntry& entry) { return provider_entry(v, entry); });
    });
  }

  bool provider_entry(const Node& node, ProviderEntry& out) {
    return record(node, kProviderEntry, [&](std::size_t field, const Node& value) {
      // Case numbers are positions in kProviderEntryFields. The default case is `models`, the
      // last.
      switch (field) {
        case 0: return text(value, out.base_url);
        case 1: return optional_text(value, out.env_api_key);
        case 2: {
          // A null auth leaves out.auth untouched.
          if (value.is_null()) return true;
          std::size_t index = 0;
          if (!word(value, kAuthWords, index)) return false;
          out.auth = static_cast<Auth>(index);
          return true;
        }
        default:
          return name_map(value, true, out.models,
                          [&](const Node& v, ModelEntry& entry) { return model_entry(v, entry); });
      }
    });
  }

  bool model_entry(const Node& node, ModelEntry& out) {
    return record(node, kModelEntry, [&](std::size_t field, const Node& value) {
      switch (field) {
        case 0: return supported_apis(value, out.supported_apis);
        case 1: return optional_text(value, out.model);
        case 2: return capabilities(value, out.capabilities);
        default: return optional_text(value, out.deprecation_date);
      }
    });
  }

  bool supported_apis(const Node& node, std::vector<SupportedApi>& out) {
    // Each item is its own SupportedApi record with a required `api`, so a well-formed item pushes
    // exactly one value. A surface listed twice is not refused here; model_fault in
    // check_roster_file refuses it.
    if (node.is_empty_plain()) return true;
    if (node.kind != NodeKind::Sequence) return wrong_kind(node, "a sequence");
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      // The index goes on the path, so a fault reads like `supported_apis[2].api`.
      Step step(*this, {.name = {}, .index = i, .is_index = true});
      bool ok = record(*node.items[i], kSupportedApi, [&](std::size_t, const Node& value) {
        std::size_t index = 0;
        if (!word(value, kApiWords, index)) return false;
        out.push_back({static_cast<Api>(index)});
        return true;
      });
      if (!ok) return false;
    }
    return true;
  }

  bool capabilities(const Node& node, Capabilities& out) {
    return record(node, kCapabilities, [&](std::size_t field, const Node& value) {
      switch (field) {
        case 0: return limit(value, out.max_input_tokens);
        case 1: return limit(value, out.max_output_tokens);
        default: return limit(value, out.max_concurrent_requests);
      }
    });
  }

  std::vector<Segment> path_;
  std::string error_;
};

}  // namespace

// Indexes the table that `word` matched against, so an Api read from a roster maps back to the
// word it was written as.
std::string_view api_word(Api api) noexcept { return kApiWords[static_cast<std::size_t>(api)]; }

std::string_view api_display_name(Api api) noexcept {
  return kApiDisplayNames[static_cast<std::size_t>(api)];
}

std::expected<RegistryFile, std::string> read_registry_file(std::string_view text) {
  auto document = yaml::parse(text);
  if (!document) {
    // A syntax fault has no path; its message gets the parser's position, as a Reader fault does.
    std::string message = std::move(document.error().message);
    yaml::append_position(message, document.error().mark);
    return std::unexpected(std::move(message));
  }
  // A fresh Reader for each document, so path_ and error_ start empty.
  return Reader().read(document->root());
}

}  // namespace corvane::registry
