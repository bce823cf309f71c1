// The report job and its waiter meet on a strand: the job's completion and the waiter's look at
// it run one after the other there, so a completion is never missed and a late one reaches an
// abandoned slot only.
#include "mcp/keep_order_preview.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include "commands/search_commands.h"
#include "mcp/copy_differences.h"
#include "mcp/group_view.h"
#include "mcp/gui_request.h"
#include "mcp/tool_answer_values.h"
#include "mcp/tool_context.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::mcp {
namespace {

namespace asio = boost::asio;
using sources::Algorithm;
using sources::RecordGroup;
using ReportOutcome = tl::expected<KeepOrderReport, std::string>;

constexpr std::string_view kAboutThoseRules =
    "Nothing for them to decide in this search's groups. That's fine: users keep such rules as safety nets "
    "for "
    "other databases and future duplicates. A rule on a match-criteria column (all copies share its value) "
    "decides "
    "once the match criteria change. Don't suggest removing them unless the user asks.";
constexpr std::string_view kWaitingNote =
    "The dialog is open in Velmara. Ask the user to answer it, then call get_settings to see whether the "
    "Keep Order "
    "was saved.";
// Used both to find rule columns without values and to write the note about them, so the two
// agree. Names are compared with a rule's column exactly, case included.
constexpr std::array<std::string_view, 9> kFolderSearchColumns{"Pathname",   "Filename",    "FilePath",
                                                               "Duration",   "Channels",    "BitDepth",
                                                               "SampleRate", "Description", "BWDate"};

// Everything the ranking job reads, owned by the job.
struct RankingJob {
  // A copy, not a reference: when the limit passes the caller goes on, and its own state may be
  // gone while the job still runs.
  ToolState state;
  Rules rules;
  Rules in_use;
  std::vector<std::string> columns;
};

// `ranked` follows the rules asked about and `current` the rules in use, both made from the groups
// in `source`. count_report pairs their groups by smallest record id, not by position.
struct Rankings {
  std::shared_ptr<LastSearch> source;
  sources::RecordGroups ranked;
  sources::RecordGroups current;
};

// Runs on a thread of the blocking pool. A failed read comes back as its error text; an exception
// is left to the posted job, which turns it into one.
tl::expected<Rankings, std::string> run_rankings(const RankingJob& job) {
  auto copy = read_group_columns(job.state, job.columns);
  if (!copy) return tl::unexpected(copy.error());
  Rankings rankings;
  rankings.ranked = commands::rerank_groups(**copy, job.rules);
  // Equal rule sets give equal rankings, so the first is copied instead of ranking twice.
  rankings.current = job.rules == job.in_use ? rankings.ranked : commands::rerank_groups(**copy, job.in_use);
  // Moved last, because both rankings read the groups through this pointer.
  rankings.source = std::move(*copy);
  return rankings;
}

using RankingOutcome = tl::expected<Rankings, std::string>;

// The timer runs on the strand given here, and `outcome` and `done` may be touched only on it.
// Besides keeping the limit, the timer is the waiter's bell: cancelling it wakes the waiter.
struct JobSlot {
  explicit JobSlot(asio::strand<asio::any_io_executor> strand) : timer(std::move(strand)) {}
  asio::steady_timer timer;
  std::optional<RankingOutcome> outcome;
  bool done = false;
};

// The rankings, or none when `limit` passed first.
asio::awaitable<std::optional<RankingOutcome>> rank_on_blocking_pool(
    const McpApp& app, const std::shared_ptr<const RankingJob>& job,
    std::optional<std::chrono::steady_clock::duration> limit) {
  auto slot = std::make_shared<JobSlot>(asio::make_strand(app.runtime));
  asio::post(app.blocking, [slot, job]() {
    // Starts as an error because a default-made outcome would pass for a success with no groups.
    RankingOutcome outcome = tl::unexpected(std::string("The re-ranking stopped without a result"));
    try {
      outcome = run_rankings(*job);
    } catch (const std::exception& error) {
      outcome = tl::unexpected(fmt::format("The re-ranking stopped without a result: {}", error.what()));
    }
    // The pool thread does not touch the slot's fields itself but posts to the strand, so no lock
    // is needed. Holding `slot` by value keeps it alive when the waiter has given up.
    asio::post(slot->timer.get_executor(), [slot, outcome = std::move(outcome)]() mutable {
      slot->outcome = std::move(outcome);
      slot->done = true;
      slot->timer.cancel();
    });
  });
  // The captured references point into the outer coroutine's frame, which stays suspended at the
  // co_await below until this one ends.
  auto wait = [&slot, &limit]() -> asio::awaitable<std::optional<RankingOutcome>> {
    // A job that finished first has already spent its cancel; without this look, a wait with no
    // limit would never end.
    if (!slot->done) {
      // With no limit the timer is set to the far end of its clock, so only the job's cancel ends
      // the wait.
      if (limit)
        slot->timer.expires_after(*limit);
      else
        slot->timer.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // `done` decides, not how the wait ended, so a completion that ran just as the limit passed
    // still counts.
    if (!slot->done) co_return std::nullopt;
    co_return std::move(slot->outcome);
  };
  co_return co_await asio::co_spawn(slot->timer.get_executor(), wait, asio::use_awaitable);
}

// The smallest id names a group in whatever order its copies were ranked: 12, 5 and 9 give 5. An
// empty group gives UINT64_MAX. Pairing relies on no two groups having the same smallest id.
std::uint64_t group_key(const RecordGroup& group) {
  std::uint64_t key = UINT64_MAX;
  for (const auto& copy : group) key = std::min(key, copy.id);
  return key;
}

std::optional<std::uint64_t> kept_id(const RecordGroup& group) {
  auto kept = kept_copy(group);
  if (!kept) return std::nullopt;
  return group[*kept].id;
}

// Takes the rankings by value because the ranked groups are moved into the result at the end.
// `changed` holds positions in that list, so its order must not be altered afterwards.
KeepOrderReport count_report(Rankings rankings, const Rules& rules, const LastSearch& source) {
  std::unordered_map<std::uint64_t, std::uint64_t> current_keepers;
  for (const auto& group : rankings.current) {
    // A group without a kept copy gets no entry and is read as "no keeper" below.
    if (auto id = kept_id(group)) current_keepers[group_key(group)] = *id;
  }
  KeepOrderReport result;
  CountMap labels;
  CountMap drives;
  CountMap folders;
  std::uint64_t removals = 0;
  for (std::size_t i = 0; i < rankings.ranked.size(); ++i) {
    const RecordGroup& group = rankings.ranked[i];
    ++labels[rule_label(group)];
    const auto now = kept_id(group);
    const auto found = current_keepers.find(group_key(group));
    const auto before =
        found == current_keepers.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
    // Two empty optionals are equal, so a group with no keeper either way is unchanged. Going from
    // 12 to 9, from 12 to none or from none to 12 is a change.
    if (now != before) result.changed.insert(i);
    for (const auto& copy : group) {
      // An offline copy without Keep is counted as a removal too, while one that holds Keep is
      // not.
      if (copy.algorithm.contains(Algorithm::Keep)) continue;
      ++removals;
      const std::string text = path_text(copy.path);
      ++drives[path_drive(text)];
      ++folders[path_top_folder(text)];
    }
  }
  McpJson report{{"groups", rankings.ranked.size()},
                 {"keeper_changes_vs_current", result.changed.size()},
                 {"files_marked_for_removal", removals}};
  // Looked up with find, since [] would add a "Tie" with count 0 to decided_by. This and the rule
  // check below must come before `labels` is moved away.
  const auto tie = labels.find("Tie");
  report["ties"] = tie == labels.end() ? 0 : tie->second;

  std::vector<std::string> not_deciding;
  // Numbers start at 1 to match rule_label. With three rules and the labels "Rule 1" and "Tie",
  // rules 2 and 3 are listed.
  for (std::size_t n = 1; n <= rules.size(); ++n) {
    if (labels.contains(fmt::format("Rule {}", n))) continue;
    const auto& rule = rules[n - 1];
    const std::string_view op = preferences::operator_name(rule.op);
    not_deciding.push_back(rule.variable.empty()
                               ? fmt::format("Rule {} ({} {})", n, rule.column, op)
                               : fmt::format("Rule {} ({} {} \"{}\")", n, rule.column, op, rule.variable));
  }
  report["decided_by"] = top_counts(std::move(labels), 50);
  report["removals_by_drive"] = top_counts(std::move(drives), 10);
  report["removals_by_folder"] = top_counts(std::move(folders), 10);
  if (!not_deciding.empty()) {
    report["rules_not_deciding_on_this_search"] = not_deciding;
    report["about_those_rules"] = kAboutThoseRules;
  }
  if (!source.columns) {
    // A set, so a column used by several rules is named once, and the names come out sorted.
    std::set<std::string> unfilled;
    for (const auto& rule : rules) {
      if (std::find(kFolderSearchColumns.begin(), kFolderSearchColumns.end(), rule.column) ==
          kFolderSearchColumns.end())
        unfilled.insert(rule.column);
    }
    if (!unfilled.empty()) {
      report["note"] = fmt::format(
          "This was a folder search, which fills in only {}. Rules on {} have no values here, so they tie "
          "and pass to "
          "the next rule.",
          fmt::join(kFolderSearchColumns, ", "), fmt::join(unfilled, ", "));
    }
  }
  result.ranked = std::move(rankings.ranked);
  result.report = std::move(report);
  return result;
}

std::string not_columns_text(const std::vector<std::string>& missing) {
  return fmt::format("{}", fmt::join(missing, ", "));
}

// `drive` must already be lower-cased. It matches as the whole drive name or as the start of the
// path, so a drive with a folder after it works too.
bool copy_on_drive(const sources::FileRecord& copy, const std::string& drive) {
  const std::string text = path_text(copy.path);
  return text::lower_full_unicode(path_drive(text)) == drive ||
         text::lower_full_unicode(text).starts_with(drive);
}

// `part` must already be lower-cased; only the path is lowered here.
bool copy_path_contains(const sources::FileRecord& copy, const std::string& part) {
  return text::lower_full_unicode(text::utf8_lossy(copy.path)).find(part) != std::string::npos;
}

}  // namespace

asio::awaitable<tl::expected<std::vector<std::string>, std::string>> check_rule_columns(
    const McpApp& app, const ToolState& state, const Rules& rules) {
  // The columns the database lacks, in rule order; one used by two rules is listed twice. Without
  // a database nothing can be checked and the list stays empty, which the callers read as no
  // objection.
  std::vector<std::string> missing;
  if (!state.database) co_return missing;
  auto read = [&state]() { return metadata_columns(*state.database); };
  auto table = co_await on_blocking_pool(app.blocking, read);
  if (!table) co_return tl::unexpected(table.error());
  for (const auto& rule : rules) {
    if (std::find(table->begin(), table->end(), rule.column) == table->end()) missing.push_back(rule.column);
  }
  co_return missing;
}

asio::awaitable<std::optional<ReportOutcome>> preview_keep_order_report(
    const McpApp& app, const ToolState& state, const Rules& rules, const std::optional<Rules>& in_use,
    std::optional<std::chrono::steady_clock::duration> limit) {
  // The outer optional is none only when `limit` passed; a failure is an outcome that holds its
  // text.
  auto source = duplicate_groups_source(state);
  if (!source) co_return ReportOutcome(tl::unexpected(source.error()));
  auto job = std::make_shared<RankingJob>();
  job->state = state;
  // A caller that has already read the Keep Order in use hands it in, which saves reading it
  // again.
  if (in_use)
    job->in_use = *in_use;
  else
    job->in_use = co_await current_keep_order(app, **source);
  job->rules = rules;
  job->columns = distinct_rule_columns(rules);
  // Both rankings work on one copy of the groups, so that copy needs the columns of both rule
  // sets.
  if (job->in_use != rules) {
    for (auto& column : distinct_rule_columns(job->in_use)) job->columns.push_back(std::move(column));
  }
  // From here on the job is reached through a pointer to const, because the pool thread reads it
  // without a lock.
  const std::shared_ptr<const RankingJob> owned = std::move(job);
  std::optional<RankingOutcome> rankings = co_await rank_on_blocking_pool(app, owned, limit);
  if (!rankings) co_return std::nullopt;
  if (!*rankings) co_return ReportOutcome(tl::unexpected(rankings->error()));
  // Taken out first: the call below moves the rankings, `source` included, and the order in which
  // arguments are made is not fixed.
  std::shared_ptr<LastSearch> copy = (*rankings)->source;
  co_return ReportOutcome(count_report(std::move(**rankings), rules, *copy));
}

// The time already spent comes off the window's budget: after 3 s the window gets the budget less
// 3 s. When little or nothing is left, even a negative rest, it gets kProposalWindowMinimum.
std::chrono::nanoseconds proposal_window_timeout(std::chrono::steady_clock::duration elapsed) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kProposalWindowBudget) -
                    std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  return std::max<std::chrono::nanoseconds>(left, kProposalWindowMinimum);
}

