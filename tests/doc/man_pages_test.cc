// The section-5 pages are the contract for whoever writes runtime.json and cluster-state.json,
// so they are read here the way the guardian reads the files: each page's example goes through
// the guardian's own decoder, the field tables' order is checked by reading the example again in
// array form built from that order, every field of the example must be documented (and every
// documented field must be real), and the messages the pages quote are the code's.

#include <gtest/gtest.h>

#include <cctype>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "tolva_qemu/base/json.h"
#include "tolva_qemu/cluster_state/document.h"
#include "tolva_qemu/cluster_state/store.h"
#include "tolva_qemu/host_runtime/runtime_record.h"

namespace {

namespace json = tolva_qemu::json;
namespace cs = tolva_qemu::cluster_state;
namespace hr = tolva_qemu::host_runtime;

std::vector<std::string> page_lines(const std::string& name) {
  std::ifstream in(std::string(TOLVA_DOC_DIR) + "/" + name);
  if (!in) throw std::runtime_error("cannot read doc/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text a roff line stands for. Only the escapes the pages use are known; any other one
// fails the test, so that an escape can never be misread into a false match.
std::string unescape(const std::string& line) {
  static const std::vector<std::pair<std::string, std::string>> kEscapes = {
      {"\\e", "\\"},   {"\\ ", " "},   {"\\-", "-"},    {"\\&", ""},    {"\\%", ""},   {"\\(aq", "'"}, {"\\(ga", "`"},
      {"\\(dq", "\""}, {"\\[->]", "\u2192"}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""},   {"\\fP", ""},
  };
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      out += line[i++];
      continue;
    }
    auto known = std::find_if(kEscapes.begin(), kEscapes.end(),
                              [&](const auto& e) { return line.compare(i, e.first.size(), e.first) == 0; });
    if (known == kEscapes.end()) throw std::runtime_error("unknown roff escape in: " + line);
    out += known->second;
    i += known->first.size();
  }
  return out;
}

// The lines between .EX and .EE: the example, exactly as shown.
std::string example_of(const std::vector<std::string>& lines) {
  auto begin = std::find(lines.begin(), lines.end(), ".EX");
  auto end = std::find(begin, lines.end(), ".EE");
  if (begin == lines.end() || end == lines.end()) throw std::runtime_error("no .EX/.EE example");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ".EX"), 1) << "one example per page";
  std::string text;
  for (auto it = begin + 1; it != end; ++it) {
    if (it != begin + 1) text += '\n';
    text += unescape(*it);
  }
  return text;
}

// The running text of the page, as a reader sees it: font requests give their arguments (the
// alternating ones without spaces between them), other requests break, lines join with spaces.
std::string running_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& raw : lines) {
    std::string line = unescape(raw);
    if (!raw.starts_with(".")) {
      text += line + " ";
      continue;
    }
    const size_t space = line.find(' ');
    const std::string request = line.substr(0, space);
    const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    if (request == ".B" || request == ".I") {
      text += args + " ";
    } else if (request == ".BR" || request == ".RB" || request == ".IR" || request == ".RI" || request == ".IB" ||
               request == ".BI") {
      std::string joined;
      bool quoted = false;
      for (char c : args) {
        if (c == '"') {
          quoted = !quoted;
        } else if (c != ' ' || quoted) {
          joined += c;
        }
      }
      text += joined + " ";
    } else {
      text += "\n";
    }
  }
  return text;
}

// Field keys per record, in the order of the page's tables: under FIELDS, each ".SS Record"
// starts a table and each ".TP" followed by ".B key" is one field.
std::map<std::string, std::vector<std::string>> field_tables(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> tables;
  bool in_fields = false;
  std::string record;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(".SH ")) in_fields = lines[i] == ".SH FIELDS";
    if (!in_fields) continue;
    if (lines[i].starts_with(".SS ")) record = lines[i].substr(4);
    if (lines[i] == ".TP" && i + 1 < lines.size() && lines[i + 1].starts_with(".B ")) {
      EXPECT_FALSE(record.empty());
      tables[record].push_back(unescape(lines[i + 1].substr(3)));
    }
  }
  return tables;
}

// The documented table a JSON object belongs to: the smallest one that has every key the object
// uses. Objects of no table (the {"tcp": ...} endpoint) have none.
const std::vector<std::string>* table_for(const std::map<std::string, std::vector<std::string>>& tables,
                                          const std::set<std::string>& keys) {
  const std::vector<std::string>* best = nullptr;
  for (const auto& [name, fields] : tables) {
    const bool covers = std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
      return std::find(fields.begin(), fields.end(), k) != fields.end();
    });
    if (covers && (!best || fields.size() < best->size())) best = &fields;
  }
  return best;
}

