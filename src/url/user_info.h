// Where a URL text's user information stands, and hiding it.
//
// User information written into a URL ("https://user:secret@host/v1", or a
// token alone before the "@") must not reach a message, a log event or an
// error record, whatever the reason the text is quoted, and whether or not it
// reads as a URL at all. A text that does not parse is the case that matters
// most: a password holding a "/" ends the authority early
// ("http://user:pa/ss@host" reads "pa" as a port), and a URL written without
// its scheme ("user:pass@host:8080") parses with the user name taken for the
// scheme. So the user information is found the way a careful reader would,
// not only the way the parser does: what stands before the last "@" that
// precedes the host, from the scheme's slashes or from the start.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::url {

// What stands where user information (or a password found alone) was.
inline constexpr std::string_view kHiddenPassword = "***";

// Byte offsets into the text given, as written.
struct UserInfoSpan {
  std::size_t begin;  // the first byte of the user name
  std::size_t colon;  // the ':' before the password; npos when there is none
  std::size_t at;     // the '@' that ends the user information
};

// The user information of `text` read as one URL, white space and all, or
// nothing when it has none. It starts after the scheme and the slashes (or
// backslashes) that follow it, at the start of the text when there is no
// scheme, or when a scheme that is not one of the web's own is followed by
// no slash (then the "scheme" is the user name of a URL written without
// one). It ends:
//   - for a text that parses as a URL with an authority, at the last '@' of
//     that authority, as the parser reads it (none for a file URL);
//   - for any other text, at the last '@' of the whole text: what stands
//     between the authority's start and that '@' cannot be told apart from
//     user information, and hiding too much is the safe side.
[[nodiscard]] std::optional<UserInfoSpan> find_user_info(std::string_view text);

// What a refusal that quotes `text` as one URL hides of it: from where user
// information would start (as for find_user_info) to the last '@' of the
// whole text, wherever that '@' stands, or nothing when the text has none.
// A text that was refused cannot be trusted to read as written: a password
// holding an '@' and then a '#', '?', '/' or '\' parses with its tail taken
// for a host and a fragment, query or path, so no '@' of it may be taken for
// the one that ends the user information but the last.
[[nodiscard]] std::optional<UserInfoSpan> find_quoted_user_info(std::string_view text);

// `url`, a text quoted as one URL (parsed or not, white space included),
// with what find_quoted_user_info finds written kHiddenPassword before its
// "@". Nothing else changes.
[[nodiscard]] std::string hide_user_info(std::string_view url);

// `text`, which may quote URLs, with the user information of each written
// kHiddenPassword: the URL the text starts with, and every further
// "scheme://" inside it, each read up to the text's end. A text that starts
// without a scheme's slashes and holds white space before its "@" is prose
// ("Error: write to ops@example.com"), not a URL whose scheme was left out.
[[nodiscard]] std::string hide_user_info_in(std::string_view text);

}  // namespace corvane::url
