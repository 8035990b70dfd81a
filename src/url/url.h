// URL parsing as a web browser does it, for the parts our checks look at.
//
// A base URL written in a roster is judged the way a browser's address parser
// would read it, not by RFC 3986: "localhost:8080" is a URL whose scheme is
// "localhost" (and is then refused for its scheme, with a helpful message),
// "HTTPS://Host" is an https URL, surrounding spaces and control characters
// are ignored. This parser follows that reading for the subset we need: the
// scheme, the authority (user info, host, port), the path, the query and the
// fragment, and every reason such a parser refuses a text.
//
// Not covered: international domain names are kept as written (no IDNA
// mapping), and components are not percent-encoded or normalised; a relative
// reference has no base to resolve against and is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::url {

enum class ParseError : std::uint8_t {
  MissingScheme,    // no "scheme:" in front: a relative reference
  EmptyHost,        // http, https, ws, wss and ftp need a host
  InvalidPort,      // not digits, or above 65535
  InvalidIpv4,      // a host ending in a number that is not an IPv4 address
  InvalidIpv6,      // a bracketed host that is not an IPv6 address
  InvalidHostChar,  // a host holding a character no host may hold
};

// A short description, e.g. "empty host", to follow a colon in a message.
[[nodiscard]] std::string_view describe(ParseError error) noexcept;

struct Url {
  std::string scheme;  // lower case, without the colon
  std::string username;
  std::string password;
  // Absent when the URL has no authority ("localhost:8080", "mailto:a@b").
  // A domain is lower-cased and percent-decoded; IPv4 and IPv6 addresses are
  // written in their canonical form, IPv6 in brackets.
  std::optional<std::string> host;
  // The host as the text spells it, before decoding, lower-casing and
  // address normalisation: "127.0x.0x.1" where `host` reads "127.0.0.1".
  std::string host_as_written;
  // Absent when not written, or when it is the scheme's default port.
  std::optional<std::uint16_t> port;
  std::string path;                     // "\" already read as "/" for special schemes
  std::optional<std::string> query;     // without its "?"; present even when empty
  std::optional<std::string> fragment;  // without its "#"; present even when empty

  // http, https, ws, wss, ftp and file: the schemes browsers treat specially.
  [[nodiscard]] bool is_special() const noexcept;

  // Whether a special URL's host is this machine's loopback, written so that
  // libcurl reaches it without asking a resolver: an IPv4 address in
  // 127.0.0.0/8 in plain dotted decimal, the IPv6 address ::1 in brackets, or
  // the name "localhost" (in any letter case), which libcurl answers itself.
  // Any other spelling of a loopback address is a name to libcurl ("127.1.",
  // "0x7f.1", "127.0.0.1%2e", "localhost."), and a name may resolve anywhere.
  [[nodiscard]] bool is_loopback() const noexcept;
};

// Reads `input` as an absolute URL.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input);

}  // namespace corvane::url
