#include "registry/check.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "registry/cite.h"
#include "text/concat.h"
#include "url/url.h"
#include "url/user_info.h"

namespace corvane::registry {

namespace {

// A table's entries in byte order of name, each with its value, so that
// walking them needs no second lookup.
template <typename T>
std::vector<std::pair<std::string_view, const T*>> sorted_entries(const NameTable<T>& table) {
  std::vector<std::pair<std::string_view, const T*>> entries;
  entries.reserve(table.size());
  for (const auto& [name, value] : table) entries.emplace_back(name, &value);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// A text that reaches the wire as written must have no space at either end
// and no control character anywhere (C0, DEL, or C1 written in UTF-8): a
// browser-style URL parser trims and drops them, so a check made on the
// parsed form would pass a text that every request then fails with.
bool sendable_as_written(std::string_view text) noexcept {
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// `part` of `base_url` (its scheme, query or fragment as the parser read
// it, found `at` in the text as written; the scheme at its start, as the
// text holds no white space there by now) quoted with whatever of it stands in
// what the quoted base_url hides (url::find_quoted_user_info) hidden: a
// password may hold a `?` or a `#`, and with no scheme written the user name
// reads as one.
std::string cited_part(std::string_view base_url, std::string_view part, std::size_t at) {
  const auto span = url::find_quoted_user_info(base_url);
  if (!span) return cited(part);
  if (at == std::string_view::npos) return cited(url::kHiddenPassword);
  if (at >= span->at || at + part.size() <= span->begin) return cited(part);
  const std::size_t from = std::max(at, span->begin) - at;
  const std::size_t to = std::min(at + part.size(), span->at) - at;
  return cited(text::concat(part.substr(0, from), url::kHiddenPassword, part.substr(to)));
}

// Where `part`, led by `mark`, stands in `text` as written: its last
// occurrence (a query or fragment follows the user information); npos when
// the parser rewrote it.
std::size_t written_at(std::string_view text, char mark, std::string_view part) {
  const std::size_t found = text.rfind(text::concat(std::string_view(&mark, 1), part));
  return found == std::string_view::npos ? found : found + 1;
}

std::optional<std::string> base_url_fault(std::string_view base_url) {
  if (base_url.empty()) return "base_url is empty";
  const std::string shown = cited_url(base_url);
  // Checked on the text as written, before parsing: even a text that would not
  // parse is told about its slash first.
  if (base_url.ends_with('/')) {
    return text::concat(
        "base_url `", shown,
        "` ends with `/`; endpoints append their own path, which would produce a doubled slash");
  }
  if (!sendable_as_written(base_url)) {
    return text::concat("base_url ", quoted_url_citation(base_url),
                        " holds whitespace at an end or a control character; requests would carry it as "
                        "written, so remove it");
  }
  auto url = url::parse(base_url);
  if (!url) {
    return text::concat("base_url `", shown, "` is not a URL: ", url::describe(url.error()),
                        ". Write it whole, scheme included — `https://llm.example.com:8443/v1`");
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return text::concat(
        "base_url `", shown, "` has scheme `", cited_part(base_url, url->scheme, 0),
        "`, and corvane speaks HTTP. A host and port with no scheme reads as one of these rather "
        "than failing, so write `http://",
        shown, "` if that is what was meant");
  }
  auto carries = [&](std::string_view what) {
    return text::concat(
        "base_url `", shown, "` carries a ", what,
        "; an endpoint is appended to this string, so `/chat/completions` would land inside it "
        "rather than in the path. A credential belongs in `env_api_key`, not here");
  };
  if (url->query) {
    const std::size_t at = written_at(base_url, '?', *url->query);
    return carries(text::concat("query string `?", cited_part(base_url, *url->query, at), "`"));
  }
  if (url->fragment) {
    const std::size_t at = written_at(base_url, '#', *url->fragment);
    return carries(text::concat("fragment `#", cited_part(base_url, *url->fragment, at), "`"));
  }
  return std::nullopt;
}

std::optional<std::string> model_fault(const ModelSpec& model) {
  if (model.model.empty()) return "model is empty; omit the field to ship the key's own last segment";
  unsigned seen = 0;  // a bit per surface
  for (const SupportedApi& listed : model.supported_apis) {
    const unsigned bit = 1U << static_cast<unsigned>(listed.api);
    if ((seen & bit) != 0) return text::concat("`", api_display_name(listed.api), "` is listed twice");
    seen |= bit;
  }
  if (model.supported_apis.empty()) {
    return "supported_apis is empty, so nothing could ever route to this model; name a surface it serves, or "
           "delete the entry";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_roster_file(const Registry& registry, std::string_view roster) {
  auto refuse = [&](std::string_view name, std::string_view detail) {
    return text::concat(roster, ": `", cited(name), "`: ", detail);
  };
  const auto providers = sorted_entries(registry.providers);

  // One pass over the models, so that the check stays linear in the roster.
  std::unordered_set<std::string_view> serving;
  serving.reserve(registry.providers.size());
  for (const auto& [_, model] : registry.models) serving.insert(model.provider);
  for (const auto& [p, _] : providers) {
    if (!serving.contains(p)) {
      return refuse(p,
                    "this provider registers no models, so nothing can route to it. Give it a model entry, "
                    "or delete it.");
    }
  }
  for (const auto& [p, entry] : providers) {
    const ProviderSpec& spec = *entry;
    if (auto fault = base_url_fault(spec.base_url)) return refuse(p, *fault);
    if (spec.auth.kind == ProviderAuth::Kind::EnvKey && spec.auth.env_key.empty()) {
      return refuse(p,
                    "env_api_key is empty; omit the field entirely if this provider has no key variable yet");
    }
    if (spec.auth.kind == ProviderAuth::Kind::EnvKey && !sendable_as_written(spec.auth.env_key)) {
      return refuse(p, text::concat("env_api_key ", quoted_citation(spec.auth.env_key),
                                    " holds whitespace at an end or a control character, so no environment "
                                    "variable can be read under it; write the variable's name alone"));
    }
  }
  for (const auto& [key, model] : sorted_entries(registry.models)) {
    if (auto fault = model_fault(*model)) return refuse(key, *fault);
  }
  return std::nullopt;
}

std::vector<std::string> shared_key_variables(const Registry& registry) {
  std::vector<std::string> shared;
  std::unordered_map<std::string_view, std::string_view> last_claimant;
  last_claimant.reserve(registry.providers.size());
  for (const auto& [p, spec] : sorted_entries(registry.providers)) {
    const ProviderAuth& auth = spec->auth;
    if (auth.kind != ProviderAuth::Kind::EnvKey) continue;
    auto [at, added] = last_claimant.try_emplace(auth.env_key, p);
    if (!added) {
      shared.push_back(
          text::concat("`", cited(auth.env_key), "` is claimed by both `", cited(at->second),
                       "` and `", cited(p), "`"));
      at->second = p;
    }
  }
  return shared;
}

}  // namespace corvane::registry
