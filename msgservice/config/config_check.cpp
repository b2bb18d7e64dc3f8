/*
 * Checks a configuration file line by line against the key list. CheckConfigurationFile reads the
 * lines with the toolkit's INI reader and hands each one to a TChecker, which carries the current
 * section and the keys seen so far and appends problems in file order. KindProblem checks a value
 * against its key's kind through small parsers. Nearest, an edit-distance search, suggests the
 * listed name a misspelt section or key was probably meant to be.
 */
#include "msgservice/config/config_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "msgservice/config/config_keys.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/ini_lines.h"
#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"

namespace vx {
namespace {

constexpr const char* kLevels[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// Edits (insert, delete, replace, swap of neighbours) between two names, letter case ignored.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Both names go to upper case first, so letter case costs nothing; d[i][j] is the number of
  // edits turning the first i letters of x into the first j letters of y.
  const std::string x = zel::UpperCase(a), y = zel::UpperCase(b);
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
  for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours is one edit, not two: PROVDIER against PROVIDER gives 1.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[x.size()][y.size()];
}

// The candidate nearest to `name`, when it is near enough to be the one meant.
std::optional<std::string> Nearest(std::string_view name, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  size_t bestDistance = 0;
  for (const std::string& candidate : names) {
    const size_t distance = EditDistance(name, candidate);
    // Strict < keeps the earliest candidate on a tie, so list order decides between equally near
    // names.
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  // At least 2 edits are allowed, or a third of the name's length: 8 letters allow 2, 12 allow 4.
  // An empty list gives no suggestion.
  const size_t allowed = std::max<size_t>(2, name.size() / 3);
  if (!best || bestDistance > allowed) return std::nullopt;
  return best;
}

std::vector<std::string> KnownSections() {
  std::vector<std::string> sections;
  for (const TConfigKey& key : ConfigKeys()) {
    if (std::find(sections.begin(), sections.end(), key.section) == sections.end()) {
      sections.emplace_back(key.section);
    }
  }
  return sections;
}

std::vector<std::string> KeysOf(std::string_view section) {
  std::vector<std::string> names;
  for (const TConfigKey& key : ConfigKeys()) {
    if (key.section == section) names.emplace_back(key.name);
  }
  return names;
}

std::string Bracketed(std::string_view section) { return "[" + std::string(section) + "]"; }

bool IsHexText(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Whether `stored` is the older cloud form: hexadecimal text that decrypts.
bool IsCloudForm(const std::string& stored) {
  // The length must be a multiple of 32 hex digits before decryption is tried; a decryption that
  // raises just means the value is in another form.
  if (!IsHexText(stored) || stored.size() % 32 != 0) return false;
  try {
    zel::AESDecryptHex(stored);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool IsCurrentForm(const std::string& stored) {
  return !zel::VXEncryptString(stored, false).empty();
}

bool IsBooleanText(const std::string& value) {
  // Any whole number passes, as do true/false and yes/no in any letter case.
  int32_t number = 0;
  return zel::TryParseInt(value, number) || zel::SameText(value, "true") ||
         zel::SameText(value, "false") || zel::SameText(value, "yes") || zel::SameText(value, "no");
}

std::vector<std::string> Choices(std::string_view choices) {
  std::vector<std::string> out;
  size_t from = 0;
  // Splits at each bar: "off|preferred|required|verify-full" gives four choices; text without a
  // bar gives one choice, and empty text gives one empty choice.
  for (;;) {
    const size_t bar = choices.find('|', from);
    out.emplace_back(choices.substr(from, bar == std::string_view::npos ? bar : bar - from));
    if (bar == std::string_view::npos) return out;
    from = bar + 1;
  }
}

std::string ChoiceList(std::string_view choices) {
  std::string text;
  const auto all = Choices(choices);
  for (size_t i = 0; i < all.size(); ++i) {
    // Three choices read "a, b or c", two read "a or b", and one gives the choice alone.
    text += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + all[i];
  }
  return text;
}

// Whether `text` is a port number.
bool IsPort(std::string_view text) {
  int32_t port = 0;
  return zel::TryParseInt(std::string(text), port) && port >= 1 && port <= 65535;
}

// host:port or [address]:port.
bool IsHostPort(const std::string& value) {
  // The last colon splits host from port, so "[::1]:9100" keeps its inner colons in the host; a
  // colon in first place leaves no host.
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string_view host(value.data(), colon);
  // A bracketed host needs something between the brackets; an unbracketed host with a colon, which
  // is a bare IPv6 address, is refused.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  return IsPort(std::string_view(value).substr(colon + 1));
}

bool IsUrl(const std::string& value) {
  for (const char* scheme : {"https://", "http://"}) {
    if (zel::StartsText(scheme, value)) {
      const std::string rest = value.substr(std::strlen(scheme));
      return !rest.empty() && rest.front() != '/' && rest.front() != ':';
    }
  }
  return false;
}

// Why `value` is not of `key`'s kind (empty when it is). `name` is the key as written. Passwords
// are never quoted.
std::string KindProblem(const TConfigKey& key, const std::string& name, const std::string& value) {
  const std::string shown = name + "=" + value;
  // The hint to remove the line appears only for keys whose documented default is not empty.
  const std::string whenAbsent =
      key.defaultValue.empty()
          ? std::string()
          : " (remove the line to use the default, " + std::string(key.defaultValue) + ")";
  // These kinds read an empty value as none or off; any other kind refuses an empty value.
  const bool mayBeEmpty = key.kind == TKeyKind::kText || key.kind == TKeyKind::kFile ||
                          key.kind == TKeyKind::kHostPort || key.kind == TKeyKind::kUrl ||
                          key.kind == TKeyKind::kCloudPassword ||
                          key.kind == TKeyKind::kDatabasePassword;
  if (value.empty()) {
    return mayBeEmpty ? std::string() : name + " is present without a value" + whenAbsent;
  }
  int32_t number = 0;
  switch (key.kind) {
    case TKeyKind::kText:
    case TKeyKind::kFolder:
      return {};
    case TKeyKind::kFile: {
      // Opening read-only and closing at once proves only that the file can be read now; O_CLOEXEC
      // keeps the descriptor from passing into a child process.
      const int fd = ::open(value.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return shown + ": the file cannot be read: " + std::strerror(errno);
      ::close(fd);
      return {};
    }
    case TKeyKind::kInteger:
      if (!zel::TryParseInt(value, number)) return shown + " is not a whole number" + whenAbsent;
      return {};
    case TKeyKind::kCount:
      if (!zel::TryParseInt(value, number) || number < 0) {
        return shown + " is not a whole number of 0 or more" + whenAbsent;
      }
      return {};
    case TKeyKind::kPositive:
      if (!zel::TryParseInt(value, number) || number < 1) {
        return shown + " is not a whole number of 1 or more" + whenAbsent;
      }
      return {};
    case TKeyKind::kPort:
      if (!IsPort(value)) return shown + " is not a port number (1 to 65535)" + whenAbsent;
      return {};
    case TKeyKind::kBoolean:
      if (!IsBooleanText(value)) return shown + " is neither 0 nor 1" + whenAbsent;
      return {};
    case TKeyKind::kLevel:
      for (const char* level : kLevels) {
        if (zel::SameText(value, level)) return {};
      }
      return shown + " is not a log level (FATAL, ERROR, WARN, INFO, DEBUG or TRACE)" + whenAbsent;
    case TKeyKind::kChoice:
    case TKeyKind::kExactChoice:
      // An exact match passes for both kinds. A match differing only in letter case passes for
      // kChoice, while kExactChoice names the spelling to use: MasterProvider=mysql must be
      // written exactly MySQL.
      for (const std::string& choice : Choices(key.choices)) {
        if (value == choice) return {};
        if (zel::SameText(value, choice)) {
          if (key.kind == TKeyKind::kChoice) return {};
          return shown + " must be written exactly " + choice;
        }
      }
      return shown + " is not one of " + ChoiceList(key.choices) + whenAbsent;
    case TKeyKind::kHostPort:
      if (!IsHostPort(value)) return shown + " is not host:port";
      return {};
    case TKeyKind::kUrl:
      if (!IsUrl(value)) return shown + " is not an https:// address";
      return {};
    // Password messages use the name alone, never the value; a value in the other, current form
    // gets its own message.
    case TKeyKind::kCloudPassword:
      if (IsCloudForm(value)) return {};
      if (IsCurrentForm(value)) {
        return name +
               " holds the current: form of VX_Msg_Service encrypt-password; this key takes its "
               "cloud: form";
      }
      return name +
             " is not in the cloud: form (hexadecimal text) that VX_Msg_Service encrypt-password "
             "prints; store the password with it and copy its cloud: line";
    case TKeyKind::kDatabasePassword:
      // Refused only when the value reads as the cloud form and not as the current form; anything
      // else passes.
      if (!IsCurrentForm(value) && IsCloudForm(value)) {
        return name +
               " holds the cloud: form of VX_Msg_Service encrypt-password; this key takes its "
               "current: form (or the older on-premise: form)";
      }
      return {};
  }
  return {};
}

// Keeps state between lines: the current section in its listed spelling, whether that section is
// known, and the line where each key was last set.
class TChecker {
 public:
  explicit TChecker(TConfigCheck& check) : check_(check) {}

  void Line(const zel::TIniLine& line) {
    using TKind = zel::TIniLine::TKind;
    switch (line.kind) {
      case TKind::kSection:
        Section(line);
        return;
      case TKind::kBrokenSection:
        // With the flag cleared, Entry skips the keys that follow until the next valid header, so
        // they are reported once, with this line.
        sectionKnown_ = false;
        Error(line, "the section header \"[" + line.section +
                        "\" has no \"]\"; the service ignores the keys after it");
        return;
      case TKind::kNoEquals:
        Error(line, "\"" + line.key + "\" is not a key=value line; the service ignores it");
        return;
      case TKind::kEmptyKey:
        Error(line, "a value without a key; the service ignores the line");
        return;
      case TKind::kOutsideEntry:
        Error(line, "the key " + line.key + " stands before any section; the service ignores it");
        return;
      case TKind::kOrphanEntry:
        return;  // reported with the broken header
      case TKind::kEntry:
        Entry(line);
        return;
    }
  }

 private:
  void Section(const zel::TIniLine& line) {
    // An unknown section leaves section_ empty and the flag false; a known one takes the listed
    // spelling, as "IB" for "ib".
    const std::string_view known = KnownSection(line.section);
    section_ = std::string(known);
    sectionKnown_ = !known.empty();
    if (sectionKnown_) return;
    std::string text = "unknown section " + Bracketed(line.section);
    if (const auto nearest = Nearest(line.section, KnownSections())) {
      text += "; did you mean " + Bracketed(*nearest) + "?";
    }
    Error(line, text + " The service ignores its keys.");
  }

  void Entry(const zel::TIniLine& line) {
    if (!sectionKnown_) return;  // reported with its header
    const TConfigKey* key = FindConfigKey(section_, line.key);
    if (key == nullptr) {
      std::string text = "unknown key " + line.key + " in section " + Bracketed(section_);
      std::string elsewhere;
      // When several other sections hold the key, the last in list order is named; a near spelling
      // is offered only when no other section holds it.
      for (const std::string& other : KnownSections()) {
        if (other != section_ && FindConfigKey(other, line.key) != nullptr) elsewhere = other;
      }
      if (!elsewhere.empty()) {
        text += "; it belongs in section " + Bracketed(elsewhere);
      } else if (const auto nearest = Nearest(line.key, KeysOf(section_))) {
        text += "; did you mean " + *nearest + "?";
      }
      Error(line, text);
      return;
    }
    // The newline keeps section and key apart within one map key, and upper case matches the
    // reader; members of a family are told apart by their full name.
    const std::string id = zel::UpperCase(section_) + "\n" + zel::UpperCase(line.key);
    // The warning names the line being overridden; seen_ then moves on, so a third setting names
    // the second. The repeated value is still checked.
    if (const auto seen = seen_.find(id); seen != seen_.end()) {
      Problem(TProblemSeverity::kWarning, line,
              line.key + " is set again; this line wins over line " + std::to_string(seen->second));
    }
    seen_[id] = line.number;
    if (std::string problem = KindProblem(*key, line.key, line.value); !problem.empty()) {
      Error(line, problem);
    }
  }

  void Error(const zel::TIniLine& line, const std::string& text) {
    Problem(TProblemSeverity::kError, line, text);
  }
  void Problem(TProblemSeverity severity, const zel::TIniLine& line, const std::string& text) {
    check_.problems.push_back({severity, check_.file, line.number, text});
  }

  TConfigCheck& check_;
  std::string section_;
  bool sectionKnown_ = false;
  std::map<std::string, int> seen_;  // section and key, upper case -> line last set
};

}  // namespace

std::string TConfigProblem::Where() const {
  return line > 0 ? file + ":" + std::to_string(line) + ": " + text : text;
}

int TConfigCheck::Errors() const {
  return static_cast<int>(std::count_if(problems.begin(), problems.end(), [](const auto& p) {
    return p.severity == TProblemSeverity::kError;
  }));
}

// With only two severities, every problem that is not an error is a warning.
int TConfigCheck::Warnings() const { return static_cast<int>(problems.size()) - Errors(); }

TConfigCheck CheckConfigurationFile(const std::string& path) {
  TConfigCheck check;
  check.file = path;
  std::vector<zel::TIniLine> lines;
  try {
    lines = zel::ReadIniLines(path);
  } catch (const std::exception& e) {
    check.problems.push_back({TProblemSeverity::kError, path, 0, e.what()});
    return check;
  }
  check.readable = true;
  TChecker checker(check);
  for (const zel::TIniLine& line : lines) checker.Line(line);
  return check;
}

}  // namespace vx
