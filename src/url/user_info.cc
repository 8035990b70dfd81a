#include "url/user_info.h"

#include "url/url.h"

namespace corvane::url {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_scheme_char(char c) noexcept {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
constexpr bool is_slash(char c) noexcept { return c == '/' || c == '\\'; }
// What a URL parser drops in front of a URL: C0 controls and spaces.
constexpr bool is_ignorable(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }

std::size_t skip_ignorable(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && is_ignorable(text[i])) ++i;
  return i;
}

// The end of the scheme starting at `from` (its ':'), or kNone when no scheme
// starts there.
std::size_t scheme_end(std::string_view text, std::size_t from) noexcept {
  if (from >= text.size() || !is_alpha(text[from])) return kNone;
  std::size_t i = from;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  return i < text.size() && text[i] == ':' ? i : kNone;
}

bool is_special_scheme(std::string_view scheme) {
  Url scheme_only;
  for (char c : scheme) scheme_only.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
  return scheme_only.is_special();
}

// Whether `text` starts, past what a parser ignores, as a URL does: with a
// scheme, or with the slashes of one whose scheme was left out.
bool leads_with_url(std::string_view text) noexcept {
  const std::size_t i = skip_ignorable(text);
  return scheme_end(text, i) != kNone || (i < text.size() && is_slash(text[i]));
}

// Where user information would start in `text`: after the scheme and the
// slashes that follow it, or at the start (see find_user_info). `special`
// tells whether the scheme is one of the web's own.
std::size_t user_info_begin(std::string_view text, bool& special) {
  const std::size_t start = skip_ignorable(text);
  std::size_t begin = start;
  special = false;
  if (const std::size_t colon = scheme_end(text, start); colon != kNone) {
    special = is_special_scheme(text.substr(start, colon - start));
    std::size_t after = colon + 1;
    while (after < text.size() && is_slash(text[after])) ++after;
    // A web scheme reaches its authority through any run of slashes, none
    // included; another scheme only through two or more. Without them the
    // text is most likely "user:password@host" with the scheme left out.
    if (after >= colon + 3 || special) begin = after;
  } else {
    while (begin < text.size() && is_slash(text[begin])) ++begin;
  }
  return begin;
}

// The span from `begin` to the '@' at `at`, with the first ':' in it.
UserInfoSpan span_to(std::string_view text, std::size_t begin, std::size_t at) {
  std::size_t colon = text.find(':', begin);
  if (colon >= at) colon = kNone;
  return UserInfoSpan{begin, colon, at};
}

}  // namespace

std::optional<UserInfoSpan> find_user_info(std::string_view text) {
  const std::size_t last_at = text.rfind('@');
  if (last_at == kNone) return std::nullopt;
  bool special = false;
  const std::size_t begin = user_info_begin(text, special);

  // Where the authority ends, as a parser finds it. Only the text up to there
  // decides whether it parses with an authority: what follows it never fails.
  std::size_t authority_end = begin;
  while (authority_end < text.size() && text[authority_end] != '/' && text[authority_end] != '?' &&
         text[authority_end] != '#' && !(special && text[authority_end] == '\\'))
    ++authority_end;
  std::size_t limit = text.size();
  if (auto parsed = parse(text.substr(0, authority_end)); parsed && parsed->host) {
    // A file URL has no user information.
    if (parsed->scheme == "file") return std::nullopt;
    // "user:123/pw@host" parses as host "user" and port 123: a port (empty
    // included) with an '@' further on may be the head of a password that
    // holds '/', '?', '#' or '\\'; then the last '@' ends it, as for a text
    // that does not parse.
    const std::string_view authority = text.substr(begin, authority_end - begin);
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port = authority.find(':', bracket == kNone ? 0 : bracket);
    const bool password_may_run_on = authority.find('@') == kNone && port != kNone && last_at >= authority_end;
    if (!password_may_run_on) limit = authority_end;
  }
  if (limit == begin) return std::nullopt;
  const std::size_t at = text.rfind('@', limit - 1);
  if (at == kNone || at < begin) return std::nullopt;
  return span_to(text, begin, at);
}

std::optional<UserInfoSpan> find_quoted_user_info(std::string_view text) {
  const std::size_t last_at = text.rfind('@');
  if (last_at == kNone) return std::nullopt;
  bool special = false;
  const std::size_t begin = user_info_begin(text, special);
  if (last_at < begin) return std::nullopt;
  return span_to(text, begin, last_at);
}

std::string hide_user_info(std::string_view url) {
  const auto span = find_quoted_user_info(url);
  if (!span || span->begin == span->at) return std::string(url);
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, span->begin));
  out.append(kHiddenPassword);
  out.append(url.substr(span->at));
  return out;
}

std::string hide_user_info_in(std::string_view text) {
  if (text.find('@') == kNone) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // Past the last '@' no URL has user information, and a URL read up to it
  // finds the same as one read to the end: each is read only that far, so
  // that a text of many URLs is read in one pass.
  const std::size_t last_at = text.rfind('@');
  // Hides the user information of the URL that starts at `from`, and gives
  // where the search for the next URL goes on (kNone when this one has none,
  // or when it reads as prose).
  auto hide_from = [&](std::size_t from) -> std::size_t {
    const auto span = find_user_info(text.substr(from, last_at + 1 - from));
    if (!span) return kNone;
    const std::size_t begin = from + span->begin;
    const std::size_t at = from + span->at;
    // Read without a scheme's slashes, "Error: write to ops@example.com" is
    // prose: user information holds no white space.
    if (begin == skip_ignorable(text) && text.substr(begin, at - begin).find_first_of(" \t\r\n") != kNone) {
      return kNone;
    }
    if (begin < at) {
      out.append(text.substr(copied, begin - copied));
      out.append(kHiddenPassword);
      copied = at;
    }
    return at + 1;
  };

  std::size_t search = 0;
  if (leads_with_url(text)) {
    if (const std::size_t next = hide_from(0); next != kNone) search = next;
  }
  // Every further "scheme://" (a web scheme's with backslashes too, as a
  // browser reads them).
  for (std::size_t colon = text.find(':', search); colon < last_at; colon = text.find(':', search)) {
    search = colon + 1;
    if (colon + 2 >= text.size() || !is_slash(text[colon + 1]) || !is_slash(text[colon + 2])) continue;
    std::size_t from = colon;
    while (from > copied && is_scheme_char(text[from - 1])) --from;
    while (from < colon && !is_alpha(text[from])) ++from;
    if (from == colon) continue;
    if (text.substr(colon + 1, 2) != "//" && !is_special_scheme(text.substr(from, colon - from))) continue;
    if (const std::size_t next = hide_from(from); next != kNone) search = next;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvane::url