asio::awaitable<ToolOutcome> preview_keep_order(const McpApp& app, const McpJson& arguments) {
  auto rules = rules_argument(arguments);
  if (!rules) co_return tl::unexpected(rules.error());
  const ToolState state = co_await tool_state(app);
  auto missing = co_await check_rule_columns(app, state, *rules);
  if (!missing) co_return tl::unexpected(missing.error());
  if (!missing->empty())
    co_return tl::unexpected(fmt::format("Not columns in this database: {}. get_settings lists the columns.",
                                         not_columns_text(*missing)));
  std::optional<ReportOutcome> report = co_await preview_keep_order_report(app, state, *rules);
  ReportOutcome& outcome = *report;  // no limit: always an outcome
  if (!outcome) co_return tl::unexpected(outcome.error());
  KeepOrderReport& result = *outcome;
  const std::vector<std::string> columns = distinct_rule_columns(*rules);
  McpJson samples = McpJson::array();
  std::set<std::string> sampled_labels;
  for (std::size_t i = 0; i < result.ranked.size(); ++i) {
    const RecordGroup& group = result.ranked[i];
    std::string label = rule_label(group);
    // The first group of each new label is shown while there are fewer than 8 samples. A group
    // with a label already shown gets in only when its keeper changed, up to 12 in all; such
    // groups also use up the first 8 places.
    if (!sampled_labels.contains(label)) {
      if (samples.size() >= 8) continue;
      sampled_labels.insert(std::move(label));
      samples.push_back(group_view(group, columns));
    } else if (result.changed.contains(i) && samples.size() < 12) {
      McpJson view = group_view(group, columns);
      view["keeper_changed"] = true;
      samples.push_back(std::move(view));
    }
  }
  McpJson answer = std::move(result.report);
  answer["sample_groups"] = std::move(samples);
  answer["saved"] = false;
  co_return answer;
}

