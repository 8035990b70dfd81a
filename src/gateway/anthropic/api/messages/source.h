// Where the bytes of an image or document block are: inline base64, a URL,
// inline plain text, or a file held by the provider's files service. Nothing
// here looks at the content; media types, URLs and ids are carried as given.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "json/error.h"
#include "json/record.h"
#include "json/tagged.h"

namespace corvane::anthropic {

struct Base64Source {
  std::string media_type;
  std::string data;  // the base64 text of the bytes
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "Base64Source";
  static constexpr auto record_fields() {
    return std::tuple{json::required("media_type", &Base64Source::media_type),
                      json::required("data", &Base64Source::data)};
  }
  friend bool operator==(const Base64Source&, const Base64Source&) = default;
};

struct UrlSource {
  std::string url;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "UrlSource";
  static constexpr auto record_fields() { return std::tuple{json::required("url", &UrlSource::url)}; }
  friend bool operator==(const UrlSource&, const UrlSource&) = default;
};

struct TextSource {
  std::string media_type;
  std::string data;  // the document text itself
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "TextSource";
  static constexpr auto record_fields() {
    return std::tuple{json::required("media_type", &TextSource::media_type),
                      json::required("data", &TextSource::data)};
  }
  friend bool operator==(const TextSource&, const TextSource&) = default;
};

struct FileSource {
  std::string file_id;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "FileSource";
  static constexpr auto record_fields() { return std::tuple{json::required("file_id", &FileSource::file_id)}; }
  friend bool operator==(const FileSource&, const FileSource&) = default;
};

struct Source : json::Tagged<Base64Source, UrlSource, TextSource, FileSource> {
  using Tagged::Tagged;
  using Tagged::operator=;
  enum Variant : std::size_t { Base64, Url, Text, File, Raw };
  static constexpr std::array<std::string_view, Raw> tags = {"base64", "url", "text", "file"};
};

[[nodiscard]] std::expected<Source, json::Error> source_from_value(const json::Value& value);
[[nodiscard]] json::Value source_to_value(const Source& source);

}  // namespace corvane::anthropic
