/*
 * Replaces the placeholder in a single pass over a shrinking view of the text; the list form
 * applies this to each element.
 */
#include "root_placeholder.h"

namespace corvane::test {

std::string WithRoot(std::string_view text, std::string_view root) {
  std::string out;
  for (size_t at; (at = text.find(kRootPlaceholder)) != std::string_view::npos;) {
    out.append(text.substr(0, at)).append(root);
    // Only the unread rest is searched again, so a placeholder inside `root` is not expanded.
    text.remove_prefix(at + kRootPlaceholder.size());
  }
  return out.append(text);
}

std::vector<std::string> WithRoot(const std::vector<std::string>& texts, std::string_view root) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(WithRoot(t, root));
  return out;
}

}  // namespace corvane::test