// Rewrites a JSON value: every object that belongs to a documented table becomes the array of
// its values in the table's order (null where a key is left out); `seen` collects, per table,
// the keys the objects used.
class ArrayForm {
 public:
  explicit ArrayForm(const std::map<std::string, std::vector<std::string>>& tables) : tables_(tables) {}

  std::string convert(json::Decoder& d) {
    const auto c = d.peek();
    if (!c) throw std::runtime_error("unexpected end of the example");
    if (*c == '[') {
      d.eat();
      std::string out = "[";
      bool first = true;
      for (;;) {
        auto more = d.next_element(first);
        if (!more) throw std::runtime_error(more.error().text());
        if (!*more) break;
        if (out.size() > 1) out += ",";
        out += convert(d);
      }
      return out + "]";
    }
    if (*c != '{') {
      const size_t start = d.offset();
      if (auto s = d.skip_value(); !s) throw std::runtime_error(s.error().text());
      return std::string(d.text().substr(start, d.offset() - start));
    }
    d.eat();
    std::map<std::string, std::string> members;
    std::vector<std::string> order;
    bool first = true;
    std::string key;
    for (;;) {
      auto more = d.next_key(first, key);
      if (!more) throw std::runtime_error(more.error().text());
      if (!*more) break;
      if (!d.colon()) throw std::runtime_error("no colon");
      members[key] = convert(d);
      order.push_back(key);
    }
    const std::set<std::string> keys(order.begin(), order.end());
    const std::vector<std::string>* table = table_for(tables_, keys);
    if (!table) {
      std::string out = "{";
      for (const auto& k : order) {
        if (out.size() > 1) out += ',';
        out.append("\"").append(k).append("\":").append(members[k]);
      }
      return out + "}";
    }
    seen_[table].insert(keys.begin(), keys.end());
    std::string out = "[";
    for (const auto& k : *table) {
      if (out.size() > 1) out += ",";
      out += members.contains(k) ? members[k] : "null";
    }
    return out + "]";
  }

  // Every documented table whose objects in the example did not use all its keys.
  std::vector<std::string> incomplete_tables() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : tables_) {
      auto it = seen_.find(&fields);
      if (it == seen_.end() || it->second.size() != fields.size()) out.push_back(name);
    }
    return out;
  }

 private:
  const std::map<std::string, std::vector<std::string>>& tables_;
  std::map<const std::vector<std::string>*, std::set<std::string>> seen_;
};

struct Page {
  std::vector<std::string> lines;
  std::string example;
  std::map<std::string, std::vector<std::string>> tables;
  std::string text;
  std::string array_form;
  std::vector<std::string> incomplete;

  explicit Page(const std::string& name) : lines(page_lines(name)) {
    example = example_of(lines);
    tables = field_tables(lines);
    text = running_text(lines);
    ArrayForm form(tables);
    json::Decoder d(example);
    array_form = form.convert(d);
    incomplete = form.incomplete_tables();
  }
  bool says(const std::string& what) const { return text.find(what) != std::string::npos; }
};

// The checks every format page passes: its tables have these sizes, its example decodes and
// is, byte for byte, what the encoder writes for it, every documented field appears in it, and
// the example in the array form built from the tables decodes to the same value. The value.
template <class Parse, class Encode>
auto check_page(const Page& page, const std::map<std::string, size_t>& table_sizes, Parse parse, Encode encode)
    -> std::optional<typename decltype(parse(std::string()))::value_type> {
  std::map<std::string, size_t> sizes;
  for (const auto& [name, fields] : page.tables) sizes[name] = fields.size();
  EXPECT_EQ(sizes, table_sizes);

  auto value = parse(page.example);
  if (!value) {
    ADD_FAILURE() << value.error().chain() << "\n" << page.example;
    return std::nullopt;
  }
  auto encoded = encode(*value);
  EXPECT_TRUE(encoded);
  if (encoded) {
    EXPECT_EQ(*encoded, page.example) << "the example is not in the form the file is written in";
  }

  EXPECT_EQ(page.incomplete, std::vector<std::string>{}) << "every documented field appears in the example";
  auto from_array = parse(page.array_form);
  EXPECT_TRUE(from_array) << (from_array ? "" : from_array.error().chain()) << "\n" << page.array_form;
  if (from_array) {
    EXPECT_EQ(*from_array, *value) << "the tables' order is not the decoder's";
  }
  return std::move(*value);
}

