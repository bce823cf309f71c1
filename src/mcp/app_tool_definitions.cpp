// The twenty-two app-control tool definitions for tools/list: fixed texts, built anew per call.
#include "mcp/app_tools.h"
#include "mcp/tool_schema.h"

namespace velmara::mcp {

// Each entry gives tool_definition a name, a title, kReadOnly or kChanges, a description, the
// argument schemas and the names of the required arguments. A name has to match what call_app_tool
// tests or kPageRoutes lists: fifteen of these tools go through that table and seven are handled
// by name. Defaults and ranges stand in the description texts, and page_request forwards arguments
// as they came, so a changed default has to be changed here as well as where it is applied.
McpJson app_tool_definitions() {
  McpJson list = McpJson::array();
  // The last list, of required arguments, is empty, so a call without arguments is valid.
  // call_app_tool routes this by name to list_databases and passes the arguments on.
  list.push_back(tool_definition(
      "list_databases", "List databases", kReadOnly,
      "Soundminer databases: recently opened in Velmara, and those in Soundminer's Databases folder, with "
      "size, record count and last modified. With search_drives, also looks on connected drives (slower).",
      {{"search_drives",
        typed_schema("boolean", "Also look for .sqlite databases on connected drives (a few folders deep)")}},
      {}));
  // The schema requires path, yet open_database also handles a call without it: the missing value
  // becomes empty text and gets the same "No database file at" error as a wrong path. A relative
  // path is accepted too and made absolute before the page sees it.
  list.push_back(
      tool_definition("open_database", "Open a database", kChanges,
                      "Open a Soundminer database (.sqlite path, as list_databases gives it) in Velmara, "
                      "replacing the open one. Clears the results on screen.",
                      {{"path", typed_schema("string", "Full path to the .sqlite file")}}, {"path"}));
  // Only type is required, since many options belong to one type and those left out keep the
  // user's choices. The wait has an end: the route allows 50 seconds, after which the caller gets
  // finished false and still_running true and is sent to search_progress. silent_below_db is
  // untyped because it takes a number, the text "digital" or null, which no single JSON type
  // covers. audio_mode still lists dual_mono, silent and trim beside cleanup's deep_mode, so a
  // call that uses them there still fits the schema.
  list.push_back(tool_definition(
      "run_search", "Run a search", kReadOnly,
      "Run a search on the open database (or on folders) and wait for it to finish; returns a results "
      "summary. Searching only reads. Types: duplicates (records that match on the match criteria), audio "
      "(same audio: exact, similar, clips inside longer files, or dual mono files), compare (records also "
      "in, or missing from, another database or set of folders; either side can be folders), cleanup "
      "(missing files, too short or long, names containing words). Options not given keep the user's current "
      "choices. No dialogs appear: questions Velmara would ask after a search are answered by the options "
      "(see offline_files).",
      {{"type", choice_schema("", {"duplicates", "audio", "compare", "cleanup"})},
       {"common_suffixes",
        typed_schema("boolean",
                     "duplicates: also match names with common duplicate suffixes (.1, copy, -01…)")},
       {"audiosuite_tags",
        typed_schema("boolean",
                     "duplicates: also match AudioSuite-processed copies (names with an AudioSuite tag)")},
       {"similar_mode",
        choice_schema(
            "audio similar: fast (default; every copy 95% alike or closer, most processed ones, about 5 "
            "times faster) or careful (also heavily processed copies, 80–90% alike, that fast can miss)",
            {"fast", "careful"})},
       {"deep_mode",
        choice_schema(
            "cleanup: run Deep (reads the audio) with this one check instead of the Basic checks: dual "
            "mono files; dead air (nothing louder than silent_below_db); silence to trim at the ends, or "
            "at the ends and between sounds (trim_padding); downsample: files above 48 kHz with no sound "
            "above what a lower rate holds (24 kHz for 48k, 48 kHz for 96k, 96 kHz for 192k), each shown "
            "with the rate it would go to (never below 48 kHz). Downsample files are kept; processing "
            "(the user's Process window) converts them. Omit for Basic.",
            {"dual_mono", "dead_air", "trim_ends", "trim_gaps", "downsample"})},
       {"downsample_level",
        typed_schema("number",
                     "downsample: dBFS level; anything above what a lower rate holds that is "
                     "louder than this is sound and keeps the file at a rate that holds it "
                     "(default -80, -120 to -60; lower finds fewer files, higher more)")},
       {"trim_padding",
        typed_schema("number",
                     "audio trim: seconds of silence to leave before the first sound and after the "
                     "last (default 0.5). Silence is below silent_below_db.")},
       {"trim_gaps",
        typed_schema("boolean",
                     "audio trim: also shorten silences between sounds to twice the padding (Ends + "
                     "gaps). Trim files are kept; processing (the user's Process window) trims them.")},
       {"silent_below_db",
        untyped_schema(
            "audio silent: mark files whose loudest moment is at or below this level in dBFS (-120 to "
            "-40; above -60 very quiet room tone can be caught; \"digital\" or null: only files with no "
            "signal at all). A single sound surrounded by silence is never marked.")},
       {"audio_mode",
        choice_schema("audio (matching; dual_mono, silent and trim are now cleanup deep_mode and are "
                      "mapped there): exact (identical audio, matched by checksum; MP3, resampled or "
                      "level-changed copies need similar at 95%, which is what exact matched before "
                      "checksums), similar audio, clips inside longer files (subset), dual mono "
                      "files, or silent files (nothing louder than silent_below_db; default -60)",
                      {"exact", "similar", "subset", "dual_mono", "silent", "trim"})},
       {"other_database", typed_schema("string", "compare: full path to the other .sqlite database")},
       {"other_folders",
        list_schema("string",
                    "compare: compare against these folders' audio files instead of another database")},
       {"compare_mode",
        choice_schema(
            "compare: mark records that are also in the other database or folders, or missing from them",
            {"in_other", "not_in_other"})},
       {"missing_files", typed_schema("boolean", "cleanup: records whose file is gone")},
       {"shorter_than",
        typed_schema("number", "cleanup: mark files shorter than this many seconds (0 or absent: off)")},
       {"longer_than",
        typed_schema("number", "cleanup: mark files longer than this many seconds (0 or absent: off)")},
       {"name_contains",
        list_schema("string",
                    "cleanup: mark files whose name contains any of these words (replaces the list)")},
       {"folders", list_schema("string", "Search these folders' audio files instead of the open database")},
       {"saved_audio_data",
        choice_schema(
            "audio: if saved audio data (fingerprints, dual mono results) is on a drive that isn't "
            "connected. connect (default): don't search, report it so you can ask the user; start_new: "
            "create new saved audio data in Velmara's own folder (the drive's data stays where it is); "
            "without_saving: search anyway, reading every file again and keeping nothing. Only pass "
            "start_new or without_saving after the user chooses.",
            {"connect", "start_new", "without_saving"})},
       {"offline_files",
        choice_schema(
            "Files on drives that aren't connected can't be checked. keep (default): leave them unmarked "
            "and report them; mark: mark them for processing (only if the user says the drive is gone for "
            "good). In the app this is a question after the search; here it's decided up front.",
            {"keep", "mark"})}},
      {"type"}));
  // The notes in still_running_answer send the caller here after a late run_search, update_results
  // or metadata_find, so a new name for this tool has to be carried into those notes. Its route is
  // kEmpty: whatever arguments come with the call, the page gets an empty object.
  list.push_back(tool_definition("search_progress", "Search progress", kReadOnly,
                                 "Whether a search is running, and how far along it is.", {}, {}));
  // Goes straight to cancel_search, which sets the cancel flags without a page request. It answers
  // cancelled true without waiting for the search to stop, and gives the same answer when nothing
  // was running, so the answer is no proof that a search has ended.
  list.push_back(
      tool_definition("cancel_search", "Cancel the search", kChanges, "Stop the running search.", {}, {}));
  // All the filters are optional, so the required list is empty. The 20 and 100 for limit are only
  // text: the schema says integer without a bound, and page_request passes on whatever number was
  // given. For marked, false is a filter of its own (only kept rows), not a way to switch the
  // filter off.
  list.push_back(tool_definition(
      "get_results", "Results", kReadOnly,
      "Records from the results on screen, filtered by reason, marked or kept, drive, path text, or the rows "
      "the user selected: recid (Soundminer record ID), full path, whether it's marked for processing, and "
      "the Why text. Use results_summary for counts (including how many rows are selected).",
      {{"selected",
        typed_schema("boolean",
                     "true: only the rows the user selected (highlighted) in the results, e.g. for "
                     "\"these\" or \"the ones I selected\"")},
       {"reason", typed_schema("string", "A reason as results_summary lists it")},
       {"marked", typed_schema("boolean", "true: only marked for processing; false: only kept")},
       {"drive", typed_schema("string", "")},
       {"path_contains", typed_schema("string", "")},
       {"limit", typed_schema("integer", "Default 20, at most 100")},
       {"offset", typed_schema("integer", "")}},
      {}));
  // checked is required because it gives the direction; the arguments that pick the rows are
  // optional and can be chosen to suit the request. The quoted example would be checked false with
  // path_contains "/Masters". recids takes the record IDs that get_results returns.
  list.push_back(tool_definition(
      "set_checked", "Check or uncheck rows", kChanges,
      "Check (mark for processing) or uncheck rows in the results, by recid, reason, drive, path text "
      "or the user's selection, e.g. \"unmark everything in /Masters\". Only changes marks on screen; "
      "nothing is processed until the user does it. Checking only marks rows in a duplicate group or "
      "with a reason (not unique files listed with the results), and never marks every copy in a group: "
      "the first copy stays. Returns how many rows changed and what was left unmarked.",
      {{"checked", typed_schema("boolean", "")},
       {"selected", typed_schema("boolean", "true: the rows the user selected in the results")},
       {"recids", list_schema("integer", "")},
       {"reason", typed_schema("string", "")},
       {"drive", typed_schema("string", "")},
       {"path_contains", typed_schema("string", "")}},
      {"checked"}));
  // One tool covers three actions, so paths cannot be in the required list: add and remove need
  // it, list does not. The access mark applies to the tool as a whole, which makes it kChanges
  // even though the list action only reads.
  list.push_back(tool_definition(
      "always_safe", "Always Safe list", kChanges,
      "List, add to or remove from the Always Safe list: folders and files that every search leaves "
      "out, so nothing in them is ever marked or processed (Preferences › Always Safe). Adding unchecks "
      "the covered rows on screen; the next search leaves them out. A new folder replaces entries "
      "inside it. Remove takes exact entries as list shows them. Returns the list.",
      {{"action", choice_schema("", {"list", "add", "remove"})},
       {"paths", list_schema("string", "add, remove: full paths of folders or files")}},
      {"action"}));
  // Leaving manual_checks out keeps the rows the user set by hand; the caller has to pass
  // "replace" to override them. The page has 50 seconds. A late reply becomes updated false with
  // still_running true, and the note points to updating_results in search_progress, which is a
  // different field from the one for searches.
  list.push_back(tool_definition(
      "update_results", "Update Results", kChanges,
      "Re-rank the results on screen with the current Keep Order (the Update Results button), without "
      "searching again: each group's keeper is chosen again and the marks follow. Use after the Keep "
      "Order changes. Rows checked or unchecked by hand stay as they are unless manual_checks is "
      "\"replace\". Only changes marks on screen; nothing is processed. If a rule uses a column the "
      "search didn't read, it says to search again. Returns the new results summary.",
      {{"manual_checks", choice_schema("Rows checked or unchecked by hand since the search: keep them "
                                       "(default) or let the Keep Order decide them too",
                                       {"keep", "replace"})}},
      {}));
  // columns is required and ignore_filetype is not, so the columns can be changed alone but the
  // file type setting cannot. The results on screen still come from the earlier criteria until
  // run_search is called again, which is why the text asks for it.
  list.push_back(tool_definition(
      "set_match_criteria", "Change match criteria", kChanges,
      "Change which columns must match for records to count as duplicates (and whether file extensions "
      "are ignored). Applies at once; tell the user what changed. Search again afterwards.",
      {{"columns", list_schema("string", "")}, {"ignore_filetype", typed_schema("boolean", "")}},
      {"columns"}));
  // The first of three steps: this finds the records, metadata_prepare_replace previews the new
  // text, and open_process_window lets the user confirm. Both find and column are required, so
  // each call searches one named column. A reply later than 50 seconds becomes finished false,
  // with a note to use search_progress and then get_results.
  list.push_back(
      tool_definition("metadata_find", "Find metadata", kReadOnly,
                      "Metadata search: find records whose column contains the text. Shows them in Velmara; "
                      "returns the count and samples.",
                      {{"find", typed_schema("string", "")},
                       {"column", typed_schema("string", "A database column, e.g. Description")},
                       {"case_sensitive", typed_schema("boolean", "")}},
                      {"find", "column"}));
  // Has no find text or column of its own, so it depends on an earlier metadata_find. replace is
  // required although empty text is a valid value: empty deletes the found text, and the caller
  // has to ask for that openly rather than by leaving the argument out. It stops at a preview,
  // which fits kReadOnly.
  list.push_back(tool_definition(
      "metadata_prepare_replace", "Prepare a replacement", kReadOnly,
      "Set the replacement text for the current metadata search and preview before → after on samples. "
      "Nothing is written: to apply, call open_process_window so the user can review and confirm.",
      {{"replace", typed_schema("string", "The replacement (empty removes the found text)")}}, {"replace"}));
  // Takes no arguments, and its kEmpty route sends none: the window works on the current results,
  // so a search has to come first. Which window opens depends on whether that was a metadata
  // search. The text tells the assistant that it cannot confirm, so that it leaves the last step
  // to the user.
  list.push_back(
      tool_definition("open_process_window", "Open the Process window", kChanges,
                      "Open Velmara's Process Records window (or Replace Metadata, after a metadata search) "
                      "with the current results, so the user can review the summary and options and confirm. "
                      "The assistant can't confirm: only the user's click there processes anything.",
                      {}, {}));
  // Without scope, the dialog covers the open database only. The reply depends on a person's
  // click, which can easily take longer than the 50 seconds of the route; still_running_answer
  // then reports offered and waiting_for_user instead of an error, so the caller does not take an
  // open dialog for a failure.
  list.push_back(
      tool_definition("offer_1x_cleanup", "Offer the 1.x cleanup", kChanges,
                      "Velmara 1.x added columns to Soundminer databases that can cause problems in "
                      "Soundminer (open_database reports them). This shows Velmara's own cleanup dialog for "
                      "the open database (scope this) or every database in its folder (scope all); the "
                      "user's click there decides. Returns what happened.",
                      {{"scope", choice_schema("Default: this", {"this", "all"})}}, {}));
  // call_app_tool answers this through help, with no page request of its own. A call without a
  // topic passes nullopt, which stands for the list of sections.
  list.push_back(
      tool_definition("help", "Documentation", kReadOnly,
                      "Velmara's documentation. Without a topic: the list of sections. With a topic (e.g. "
                      "\"Common Duplicate Suffixes\", \"Always Safe\"): the matching sections.",
                      {{"topic", typed_schema("string", "")}}, {}));
  // The range of 2 to 12 paths is only text; the schema asks for a list of strings of whatever
  // length. The call goes by name to compare_databases, so no timeout from kPageRoutes applies to
  // it.
  list.push_back(
      tool_definition("compare_databases", "Compare databases", kReadOnly,
                      "Profile several Soundminer databases at once (paths from list_databases): records in "
                      "each, how much each pair overlaps (same files by path, same sounds by name and "
                      "length), which one is mostly contained in another, and shared libraries. Reads only.",
                      {{"paths", list_schema("string", "2 to 12 .sqlite paths")}}, {"paths"}));
  // Lists the keys that set_theme accepts, so a caller needs it before changing colours. The route
  // sends an empty object.
  list.push_back(
      tool_definition("get_theme", "Theme", kReadOnly,
                      "The app's current colours (what each is for), and the saved colour schemes.", {}, {}));
  // colors is a map from key to text rather than a fixed set of properties, so the schema can stay
  // as it is when the keys from get_theme change. A value looks like "#1A2B3C". name is optional:
  // without it the colours are applied but not saved under a name.
  list.push_back(tool_definition(
      "set_theme", "Apply a theme", kChanges,
      "Apply colours (any of the keys get_theme lists, as #RRGGBB), optionally saving them as a named "
      "scheme. Applies at once; the previous colours are saved as the scheme \"Before AI Theme\" so the "
      "user can switch back in Preferences › Colors.",
      {{"colors", texts_by_key_schema("")},
       {"name", typed_schema("string", "Save as a scheme with this name")}},
      {"colors"}));
  // Gives the action names that set_shortcuts uses as its keys. Arguments are dropped by the
  // kEmpty route.
  list.push_back(tool_definition("list_shortcuts", "Keyboard shortcuts", kReadOnly,
                                 "Every keyboard shortcut and mouse modifier: action and keys.", {}, {}));
  // Uses the same map schema as set_theme, here with actions as keys and key combinations as
  // values, so one call can change several shortcuts.
  list.push_back(tool_definition(
      "set_shortcuts", "Change shortcuts", kChanges,
      "Change shortcuts, as {action: keys} with keys like \"CmdOrCtrl+Shift+D\" (actions as "
      "list_shortcuts names them). Checked for clashes first: a clashing change is refused and "
      "reported. Applies at once; Reset All in Preferences › Hotkeys restores the defaults.",
      {{"shortcuts", texts_by_key_schema("")}}, {"shortcuts"}));
  // open_app takes no arguments and answers at once. It returns open true even when there is no
  // present_main_window hook to call.
  list.push_back(tool_definition(
      "open_app", "Open Velmara", kReadOnly,
      "Open Velmara and bring its window to the front. Other tools open it on their own (in the "
      "background) when it isn't running, so this is only needed when the user wants to see it.",
      {}, {}));
  // quit_app tests the running flags both before and after it asks the page, and a refusal comes
  // back as an error with the text of kQuitRefused. On success the answer is returned while the
  // process is still up, as the exit follows 300 ms later.
  list.push_back(tool_definition(
      "quit_app", "Quit Velmara", kChanges,
      "Quit Velmara, e.g. when the user is done with it. Refused while a search or processing is "
      "running. Results on screen are lost (the next search finds them again). Any tool opens it again.",
      {}, {}));
  return list;
}

}  // namespace velmara::mcp
