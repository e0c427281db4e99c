/*
 * Turns exposition text into help, type and sample records, one line at a time. ParseExposition
 * sorts lines by their prefix and gives the rest to ParseSample, which uses ParseValue for the
 * number. An unreadable line goes to `errors` and parsing continues. The lookups scan the samples
 * in input order.
 */
#include "exposition.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace corvane::test {
namespace {

// A backslash takes the next character with it, so an escaped backslash followed by `n` stays a
// backslash and an `n`, not a newline. A lone backslash at the end is kept.
std::string UnescapeHelp(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out.push_back(s[i] == 'n' ? '\n' : s[i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<double> ParseValue(const std::string& s) {
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::nan("");
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The number must fill the whole string: `1.5 1700` is rejected because strtod stops at the
  // space. An empty string needs its own test, since there `end` equals the end of the string.
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

// Reads `name{a="b",...} value` into *out.
bool ParseSample(const std::string& line, Sample* out) {
  // In `up{job="x"} 1`, i stops at 2, the key is read from 3 to 5, the closing quote is at 9 and
  // the brace at 10, which leaves i on the space at 11 and the value at 12.
  size_t i = line.find_first_of("{ ");
  if (i == std::string::npos) return false;
  out->name = line.substr(0, i);
  if (line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      const size_t eq = line.find("=\"", i);
      if (eq == std::string::npos) return false;
      const std::string key = line.substr(i, eq - i);
      std::string value;
      size_t j = eq + 2;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) {
          ++j;
          value.push_back(line[j] == 'n' ? '\n' : line[j]);
        } else {
          value.push_back(line[j]);
        }
      }
      if (j >= line.size()) return false;
      out->labels[key] = value;
      i = j + 1;
      // The comma is optional, so a trailing one before the brace is accepted too.
      if (i < line.size() && line[i] == ',') ++i;
    }
    // The loop also ends when the line runs out; without this check a missing closing brace would
    // go unnoticed.
    if (i >= line.size()) return false;
    ++i;
  }
  if (i >= line.size() || line[i] != ' ') return false;
  const auto v = ParseValue(line.substr(i + 1));
  if (!v) return false;
  out->value = *v;
  return true;
}

}  // namespace

std::optional<double> Exposition::Value(const std::string& name, const Labels& labels) const {
  for (const Sample& s : samples) {
    // The whole label map must match, so a sample with an additional label is not found; among
    // duplicates the first wins.
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

std::vector<Sample> Exposition::Family(const std::string& name) const {
  std::vector<Sample> out;
  for (const Sample& s : samples) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

std::set<std::string> Exposition::FamilyNames() const {
  std::set<std::string> out;
  for (const Sample& s : samples) out.insert(s.name);
  return out;
}

Exposition ParseExposition(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      // 7 is the length of the prefix. In `# HELP up Is up` the space is found at 9, so the name
      // is the two characters from 7 and the text starts at 10.
      const size_t sp = line.find(' ', 7);
      if (sp == std::string::npos) {
        e.errors.push_back(line);
        continue;
      }
      e.help[line.substr(7, sp - 7)] = UnescapeHelp(line.substr(sp + 1));
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const size_t sp = line.find(' ', 7);
      if (sp == std::string::npos) {
        e.errors.push_back(line);
        continue;
      }
      e.type[line.substr(7, sp - 7)] = line.substr(sp + 1);
    } else if (!line.empty()) {
      // Comment lines other than HELP and TYPE come here as well: `# EOF` fails as a sample and
      // lands in `errors`.
      Sample s;
      if (ParseSample(line, &s)) {
        e.samples.push_back(std::move(s));
      } else {
        e.errors.push_back(line);
      }
    }
  }
  return e;
}

}  // namespace corvane::test