// "expected struct X with N elements" out of a decoder's invalid-length message.
std::string expected_part(const std::string& message) {
  const size_t from = message.find("expected ");
  return message.substr(from, message.find(" at line") - from);
}

TEST(RuntimeRecordPage, TheExampleIsWhatTheGuardianReadsAndTheTablesAreItsOrder) {
  const Page page("runtime.json.5");
  auto record = check_page(page, {{"RuntimeRecord", 18}, {"RuntimeChildProcess", 3}, {"MountGeneration", 4}},
                           hr::parse_runtime_record, hr::encode_runtime_record);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, 1u);
}

TEST(RuntimeRecordPage, QuotesTheDecodersMessages) {
  const Page page("runtime.json.5");
  auto record = hr::parse_runtime_record("[1]");
  ASSERT_FALSE(record);
  const std::string expected = expected_part(record.error().message());
  EXPECT_TRUE(page.says(expected)) << expected;
}

TEST(ClusterStatePage, TheExampleIsWhatTheGuardianReadsAndWritesAndTheTablesAreItsOrder) {
  const Page page("cluster-state.json.5");
  auto state = check_page(page, {{"ClusterState", 15}, {"NodeState", 18}, {"ServiceEndpoint", 3}},
                          cs::parse_cluster_state, cs::encode_cluster_state_pretty);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->format, cs::CLUSTER_STATE_FORMAT);
}

TEST(ClusterStatePage, QuotesTheRefusalAndTheLegacyLayoutMessage) {
  const Page page("cluster-state.json.5");

  auto refusal = cs::check_format_guard(R"({"format": 3})", "PATH");
  ASSERT_FALSE(refusal);
  std::string refused = refusal.error().message();
  const size_t number = refused.find("format 3)");
  ASSERT_NE(number, std::string::npos);
  refused.replace(number, 9, "format N)");
  EXPECT_TRUE(page.says(refused)) << refused;

  auto legacy = cs::parse_cluster_state(R"({"vault_device_id": "vault-7f3a"})");
  ASSERT_FALSE(legacy);
  std::string message = legacy.error().message();
  const std::string tail = "Underlying error: ";
  message = message.substr(0, message.find(tail) + tail.size()) + "DECODER-ERROR";
  EXPECT_TRUE(page.says(message)) << message;

  auto short_array = cs::parse_cluster_state("[2]");
  ASSERT_FALSE(short_array);
  const std::string expected = expected_part(short_array.error().messages().back());
  EXPECT_TRUE(page.says(expected)) << expected;
}

// An operator finds the guardian's key events by their ids: the page lists exactly the ids the
// program sends, each once, under the journal's fields.
TEST(GuardianPage, ListsEveryMessageIdTheGuardianSends) {
  namespace guardian = tolva_vault_guardian;
  const std::set<std::string> sent = {
      std::string(guardian::kIdStarted.text()),           std::string(guardian::kIdOwnerGone.text()),
      std::string(guardian::kIdRetirementFinished.text()), std::string(guardian::kIdRetirementFailed.text()),
      std::string(guardian::kIdExiting.text()),
  };
  ASSERT_EQ(sent.size(), 5u) << "two events share an id";
  const auto lines = page_lines("tolva_vault_guardian.8");
  auto section = std::find(lines.begin(), lines.end(), ".SS Journal fields");
  ASSERT_NE(section, lines.end());
  std::multiset<std::string> listed;
  for (auto it = section + 1; it != lines.end() && !it->starts_with(".S"); ++it) {
    const bool id = it->size() == 35 && it->starts_with(".B ") &&
                    it->find_first_not_of("0123456789abcdef", 3) == std::string::npos;
    if (id) listed.insert(it->substr(3));
  }
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), sent);
  EXPECT_EQ(listed.size(), sent.size()) << "an id listed twice";
}


