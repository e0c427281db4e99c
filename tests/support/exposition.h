// A reader of the text exposition format for tests: families with their help
// and type, and every sample with its labels and value.
#ifndef CORVANE_TESTS_SUPPORT_EXPOSITION_H_
#define CORVANE_TESTS_SUPPORT_EXPOSITION_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::test {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> help;
  std::map<std::string, std::string> type;
  std::vector<Sample> samples;
  std::vector<std::string> errors;  // lines that could not be read

  // The value of the sample with exactly this name and these labels.
  std::optional<double> Value(const std::string& name, const Labels& labels = {}) const;
  // Every sample of one family.
  std::vector<Sample> Family(const std::string& name) const;
  std::set<std::string> FamilyNames() const;
};

Exposition ParseExposition(const std::string& text);

}  // namespace corvane::test

#endif  // CORVANE_TESTS_SUPPORT_EXPOSITION_H_
