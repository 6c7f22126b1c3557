/*
 * Maps each visibility to the server's text and back; parse tries each value in order and accepts
 * only an exact, case-sensitive match.
 */
#include "past_logs/visibility.h"

namespace agent::past_logs {

std::string_view Visibility::text() const {
  switch (value_) {
    case Party: return "party";
    case Private: return "private";
    case Public: return "public";
  }
  return "party";
}

std::optional<Visibility> Visibility::parse(std::string_view text) {
  for (Value v : {Party, Private, Public}) {
    if (Visibility(v).text() == text) return Visibility(v);
  }
  return std::nullopt;
}

}  // namespace agent::past_logs