// The texts an error can carry, as the code writes them: the string literals that the error
// makers receive (Error::plain, Error::io after its kind, Error::undecodable, a context, a trust
// refusal), adjacent literals joined, and a named constant followed to its literal in the same
// file. A text made at run time from other values (an error's own chain) is no text of its own.
class ErrorTexts {
 public:
  static std::set<std::string> of_sources(const std::string& root) {
    std::set<std::string> texts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (ext != ".cc" && ext != ".h") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      ErrorTexts file(text.str());
      file.collect(texts);
    }
    return texts;
  }

 private:
  explicit ErrorTexts(std::string source) : s_(std::move(source)) {}

  void collect(std::set<std::string>& texts) const {
    static const std::vector<std::pair<std::string, bool>> kMakers = {
        // the maker, and whether its first argument is a kind to pass over
        {"Error::plain(", false}, {"Error::io(", true},  {"Error::undecodable(", false},
        {".context(", false},     {"refusal(", false},
    };
    for (const auto& [maker, kind_first] : kMakers) {
      for (size_t at = s_.find(maker); at != std::string::npos; at = s_.find(maker, at + 1)) {
        size_t i = at + maker.size();
        if (kind_first) i = after_first_argument(i);
        if (auto text = text_at(i)) texts.insert(*text);
      }
    }
  }

  void skip_space(size_t& i) const {
    while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) ++i;
  }

  size_t after_first_argument(size_t i) const {
    int depth = 0;
    for (; i < s_.size(); ++i) {
      if (s_[i] == '(') ++depth;
      if (s_[i] == ')') --depth;
      if (s_[i] == ',' && depth == 0) return i + 1;
    }
    return i;
  }

  // The literal (or literals) at i, looking through fmt::format( and std::string( and following
  // a constant's name to its definition.
  std::optional<std::string> text_at(size_t i) const {
    skip_space(i);
    for (const std::string wrapper : {"fmt::format(", "std::string("}) {
      if (s_.compare(i, wrapper.size(), wrapper) == 0) return text_at(i + wrapper.size());
    }
    if (i < s_.size() && s_[i] == '"') return literals_at(i);
    size_t end = i;
    while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) ++end;
    const std::string name = s_.substr(i, end - i);
    if (name.size() < 2 || name[0] != 'k' || !std::isupper(static_cast<unsigned char>(name[1]))) return std::nullopt;
    const size_t defined = s_.find(name + " =");
    if (defined == std::string::npos) return std::nullopt;
    size_t j = defined + name.size() + 2;
    skip_space(j);
    if (j >= s_.size() || s_[j] != '"') return std::nullopt;
    return literals_at(j);
  }

  std::string literals_at(size_t i) const {
    std::string text;
    while (i < s_.size() && s_[i] == '"') {
      for (++i; i < s_.size() && s_[i] != '"'; ++i) {
        if (s_[i] == '\\' && i + 1 < s_.size()) ++i;
        text += s_[i];
      }
      ++i;
      skip_space(i);
    }
    return text;
  }

  std::string s_;
};

// The fixed pieces of a text, its placeholders ({}, {:04o}, {name}) cut out; pieces of fewer
// than three letters (": ", " ") say nothing.
std::vector<std::string> fixed_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      pieces.push_back(piece);
      piece.clear();
      i = text.find('}', i);
      if (i == std::string::npos) break;
      continue;
    }
    piece += text[i];
  }
  pieces.push_back(piece);
  std::erase_if(pieces, [](const std::string& p) {
    return std::count_if(p.begin(), p.end(), [](unsigned char c) { return std::isalpha(c); }) < 3;
  });
  return pieces;
}

// An operator who gets an error line looks it up under DIAGNOSTICS: every text the code can put
// in one is there, its placeholders standing for what the line names.
TEST(GuardianPage, DiagnosticsListsEveryErrorTextOfTheCode) {
  const std::set<std::string> texts = ErrorTexts::of_sources(TOLVA_SRC_DIR);
  // The scan finds what it should: texts of several modules, literal and named.
  for (const std::string known : {"missing runtime nonce", "failed to terminate recorded {} pid {}",
                                  "host runtime lock is owned but its current owner status is not published",
                                  "stale-process retirement task failed", "Failed to run {}: {}"}) {
    EXPECT_TRUE(texts.contains(known)) << known;
  }
  const auto lines = page_lines("tolva_vault_guardian.8");
  auto from = std::find(lines.begin(), lines.end(), ".SH DIAGNOSTICS");
  ASSERT_NE(from, lines.end());
  auto to = std::find_if(from + 1, lines.end(), [](const std::string& l) { return l.starts_with(".SH "); });
  const std::string section = running_text(std::vector<std::string>(from, to));
  for (const auto& text : texts) {
    size_t at = 0;
    for (const auto& piece : fixed_pieces(text)) {
      at = section.find(piece, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << "not under DIAGNOSTICS: \"" << text << "\" (missing \"" << piece << "\")";
        break;
      }
      at += piece.size();
    }
  }
}

}  // namespace
