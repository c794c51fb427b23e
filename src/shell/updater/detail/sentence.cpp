/*
 * Makes a rejection's text a sentence: first byte through ascii_upper, then a full stop unless it
 * ends in '.', '?' or '!'; empty text stays empty.
 */
#include "shell/updater/detail/sentence.hpp"

#include "text/ascii.hpp"

namespace tarnwick::shell::updater::detail {
namespace {

constexpr std::string_view sentence_ends = ".?!";

}  // namespace

std::string as_sentence(std::string_view text) {
  std::string sentence(text);
  if (sentence.empty()) return sentence;
  sentence.front() = text::ascii_upper(sentence.front());
  if (sentence_ends.find(sentence.back()) == std::string_view::npos) sentence.push_back('.');
  return sentence;
}

}  // namespace tarnwick::shell::updater::detail
