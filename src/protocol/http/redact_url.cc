/*
 * Strips credentials from free text. redact_urls finds each "://" and extends it left over scheme
 * characters and right up to a delimiter. It then rebuilds the URL without its user information
 * and query, keeping any fragment. url_user_info returns the same user-information span.
 * redact_user_info erases a known user:password wherever it appears, and erases the password too,
 * both as written and percent-decoded.
 */
#include "protocol/http/redact_url.h"

#include <cstddef>

#include "text/hex.h"
#include "url/user_info.h"

namespace corvane::http {
namespace {

constexpr bool is_scheme_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

constexpr bool ends_url(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

void erase_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted replacement, so a replacement that contains `what`
  // cannot make the loop run forever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    // With no scheme character before "://" there is no URL, so the text is copied as is and the
    // search moves past it.
    if (start == sep) {
      search = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    const std::string_view url = text.substr(start, end - start);
    const auto user_info = url::find_user_info(url);
    // Offsets here are within `url`: the host starts after the '@' when there is user information,
    // otherwise right after "://".
    const std::size_t host_start = user_info ? user_info->at + 1 : sep + 3 - start;
    std::size_t authority_end = url.find_first_of("/?#", host_start);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    out.append(text.substr(copied, start - copied));
    out.append(url.substr(0, user_info ? user_info->begin : host_start));
    out.append(url.substr(host_start, authority_end - host_start));
    const std::string_view rest = url.substr(authority_end);
    const std::size_t query = rest.find('?');
    if (query != std::string_view::npos) {
      const std::size_t fragment = rest.find('#', query);
      out.append(rest.substr(0, query));
      if (fragment != std::string_view::npos) out.append(rest.substr(fragment));
    } else {
      out.append(rest);
    }
    // Both cursors move past the URL, so nothing inside it is searched again.
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string_view url_user_info(std::string_view url) {
  const auto span = url::find_user_info(url);
  // at - begin leaves out the '@'.
  return span ? url.substr(span->begin, span->at - span->begin) : std::string_view();
}

std::string redact_user_info(std::string text, std::string_view user_info) {
  if (user_info.empty()) return text;
  // The form with '@' is removed first so no stray '@' is left before the host; bare occurrences
  // go next.
  erase_all(text, std::string(user_info) + "@", "");
  erase_all(text, user_info, "");
  // The password alone, as written or as libcurl decodes it. A very short one
  // is left: removing every such run of characters would garble the text.
  if (const std::size_t colon = user_info.find(':'); colon != std::string_view::npos) {
    const std::string_view password = user_info.substr(colon + 1);
    constexpr std::size_t kShortest = 4;
    // With kShortest at 4, a password "abc" is left in place while "abcd" is masked.
    if (password.size() >= kShortest) erase_all(text, password, url::kHiddenPassword);
    // The decoded form is handled too, so "p%40ss" also masks "p@ss".
    const std::string decoded = text::percent_decoded(password);
    if (decoded.size() >= kShortest) erase_all(text, decoded, url::kHiddenPassword);
  }
  return text;
}

}  // namespace corvane::http
