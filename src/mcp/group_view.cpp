// Similarities come from the copies' own similarity columns: directly to the keeper, or through
// a third copy both name, taking the weaker link of the best such path.
#include "mcp/group_view.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "mcp/tool_answer_values.h"
#include "text/utf8.h"

namespace velmara::mcp {
namespace {

using sources::Algorithm;
using sources::FileRecord;

// Must equal the separator used inside the why texts byte for byte, or rule_label would take a
// whole text as the label.
constexpr std::string_view kWhySeparator = " \u00b7 ";

// IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
bool total_order_less(double a, double b) {
  // Negative doubles grow as integers while their value falls, so the 63 bits after the sign are
  // flipped to put them in order: -0 becomes -1, just below +0 at 0.
  auto key = [](double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ INT64_MAX : bits;
  };
  return key(a) < key(b);
}

std::optional<double> find_similarity(const sources::SimilarityList& list, std::uint64_t id) {
  for (const auto& [other, percent] : list) {
    if (other == id) return percent;
  }
  return std::nullopt;
}

struct Similarity {
  double percent;
  bool through_another_copy;
};

// A direct link wins even when a path through a third copy is stronger. With the copy listing 7 at
// 92 and 9 at 88, and the keeper listing 7 at 90 and 9 at 95, the links are 90 and 88, so the
// result is 90 through another copy. None when the lists share no id.
std::optional<Similarity> similarity_to(const sources::SimilarityList& copy, const FileRecord& keeper,
                                        const sources::SimilarityList& keeper_list) {
  if (auto direct = find_similarity(copy, keeper.id)) return Similarity{*direct, false};
  std::optional<double> best;
  for (const auto& [id, percent] : copy) {
    auto other = find_similarity(keeper_list, id);
    if (!other) continue;
    // fmin passes over a single NaN and gives the other number, so a link is NaN only when both
    // sides are.
    const double link = std::fmin(percent, *other);
    if (!best || total_order_less(*best, link)) best = link;
  }
  if (!best) return std::nullopt;
  return Similarity{*best, true};
}

std::string why_of(const FileRecord& copy) {
  if (copy.why) return text::utf8_lossy(*copy.why);
  std::string why;
  // A copy without a why text is explained by its algorithm names. Keep is left out because `kept`
  // in the view already says it.
  for (Algorithm reason : copy.algorithm.values()) {
    if (reason == Algorithm::Keep) continue;
    if (!why.empty()) why += ", ";
    why += sources::algorithm_name(reason);
  }
  return why;
}

}  // namespace

std::optional<std::size_t> kept_copy(const sources::RecordGroup& group) {
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (group[i].algorithm.contains(Algorithm::Keep) && !group[i].algorithm.contains(Algorithm::OfflineCopy))
      return i;
  }
  return std::nullopt;
}

std::string rule_label(const sources::RecordGroup& group) {
  const auto kept = kept_copy(group);
  if (!kept || !group[*kept].why) return std::string(kNotDecided);
  std::string_view why = *group[*kept].why;
  // With no separator, find gives npos and the whole text is used. "Rule 2: longest" is cut at the
  // colon to "2" and comes out as "Rule 2", the form count_report looks up.
  std::string_view first = why.substr(0, why.find(kWhySeparator));
  if (first.starts_with("First of equals")) return "Tie";
  if (first.starts_with("Rule ")) {
    std::string_view number = first.substr(5);
    return "Rule " + text::utf8_lossy(number.substr(0, number.find(':')));
  }
  return text::utf8_lossy(first);
}

McpJson group_view(const sources::RecordGroup& group, const std::vector<std::string>& rule_columns) {
  // Unlike in kept_copy, an offline copy may be the keeper here, so similarities can be shown even
  // when decided_by says that nothing was decided.
  const FileRecord* keeper = nullptr;
  for (const auto& copy : group) {
    if (copy.algorithm.contains(Algorithm::Keep)) {
      keeper = &copy;
      break;
    }
  }
  std::optional<sources::SimilarityList> keeper_list;
  if (keeper != nullptr) keeper_list = sources::similarity_text(keeper->data);

  McpJson copies = McpJson::array();
  for (const auto& copy : group) {
    McpJson view{{"kept", copy.algorithm.contains(Algorithm::Keep)},
                 {"path", text::utf8_lossy(copy.path)},
                 {"recid", copy.id},
                 {"why", why_of(copy)}};
    McpJson values = McpJson::object();
    for (const auto& column : rule_columns) {
      if (column == "Pathname") continue;
      // A column the record lacks is shown as an empty text, not left out.
      values[text::utf8_lossy(column)] = shorten_text(copy.data.find(column).value_or(""));
    }
    if (!values.empty()) view["values"] = std::move(values);
    if (copy.algorithm.contains(Algorithm::OfflineCopy)) view["drive_not_connected"] = true;
    if (keeper_list && copy.id != keeper->id) {
      if (auto list = sources::similarity_text(copy.data)) {
        if (auto similarity = similarity_to(*list, *keeper, *keeper_list)) {
          // JSON has no infinity or NaN, so such a percentage goes out as null.
          view["similarity_to_kept"] =
              std::isfinite(similarity->percent) ? McpJson(similarity->percent) : McpJson();
          if (similarity->through_another_copy) view["similarity_through_another_copy"] = true;
        }
      }
    }
    copies.push_back(std::move(view));
  }
  return McpJson{{"copies", std::move(copies)}, {"decided_by", rule_label(group)}};
}

}  // namespace velmara::mcp
