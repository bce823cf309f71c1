// The text is validated by the JSON parser first; the scanner below then only finds offsets in
// text known to be well formed (strings skipped with their escapes, nesting counted, never
// recursing), and member names are decoded by the parser so escaped spellings compare equal.
#include "peers/claude_settings_edit.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/json_parse.h"
#include "text/utf8.h"

namespace velmara::peers {
namespace {

constexpr std::string_view kServersKey = "mcpServers";

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Ranges are half-open: key_begin is on the key's opening quote and value_end is just past the
// value, so a following space or comma lies outside.
struct Member {
  std::string name;
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

struct ObjectSpan {
  std::size_t open = 0;   // the '{'
  std::size_t close = 0;  // the '}'
  std::vector<Member> members;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && json_space(text_[at])) ++at;
    return at;
  }

  // `at` is on the opening quote; gives the offset past the closing one.
  std::size_t skip_string(std::size_t at) const {
    for (++at; at < text_.size(); ++at) {
      if (text_[at] == '\\')
        ++at;
      else if (text_[at] == '"')
        return at + 1;
    }
    return text_.size();
  }

  std::size_t skip_value(std::size_t at) const {
    if (text_[at] == '"') return skip_string(at);
    // Numbers, true, false and null have no closing mark of their own, so they end at the first
    // white space, comma or closing bracket.
    if (text_[at] != '{' && text_[at] != '[') {
      while (at < text_.size() && !json_space(text_[at]) && text_[at] != ',' && text_[at] != ']' &&
             text_[at] != '}')
        ++at;
      return at;
    }
    // Both kinds of bracket share one counter, since well-formed text can't mismatch them. For
    // {"a":[1]} the depth goes 1, 2, 1, 0 and the result is 9, just past the last brace.
    std::size_t depth = 0;
    while (at < text_.size()) {
      char c = text_[at];
      if (c == '"') {
        at = skip_string(at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }

  // Lists the object's direct members; nested objects are passed over as values. The loop ends
  // only at a '}', so `open` must be the offset of a real '{' in text the parser has accepted.
  ObjectSpan object_at(std::size_t open) const {
    ObjectSpan object{open, open, {}};
    std::size_t at = skip_space(open + 1);
    while (text_[at] != '}') {
      Member member;
      member.key_begin = at;
      std::size_t key_end = skip_string(at);
      member.name = nlohmann::json::parse(text_.substr(at, key_end - at)).get<std::string>();
      // For "a" : 1 starting at offset 0, key_end is 3; the inner skip reaches the colon at 4, and
      // the outer one goes on from 5 to the value at 6.
      at = skip_space(skip_space(key_end) + 1);  // past ':'
      member.value_begin = at;
      member.value_end = skip_value(at);
      object.members.push_back(std::move(member));
      at = skip_space(object.members.back().value_end);
      if (text_[at] == ',') at = skip_space(at + 1);
    }
    object.close = at;
    return object;
  }

  // The white space from the start of the line up to `at`; none when other text precedes it.
  std::optional<std::string_view> line_indent(std::size_t at) const {
    std::size_t start = text_.rfind('\n', at == 0 ? 0 : at - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view lead = text_.substr(start, at - start);
    for (char c : lead)
      if (c != ' ' && c != '\t') return std::nullopt;
    return lead;
  }

 private:
  std::string_view text_;
};

// The result points into object.members, so the ObjectSpan must stay alive and unchanged while it
// is used.
const Member* find_member(const ObjectSpan& object, std::string_view name) {
  for (const Member& member : object.members)
    if (member.name == name) return &member;
  return nullptr;
}

// Looks at the object's own keys only, so a repeat deeper down doesn't count. It needs an object
// from the duplicate-keeping parse, since an ordinary one has already lost the repeats.
bool repeats(const Json& object, std::string_view name) {
  for (const auto& [key, value] : object.items())
    if (app::repeated_key_name(key) == name) return true;
  return false;
}

// Replaces the bytes from begin up to, not including, end; equal offsets make a pure insertion.
struct Edit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

class Writer {
 public:
  Writer(std::string_view text, const Scanner& scanner)
      : scanner_(scanner),
        newline_(text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"),
        multi_line_(text.find('\n') != std::string_view::npos) {}

  // A value written at a given indentation: pretty across lines, or compact in a one-line file.
  std::string value_text(const Json& value, std::string_view indent) const {
    if (!multi_line_) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string pretty = value.dump(2, ' ', false, Json::error_handler_t::replace);
    std::string out;
    for (char c : pretty) {
      // The value's first line gets no indentation because it follows the key. Line feeds inside
      // strings are dumped as escapes, so each one met here is a layout break.
      if (c == '\n') {
        out += newline_;
        out += indent;
      } else {
        out += c;
      }
    }
    return out;
  }

  // The member added as the object's last.
  Edit append_member(const ObjectSpan& object, std::string_view name, const Json& value) const {
    std::string key = nlohmann::json(name).dump();
    if (!object.members.empty()) {
      const Member& last = object.members.back();
      auto indent = scanner_.line_indent(last.key_begin);
      // When other text precedes the last key on its line there is no indentation to copy, so the
      // new member joins that line. Adding "b" as 2 to {"a": 1} inserts at offset 7 and gives
      // {"a": 1, "b": 2}.
      if (!multi_line_ || !indent)
        return {last.value_end, last.value_end, ", " + key + ": " + value_text(value, "")};
      return {last.value_end, last.value_end,
              "," + newline_ + std::string(*indent) + key + ": " + value_text(value, *indent)};
    }
    // In an empty object the edit covers everything between the braces, so any white space there
    // is replaced.
    if (!multi_line_) return {object.open + 1, object.close, key + ": " + value_text(value, "")};
    std::string outer(scanner_.line_indent(object.open).value_or(""));
    std::string inner = outer + "  ";
    return {object.open + 1, object.close,
            newline_ + inner + key + ": " + value_text(value, inner) + newline_ + outer};
  }

  // The indentation is taken at the key: the value normally has its key before it on the line,
  // which would give line_indent nothing.
  Edit replace_value(const Member& member, const Json& value) const {
    return {member.value_begin, member.value_end,
            value_text(value, scanner_.line_indent(member.key_begin).value_or(""))};
  }

 private:
  // Held by reference, so the scanner must outlive the writer.
  const Scanner& scanner_;
  std::string newline_;
  bool multi_line_;
};

}  // namespace

bool blank_settings_text(std::string_view text) {
  for (char c : text)
    if (!json_space(c)) return false;
  return true;
}

Result<std::string> with_velmara_entry(std::string_view text, const Json& entry) {
  return with_server_entry(text, "velmara", entry);
}

Result<std::string> with_server_entry(std::string_view text, std::string_view name, const Json& entry) {
  Json servers_only = Json::object();
  servers_only[kServersKey][std::string(name)] = entry;
  if (blank_settings_text(text))
    return servers_only.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

  auto invalid = [] { return fail_text(std::string(kInvalidSettingsText), ErrorKind::refused); };
  if (!text::is_valid_utf8(text)) return invalid();
  auto parsed = app::parse_json_keeping_duplicates(text);
  // A repeated name is refused because find_member would lead to an edit of the first one only,
  // while many parsers keep the last.
  if (!parsed || !parsed->is_object() || repeats(*parsed, kServersKey)) return invalid();
  auto servers = parsed->find(kServersKey);
  if (servers != parsed->end() && servers->is_object() && repeats(*servers, name)) return invalid();

  Scanner scanner(text);
  Writer writer(text, scanner);
  // A UTF-8 byte order mark is stepped over so that `root` lands on the '{'. It stays in the
  // output, as the edit begins after it.
  std::size_t root = scanner.skip_space(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  ObjectSpan top = scanner.object_at(root);
  Edit edit;
  const Member* servers_member = find_member(top, kServersKey);
  if (servers_member == nullptr) {
    edit = writer.append_member(top, kServersKey, servers_only[kServersKey]);
  } else if (text[servers_member->value_begin] != '{') {
    edit = writer.replace_value(*servers_member, servers_only[kServersKey]);
  } else {
    ObjectSpan entries = scanner.object_at(servers_member->value_begin);
    const Member* old = find_member(entries, name);
    edit = old != nullptr ? writer.replace_value(*old, entry) : writer.append_member(entries, name, entry);
  }
  std::string edited(text.substr(0, edit.begin));
  edited += edit.text;
  edited += text.substr(edit.end);
  return edited;
}

}  // namespace velmara::peers
