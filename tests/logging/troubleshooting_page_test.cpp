// The troubleshooting page against the program's sources: every text the service writes at
// WARNING, ERROR or FATAL is on docs/troubleshooting.md with its level, and every log line the
// page quotes is one the service writes, at that level.
//
// A text of the sources is read from the argument of a WriteWarning, WriteError or WriteFatal
// call: string literals (and named constants `kName` that hold one) joined by `+` are its fixed
// parts; any other term is a part that varies. An argument that is a single name is the text that
// name was last given before the call in the same file (`name = ...`). A call whose text has no
// fixed part (an exception's message passed on as it is) writes a text documented where the
// message is made. On the page a log line is quoted as `text` (LEVEL...), each `<...>` in it a
// part that varies. The texts are compared with every varying part as "<>".
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vx {
namespace {

namespace fs = std::filesystem;

// The folders of the service's sources; the log writers themselves (zelkit/logging) write the
// texts they are given.
const char* const kSourceFolders[] = {"app", "msgservice", "zelkit"};
const char* const kWriterFolder = "zelkit/logging";
constexpr const char* kVaries = "<>";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path SourceDir() {
  const char* dir = std::getenv("VX_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(".");
}

// `text` with comments blanked out (string and character literals kept as they are).
std::string WithoutComments(const std::string& text) {
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"' || c == '\'') {
      for (++i; i < out.size() && out[i] != c; ++i) {
        if (out[i] == '\\') ++i;
      }
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const size_t end = out.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      --i;
    }
  }
  return out;
}

// The position after the literal that starts at `at` (a '"' or '\'').
size_t AfterLiteral(const std::string& text, size_t at) {
  const char quote = text[at];
  size_t i = at + 1;
  while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The text from `at` up to the first of `stops` outside brackets and literals (or the end).
size_t FindTopLevel(const std::string& text, size_t at, const std::string& stops) {
  int depth = 0;
  for (size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = AfterLiteral(text, i);
      continue;
    }
    if (depth == 0 && stops.find(c) != std::string::npos) return i;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    ++i;
  }
  return text.size();
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The value of a term made only of adjacent string literals; empty when it is something else.
std::optional<std::string> Literals(const std::string& term) {
  std::string value;
  size_t i = 0;
  bool any = false;
  while (i < term.size()) {
    if (std::isspace(static_cast<unsigned char>(term[i]))) {
      ++i;
      continue;
    }
    if (term[i] != '"') return std::nullopt;
    const size_t end = AfterLiteral(term, i);
    for (size_t k = i + 1; k + 1 < end; ++k) {
      if (term[k] == '\\' && k + 2 < end) {
        // Line ends are written as \r and \n, as the log writes them; other escapes are the
        // character.
        ++k;
        if (term[k] == 'n' || term[k] == 'r') value += '\\';
        value += term[k];
      } else {
        value += term[k];
      }
    }
    i = end;
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

// Every source file of the service, by path (relative to the sources).
std::map<std::string, std::string> Sources() {
  std::map<std::string, std::string> files;
  for (const char* folder : kSourceFolders) {
    for (const auto& entry : fs::recursive_directory_iterator(SourceDir() / folder)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) {
        continue;
      }
      const std::string relative = fs::relative(path, SourceDir()).generic_string();
      if (relative.rfind(kWriterFolder, 0) == 0) continue;
      files[relative] = ReadText(path);
    }
  }
  return files;
}

// A log text as the sources and the page are compared: fixed parts, and kVaries for each part
// that varies (one for any run of them).
class TextBuilder {
 public:
  void Fixed(const std::string& text) {
    text_ += text;
    fixed_ = fixed_ || !text.empty();
  }
  void Varies() {
    if (text_.size() < 2 || text_.compare(text_.size() - 2, 2, kVaries) != 0) text_ += kVaries;
  }
  bool HasFixedPart() const { return fixed_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool fixed_ = false;
};

class SourceTexts {
 public:
  // `files`: the text of each source file by its path.
  explicit SourceTexts(const std::map<std::string, std::string>& files) {
    for (const auto& [path, text] : files) files_[path] = WithoutComments(text);
    // Named constants that hold a string literal: a file's own, else the one of that name if only
    // one file defines it.
    const std::regex constant(R"(\b(k[A-Z]\w*)\s*(\[\s*\])?\s*=\s*("(?:[^"\\]|\\.)*")\s*;)");
    std::map<std::string, int> definitions;
    for (const auto& [path, text] : files_) {
      for (std::sregex_iterator m(text.begin(), text.end(), constant), end; m != end; ++m) {
        constants_[path][(*m)[1]] = *Literals((*m)[3]);
        ++definitions[(*m)[1]];
        shared_[(*m)[1]] = *Literals((*m)[3]);
      }
    }
    for (const auto& [name, count] : definitions) {
      if (count > 1) shared_.erase(name);
    }
  }

  // (level, text) of every call with a fixed part; `passedOn` counts the others.
  std::set<std::pair<std::string, std::string>> Texts(int& passedOn) const {
    std::set<std::pair<std::string, std::string>> texts;
    const std::regex call(R"(\bWrite(Warning|Error|Fatal)\s*\()");
    for (const auto& [path, text] : files_) {
      for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
        const size_t open = m->position() + m->length();
        const size_t close = FindTopLevel(text, open, ")");
        const std::string argument = Trim(text.substr(open, close - open));
        if (argument.rfind("const ", 0) == 0) continue;  // a declaration
        TextBuilder built = Build(path, argument, text, m->position());
        if (!built.HasFixedPart()) {
          ++passedOn;
          continue;
        }
        std::string level = (*m)[1];
        for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        texts.insert({level, built.Text()});
      }
    }
    return texts;
  }

 private:
  // The text of the expression `expression`, written at `at` of `file` (the text of `path`).
  TextBuilder Build(const std::string& path, const std::string& expression, const std::string& file,
                    size_t at) const {
    static const std::regex name(R"([A-Za-z_]\w*)");
    TextBuilder built;
    if (std::regex_match(expression, name) && !Constant(path, expression)) {
      if (const auto assigned = LastAssignment(expression, file, at)) {
        return Build(path, *assigned, file, at);
      }
    }
    for (size_t start = 0; start <= expression.size();) {
      const size_t plus = FindTopLevel(expression, start, "+");
      Term(path, Trim(expression.substr(start, plus - start)), built);
      start = plus + 1;
    }
    return built;
  }

  // The literal the constant `name` holds, seen from the file `path`.
  std::optional<std::string> Constant(const std::string& path, const std::string& name) const {
    if (const auto own = constants_.find(path); own != constants_.end()) {
      if (const auto found = own->second.find(name); found != own->second.end()) {
        return found->second;
      }
    }
    if (const auto found = shared_.find(name); found != shared_.end()) return found->second;
    return std::nullopt;
  }

  void Term(const std::string& path, std::string term, TextBuilder& built) const {
    static const std::regex wrapped(R"(std::string\s*\(([\s\S]*)\))");
    std::smatch inner;
    if (std::regex_match(term, inner, wrapped)) {
      const std::string argument = inner[1];
      if (FindTopLevel(argument, 0, ",") == argument.size()) term = Trim(argument);
    }
    if (const auto literal = Literals(term)) return built.Fixed(*literal);
    if (const auto constant = Constant(path, term)) return built.Fixed(*constant);
    built.Varies();
  }

  // The expression last given to `variable` before `at` in `file` ("variable = ..." or
  // "variable(...)" in its declaration).
  static std::optional<std::string> LastAssignment(const std::string& variable,
                                                   const std::string& file, size_t at) {
    const std::regex assignment("\\b" + variable + R"(\s*=(?!=)\s*)");
    std::optional<std::string> found;
    const std::string before = file.substr(0, at);
    for (std::sregex_iterator m(before.begin(), before.end(), assignment), end; m != end; ++m) {
      const size_t start = m->position() + m->length();
      found = Trim(before.substr(start, FindTopLevel(before, start, ";") - start));
    }
    return found;
  }

  std::map<std::string, std::string> files_;
  std::map<std::string, std::map<std::string, std::string>> constants_;  // by file
  std::map<std::string, std::string> shared_;  // constants only one file defines
};

// (level, text) of every log line the page quotes: `text` followed by (LEVEL.
std::set<std::pair<std::string, std::string>> PageTexts(const std::string& page) {
  std::set<std::pair<std::string, std::string>> texts;
  const std::regex quoted(R"(`([^`]+)` \((WARNING|ERROR|FATAL)\b)");
  const std::regex varying(R"(<[^<>]*>)");
  for (std::sregex_iterator m(page.begin(), page.end(), quoted), end; m != end; ++m) {
    TextBuilder built;
    const std::string text = (*m)[1];
    size_t done = 0;
    for (std::sregex_iterator v(text.begin(), text.end(), varying), stop; v != stop; ++v) {
      built.Fixed(text.substr(done, v->position() - done));
      built.Varies();
      done = v->position() + v->length();
    }
    built.Fixed(text.substr(done));
    texts.insert({(*m)[2], built.Text()});
  }
  return texts;
}

std::string Listed(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::ostringstream out;
  for (const auto& [level, text] : texts) out << "\n  `" << text << "` (" << level << ")";
  return out.str();
}

TEST(TroubleshootingPage, ListsEveryWarningAndErrorTheServiceWritesAndNoOther) {
  int passedOn = 0;
  const auto code = SourceTexts(Sources()).Texts(passedOn);
  ASSERT_GT(code.size(), 50u) << "the sources' log calls were not found under " << SourceDir();
  const auto page = PageTexts(ReadText(SourceDir() / "docs/troubleshooting.md"));

  std::vector<std::pair<std::string, std::string>> missing, unknown;
  for (const auto& text : code) {
    if (!page.count(text)) missing.push_back(text);
  }
  for (const auto& text : page) {
    if (!code.count(text)) unknown.push_back(text);
  }
  EXPECT_TRUE(missing.empty()) << "written by the service, not on docs/troubleshooting.md:"
                               << Listed(missing);
  EXPECT_TRUE(unknown.empty()) << "on docs/troubleshooting.md, never written by the service:"
                               << Listed(unknown);
}

// The reading of the sources, on a small fixture: fixed parts, varying parts, named constants,
// a text given to a variable first, and a message passed on.
TEST(TroubleshootingPage, TextsAreReadFromTheLogCallsArguments) {
  const std::map<std::string, std::string> files = {
      {"a.cpp",
       "constexpr char kGone[] = \"The record is gone\";\n"
       "void F(int id, const std::exception& e) {\n"
       "  log.WriteError(std::string(\"Writing \") + std::to_string(id) + \" failed: \" + "
       "e.what());\n"
       "  Log().WriteWarning(ClassName() + \".Step: \" \"two parts\");  // a comment\n"
       "  const std::string text = kGone + std::string(\": \") + e.what();\n"
       "  log.WriteFatal(text);\n"
       "  log.WriteError(e.what());\n"
       "  /* log.WriteError(\"commented out\"); */\n"
       "  log.WriteError(\"quoted \\\"<>\\\" (\" + Who(a, b) + \")\");\n"
       "}\n"}};
  int passedOn = 0;
  const auto texts = SourceTexts(files).Texts(passedOn);
  const std::set<std::pair<std::string, std::string>> expected = {
      {"ERROR", "Writing <> failed: <>"},
      {"WARNING", "<>.Step: two parts"},
      {"FATAL", "The record is gone: <>"},
      {"ERROR", "quoted \"<>\" (<>)"},
  };
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(passedOn, 1);

  const auto page = PageTexts(
      "| `Writing <id> failed: <message>` (ERROR, exit code 1) | ... |\n"
      "| `<class>.Step: two parts` (WARNING) and `not a log line` |\n"
      "`The record is gone: <why>` (FATAL); `quoted \"<path>\" (<who>)` (ERROR)\n");
  EXPECT_EQ(page, expected);
}

}  // namespace
}  // namespace vx