asio::awaitable<ToolOutcome> get_groups(const McpApp& app, const McpJson& arguments) {
  ToolState state = co_await tool_state(app);
  auto source = duplicate_groups_source(state);
  if (!source) co_return tl::unexpected(source.error());
  Rules rules;
  std::optional<Rules> in_use;
  const bool rules_given = arguments.is_object() && arguments.contains("rules") &&
                           arguments.at("rules").is_array() && !arguments.at("rules").empty();
  // A missing, empty or non-array `rules` is no error here: the Keep Order in use is taken for
  // both sides. The ranking then runs once and no group counts as changed, so changed_only gives
  // an empty list.
  if (rules_given) {
    auto read = rules_argument(arguments);
    if (!read) co_return tl::unexpected(read.error());
    rules = std::move(*read);
  } else {
    rules = co_await current_keep_order(app, **source);
    in_use = rules;
  }
  std::optional<ReportOutcome> report = co_await preview_keep_order_report(app, state, rules, in_use);
  ReportOutcome& outcome = *report;  // no limit: always an outcome
  if (!outcome) co_return tl::unexpected(outcome.error());
  KeepOrderReport& result = *outcome;

  // Lowers the filter text once, for comparison with lowered labels and paths. No text means that
  // the filter is off.
  auto lowered = [&arguments](std::string_view key) -> std::optional<std::string> {
    auto text = string_argument(arguments, key);
    if (!text) return std::nullopt;
    return text::lower_full_unicode(*text);
  };
  const auto decided_by = lowered("decided_by");
  const auto drive = lowered("drive");
  const auto path_contains = lowered("path_contains");
  const bool changed_only = bool_argument(arguments, "changed_only").value_or(false);
  const std::uint64_t limit = std::min<std::uint64_t>(count_argument(arguments, "limit").value_or(10), 50);
  const std::uint64_t offset = count_argument(arguments, "offset").value_or(0);
  const std::vector<std::string> columns = distinct_rule_columns(rules);

  McpJson groups = McpJson::array();
  std::uint64_t passed = 0;
  // Collects up to one group more than `limit`, only to learn whether more exist. With a limit of
  // 10 and 11 matches it collects 11, sets `more` and returns 10.
  for (std::size_t i = 0; i < result.ranked.size() && groups.size() <= limit; ++i) {
    const RecordGroup& group = result.ranked[i];
    if (changed_only && !result.changed.contains(i)) continue;
    // The whole label must match, so "rule 2" does not find "Rule 21".
    if (decided_by && text::lower_full_unicode(rule_label(group)) != *decided_by) continue;
    if (drive &&
        std::none_of(group.begin(), group.end(), [&](const auto& c) { return copy_on_drive(c, *drive); }))
      continue;
    if (path_contains && std::none_of(group.begin(), group.end(),
                                      [&](const auto& c) { return copy_path_contains(c, *path_contains); }))
      continue;
    // Only groups that passed the filters are counted, so `offset` is a place in the filtered
    // list: with 2, the third match is the first shown.
    if (passed++ < offset) continue;
    groups.push_back(group_view(group, columns));
  }
  const bool more = groups.size() > limit;
  if (more) groups.erase(groups.end() - 1);
  co_return McpJson{{"groups", std::move(groups)}, {"more", more}, {"offset", offset}};
}

