/*
 * Turns a URL string into a Url, in the manner of browsers' URL parsing. Input is stripped and the
 * scheme is read and lower-cased. Special schemes, listed with their default ports, take an
 * authority after any run of slashes; file URLs take a possibly empty host; other schemes take an
 * authority only after "//". Hosts go through parse_host, which writes IPv6 and IPv4 forms
 * canonically and lower-cases domains. The fragment, then the query, are split off the rest.
 * is_loopback compares the parsed host with the host as written.
 */
#include "url/url.h"

#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvane::url {
namespace {

using Unexpected = std::unexpected<ParseError>;

constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  // Valid only for a character already checked as a digit or hex: OR-ing 0x20 folds 'A' to 'F'
  // onto 'a' to 'f'.
  return (c | 0x20) - 'a' + 10;
}
constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
constexpr bool is_scheme_char(char c) noexcept {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Characters no host may hold, opaque hosts of other schemes included.
constexpr bool is_forbidden_host_char(char c) noexcept {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
// A domain additionally refuses control characters and "%" (after decoding).
constexpr bool is_forbidden_domain_char(char c) noexcept {
  // The byte is compared as unsigned so that the bytes of non-ASCII UTF-8 are not caught by the
  // control test.
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// file has -1, and the file branch of parse never reads a port.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecialSchemes{
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

const std::pair<std::string_view, int>* find_special(std::string_view scheme) noexcept {
  for (const auto& entry : kSpecialSchemes)
    if (entry.first == scheme) return &entry;
  return nullptr;
}

// Browsers ignore C0 controls and spaces around a URL, and tabs and newlines
// anywhere in it (they come from copying a URL out of wrapped text).
std::string strip_input(std::string_view in) {
  // Every byte up to 0x20 counts at the ends, so spaces and all C0 controls go there; inside the
  // URL only tab, LF and CR are removed.
  auto ignorable = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && ignorable(in.front())) in.remove_prefix(1);
  while (!in.empty() && ignorable(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A "%" without two hex digits after it stays as written: "%4G" and a final "%4" are copied
    // unchanged.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// One dot-separated part of an IPv4 address: decimal, "0x" hex or "0" octal.
// Values beyond 32 bits saturate; the caller refuses them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // "010" reads as octal 8 and "0x10" as 16. A lone "0x" leaves nothing to read and yields 0, and
  // a lone "0" is decimal 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    bool ok = radix == 16 ? is_hex(c) : radix == 8 ? (c >= '0' && c <= '7') : is_digit(c);
    if (!ok) return std::nullopt;
    // Capped at 2^40 so a long run of digits cannot overflow; that value already exceeds every
    // bound parse_ipv4 checks, so it is refused there.
    value =
        std::min<std::uint64_t>(value * radix + static_cast<unsigned>(hex_value(c)), std::uint64_t{1} << 40);
  }
  return value;
}

// Splits on "."; a single trailing empty part (a trailing dot) is dropped.
std::vector<std::string_view> ipv4_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    // Each dot ends a part, so "1..2" yields an empty middle part, which parse_ipv4_number
    // refuses.
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Only one trailing empty part is dropped: "1.2.3.4." keeps four parts, while "1.2.3.4.." keeps
  // five and parse_ipv4 refuses it.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A domain whose last label is a number is read as an IPv4 address, so
// "example.123" is refused rather than looked up.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = ipv4_parts(host);
  // ipv4_parts always returns at least one part, so back() exists; parse_host never calls this
  // with an empty host.
  std::string_view last = parts.back();
  if (last.empty()) return false;
  // An all-digit label counts however large it is. A label such as "1a" is not a number, so
  // "example.1a" stays a domain.
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, ParseError> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = ipv4_parts(host);
  if (parts.size() > 4) return Unexpected(ParseError::InvalidIpv4);
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::optional<std::uint64_t> n = parse_ipv4_number(parts[i]);
    // Every part but the last must fit in one byte.
    if (!n || (i + 1 < parts.size() && *n > 255)) return Unexpected(ParseError::InvalidIpv4);
    numbers[i] = *n;
  }
  // The last part fills every byte the earlier parts left: "127.1" is 127.0.0.1.
  std::size_t n = parts.size();
  // The last part may use the 5 - n bytes left over: with n = 2 it must be below 2^24. "127.1"
  // gives (127 << 24) + 1, written 127.0.0.1.
  if (numbers[n - 1] >= (std::uint64_t{1} << (8 * (5 - n)))) return Unexpected(ParseError::InvalidIpv4);
  std::uint64_t address = numbers[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

std::expected<std::string, ParseError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // at() yields '\0' past the end, so look-ahead needs no bounds checks.
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto fail = Unexpected(ParseError::InvalidIpv6);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // Piece 0 stays zero, and compress records the index where the pieces after the gap begin.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail;
    // A ":" where a piece should start follows a separator already consumed, so it marks "::"; a
    // second one is refused.
    if (in[p] == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth is left unread and fails below as an unexpected
    // character.
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {  // an embedded IPv4 address fills the last two pieces
      if (length == 0 || piece > 6) return fail;
      p -= length;
      int numbers_seen = 0;
      while (p < in.size()) {
        if (numbers_seen > 0) {
          if (in[p] != '.' || numbers_seen >= 4) return fail;
          ++p;
        }
        if (!is_digit(at(p))) return fail;
        int octet = -1;
        while (p < in.size() && is_digit(in[p])) {
          if (octet == 0) return fail;  // no leading zeros
          octet = (octet < 0 ? 0 : octet * 10) + (in[p] - '0');
          if (octet > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + octet);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing ":" is refused; "1::" passes because its second ":" is taken by the "::"
      // branch.
      if (p == in.size()) return fail;
    } else if (p < in.size()) {
      return fail;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2", piece is 2 and compress is 1: one swap moves 2 from index 1 to index 7, leaving
    // 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps)
      std::swap(address[i], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return fail;
  }

  // Canonical text: lower-case hex, the first longest run of two or more zero
  // pieces written as "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    // A piece before the run has already written its ":", so one more makes "::"; a run from index
    // 0 needs both. 1:0:0:0:0:0:0:2 becomes "[1::2]", and all zeros become "[::]".
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (address[i] >> shift) & 0xf;
      // Leading zero digits are skipped except the last, so 0 prints "0" and 0x0abc prints "abc".
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out.push_back(kHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

std::expected<std::string, ParseError> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // The brackets must close the host and are removed before parsing; parse_ipv6 writes them
    // back.
    if (in.back() != ']' || in.size() < 2) return Unexpected(ParseError::InvalidIpv6);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (!special) {  // an opaque host is kept as written
    if (std::any_of(in.begin(), in.end(), is_forbidden_host_char))
      return Unexpected(ParseError::InvalidHostChar);
    return std::string(in);
  }
  // Special hosts are percent-decoded first, so "%41" becomes "A" and then "a". A decoded "%" or
  // control character is refused, and the decoded bytes must be valid UTF-8.
  std::string domain = percent_decode(in);
  if (text::validate(domain) || std::any_of(domain.begin(), domain.end(), is_forbidden_domain_char))
    return Unexpected(ParseError::InvalidHostChar);
  std::transform(domain.begin(), domain.end(), domain.begin(), to_lower);
  // parse_authority has already refused an empty host for special schemes, so this case reaches
  // here only from a file URL, which keeps the empty host.
  if (domain.empty()) return domain;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// "user:pass@host:port" of an authority written after "//".
std::expected<void, ParseError> parse_authority(std::string_view authority, int default_port, bool special,
                                                Url& url) {
  // rfind takes the last "@", so an earlier "@" stays in the user information. The first ":"
  // splits username from password, and neither is decoded here.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
    // "user@" with nothing after it is refused for every scheme.
    if (authority.empty()) return Unexpected(ParseError::EmptyHost);
  }
  // A ":" inside brackets belongs to an IPv6 address, not to the port.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // The scan stops at the first ":" outside brackets, so "[::1]:8080" splits after "]".
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty() && (special || colon != std::string_view::npos)) return Unexpected(ParseError::EmptyHost);
  std::expected<std::string, ParseError> parsed = parse_host(host, special);
  if (!parsed) return Unexpected(parsed.error());
  url.host = std::move(*parsed);
  // Kept so is_loopback can tell how the host was spelled before it was normalised.
  url.host_as_written = std::string(host);

  if (colon == std::string_view::npos) return {};
  std::string_view digits = authority.substr(colon + 1);
  std::uint32_t port = 0;
  for (char c : digits) {
    if (!is_digit(c)) return Unexpected(ParseError::InvalidPort);
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return Unexpected(ParseError::InvalidPort);
  }
  if (!digits.empty() && static_cast<int>(port) != default_port) url.port = static_cast<std::uint16_t>(port);
  return {};
}

}  // namespace

std::string_view describe(ParseError error) noexcept {
  switch (error) {
    case ParseError::MissingScheme: return "missing scheme";
    case ParseError::EmptyHost: return "empty host";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4: return "invalid IPv4 address";
    case ParseError::InvalidIpv6: return "invalid IPv6 address";
    case ParseError::InvalidHostChar: return "invalid character in host";
  }
  // Reached only for a value outside the listed enumerators.
  return "invalid URL";
}

bool Url::is_special() const noexcept { return find_special(scheme) != nullptr; }

bool Url::is_loopback() const noexcept {
  // Only special schemes count, since other schemes keep their hosts as written.
  if (!host || !is_special()) return false;
  // Every bracketed host is an address to libcurl, never a name.
  if (*host == "[::1]") return host_as_written.starts_with('[');
  // Any case of "localhost" matches, but an encoded spelling such as "loc%61lhost" decodes to
  // "localhost" and is still refused because its written form differs.
  if (*host == "localhost") {
    return std::ranges::equal(host_as_written, std::string_view("localhost"),
                              [](char a, char b) { return to_lower(a) == b; });
  }
  // The address as written must be the dotted decimal our parser writes
  // back: four decimal numbers, no leading zeros, nothing decoded or dropped.
  return host_as_written == *host && host->starts_with("127.") && std::ranges::count(*host, '.') == 3 &&
         std::ranges::all_of(*host, [](char c) { return is_digit(c) || c == '.'; });
}

std::expected<Url, ParseError> parse(std::string_view input) {
  const std::string text = strip_input(input);
  std::string_view rest = text;

  std::size_t scheme_end = 0;
  // The scheme must start with a letter and end at a ":": "//host" fails with MissingScheme, and
  // "localhost:8080" reads as scheme "localhost" with path "8080".
  if (rest.empty() || !is_alpha(rest[0])) return Unexpected(ParseError::MissingScheme);
  while (scheme_end < rest.size() && is_scheme_char(rest[scheme_end])) ++scheme_end;
  if (scheme_end == rest.size() || rest[scheme_end] != ':') return Unexpected(ParseError::MissingScheme);

  Url url;
  url.scheme.reserve(scheme_end);
  for (char c : rest.substr(0, scheme_end)) url.scheme.push_back(to_lower(c));
  rest.remove_prefix(scheme_end + 1);

  const auto* special = find_special(url.scheme);
  // A backslash counts as a slash only for special schemes.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  auto authority_end = [&](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !is_slash(s[i]) && s[i] != '?' && s[i] != '#') ++i;
    return i;
  };

  if (special && url.scheme == "file") {
    // A file URL always has a host, usually empty ("file:///etc/hosts").
    url.host.emplace();
    // Only two slashes introduce an authority; "file:/etc" keeps the empty host and the path
    // "/etc".
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      std::string_view after = rest.substr(2);
      std::string_view authority = after.substr(0, authority_end(after));
      bool drive_letter =
          authority.size() == 2 && is_alpha(authority[0]) && (authority[1] == ':' || authority[1] == '|');
      if (!drive_letter) {
        std::expected<std::string, ParseError> host = parse_host(authority, true);
        if (!host) return Unexpected(host.error());
        if (*host != "localhost") url.host = std::move(*host);
        rest = after.substr(authority.size());
      } else {
        rest = after;
      }
    }
  } else if (special) {
    // Any run of slashes, even none, leads to the authority: "http:host" and
    // "http:///host" both name the host "host".
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    std::size_t end = authority_end(rest);
    // special->second is the scheme's default port, which parse_authority leaves out of url.port.
    if (auto ok = parse_authority(rest.substr(0, end), special->second, true, url); !ok)
      return Unexpected(ok.error());
    rest.remove_prefix(end);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = authority_end(rest);
    if (auto ok = parse_authority(rest.substr(0, end), -1, false, url); !ok) return Unexpected(ok.error());
    rest.remove_prefix(end);
  }

  // The fragment is split off before the query so a "?" inside it stays there: "a#b?c" has the
  // fragment "b?c". Neither part keeps its delimiter.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  if (special) {
    std::replace(url.path.begin(), url.path.end(), '\\', '/');
    if (!url.path.starts_with('/')) url.path.insert(0, 1, '/');
  }
  return url;
}

}  // namespace corvane::url
