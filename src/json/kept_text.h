// Writing an array or object held as the text it was read from: the same
// compact text the writer gives for the tree that text reads as, produced
// from the text in one pass, without building the tree.
#pragma once

#include <string>
#include <string_view>

namespace corvane::json {

// `checked` is the text of one JSON value that the reader has accepted. As
// the tree would be written: no whitespace, strings escaped and numbers in
// the writer's forms, and a name repeated inside one object written once, at
// its first position, with its last value.
void write_kept_text(std::string_view checked, std::string& out);

}  // namespace corvane::json