asio::awaitable<ToolOutcome> propose_keep_order(const McpApp& app, const McpJson& arguments) {
  auto rules = rules_argument(arguments);
  if (!rules) co_return tl::unexpected(rules.error());
  const std::string reason = string_argument(arguments, "reason").value_or("");
  if (rules->empty()) co_return tl::unexpected(std::string("Propose at least one rule"));
  const ToolState state = co_await tool_state(app);
  auto missing = co_await check_rule_columns(app, state, *rules);
  if (!missing) co_return tl::unexpected(missing.error());
  if (!missing->empty())
    co_return tl::unexpected(fmt::format("Not columns in this database: {}", not_columns_text(*missing)));

  // Started before the preview, so that the time for ranking is charged to the window's budget.
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> limit = kProposalPreviewLimit;
  std::optional<ReportOutcome> report =
      co_await preview_keep_order_report(app, state, *rules, std::nullopt, limit);
  McpJson summary;
  // A preview that failed or ran past its limit does not stop the proposal; the page then gets a
  // null summary.
  if (report && *report) summary = std::move((*report)->report);
  McpGuiRequest request{
      "propose_keep_order",
      McpJson{{"reason", reason}, {"rules", serialize_preservation_logic(*rules)}, {"summary", summary}},
      proposal_window_timeout(std::chrono::steady_clock::now() - started), &app};
  GuiReply answer = co_await mcp_gui_request(std::move(request));
  if (!answer) {
    // Running out of time is an answer, not an error, because the user may still decide in the
    // dialog.
    if (answer.late) co_return McpJson{{"choice", "waiting_for_user"}, {"note", kWaitingNote}};
    co_return tl::unexpected(answer.error());
  }
  // Worked out before `answer` is moved into the result. Any other value is passed on as `choice`
  // with `saved` false.
  const bool saved = answer->is_string() && (*answer == "saved" || *answer == "saved_and_updated");
  co_return McpJson{{"choice", std::move(*answer)}, {"saved", saved}};
}

}  // namespace velmara::mcp
