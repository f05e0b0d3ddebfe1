/*
 * Renders a tree of JSON values as indented text by walking it depth first and appending to a
 * single string. Members keep the order of the vector they came in.
 */
#include "config/print_json.h"

#include "commons/json_writer.h"

namespace fg::config {

JsonOut JsonOut::String(std::string_view s) { return JsonOut(Kind::Literal, commons::JsonString(s)); }

JsonOut JsonOut::Object(std::vector<std::pair<std::string, JsonOut>> members) {
  JsonOut o(Kind::Object, {});
  o.members_ = std::move(members);
  return o;
}

std::string JsonOut::Indented() const {
  std::string out;
  write(out, 0);
  return out;
}

void JsonOut::write(std::string& out, int depth) const {
  if (kind_ == Kind::Literal) {
    out += text_;
    return;
  }
  if (members_.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (size_t i = 0; i < members_.size(); ++i) {
    // Members sit one tab deeper than their object's closing brace: at depth 0, one tab against
    // none.
    out.append(static_cast<size_t>(depth) + 1, '\t');
    out += commons::JsonString(members_[i].first);
    out += ": ";
    members_[i].second.write(out, depth + 1);
    if (i + 1 < members_.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.append(static_cast<size_t>(depth), '\t');
  out.push_back('}');
}

}  // namespace fg::config
