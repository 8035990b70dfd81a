// Keeping the credentials a URL carries out of the texts a transfer's failure
// leaves with.
//
// libcurl's descriptions and a proxy's answers may quote a URL, and libcurl
// sends the user information of the request's URL and of its proxy as Basic
// credentials. Where a user information stands in a URL is the URL layer's
// rule (url::find_user_info), the same one every quoted URL is hidden by.
#pragma once

#include <string>
#include <string_view>

namespace corvane::http {

// Removes credentials from the URLs in a text: the user information and the
// query of each "scheme://" URL, each read up to a space, a quote or an angle
// bracket.
[[nodiscard]] std::string redact_urls(std::string_view text);

// The user information ("user:password", as written) of `url`; empty when it
// has none.
[[nodiscard]] std::string_view url_user_info(std::string_view url);

// Removes a known user information (a proxy's "user:password") from a text,
// wherever it appears, with or without a scheme before it.
[[nodiscard]] std::string redact_user_info(std::string text, std::string_view user_info);

}  // namespace corvane::http
