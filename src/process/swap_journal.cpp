// The journal's line format, its defensive reader and the journal files.
#include "process/swap_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "logging/log.h"
#include "platform/file_writer.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "platform/random.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalSuffix = ".journal";
// A journal is made under this name, locked, and only then given its journal name, so a settler
// never sees a journal that its run does not hold yet.
constexpr std::string_view kNewSuffix = ".journal.new";

auto& journal_log() {
  return logging::logger("velmara_lib");
}

// The hash runs over bytes as unsigned char, so a path with bytes above 127 hashes the same
// whether or not char is signed. Overflow in the multiplication wraps, which is defined for
// unsigned integers. Changing either constant, or the order of xor and multiply, makes line_fields
// refuse each journal line already on disk.
std::uint64_t checksum(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Space, '=', '#', '%' and the newline must stay out of this set: the line format uses them as
// separators, and an encoded value may not contain them. The comma can stay, because only the
// records list is split on it.
bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/' || c == ',' || c == '(' || c == ')';
}

// Works byte by byte, so a path need not be valid UTF-8 to survive the round trip through decoded.
// "My Take #2.wav" becomes "My%20Take%20%232.wav", which holds no space that could split the field
// and no " #" that could pass for the checksum mark.
std::string encoded(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: in "%4" the size is 2 and i + 2 is 2, so the value is refused,
    // while "%41" has size 3 and decodes to "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Takes the whole text or nothing: "12x", "-1", an empty text and a value beyond 64 bits all give
// none, so a damaged number is never read as a shorter one.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// These three tables are indexed by the enum's value when writing and give the enum's value back
// when reading, so their order must match the enumerators. The words themselves are stored in
// journals, and a renamed word makes older lines unreadable.
constexpr std::string_view kKinds[] = {"mono", "trim", "downsample"};
constexpr std::string_view kActions[] = {"keep", "trash", "delete", "archive"};
constexpr std::string_view kSteps[] = {"intended", "moved", "placed", "finished"};

template <class Enum, std::size_t N>
std::optional<Enum> named(std::string_view text, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// The checksum covers the text before " #" and is padded to 16 digits, so the tail without its
// newline is 18 characters: a space, '#' and the digits. line_fields relies on that exact length
// to recognise a complete line.
std::string sealed(std::string fields) {
  const std::string sum = fmt::format("{:016x}", checksum(fields));
  return fields + " #" + sum + "\n";
}

// Starts with a space so that it can be appended straight after other fields. With prefix 'o',
// device 1, inode 2, size 3 and mode 4 it gives " od=1 oi=2 os=3 om=4"; the prefix lets the
// original's and the staged file's identities share one line.
std::string identity_fields(char prefix, const FileIdentity& file) {
  return fmt::format(" {0}d={1} {0}i={2} {0}s={3} {0}m={4}", prefix, file.device, file.inode, file.size,
                     file.mode);
}

// One line's fields by key, or none when it does not read.
std::optional<std::map<std::string, std::string, std::less<>>> line_fields(std::string_view line,
                                                                           std::string& head) {
  if (line.size() > kJournalLineLimit) return std::nullopt;
  // The last " #" is taken, and it must be followed by exactly 16 characters up to the end of the
  // line. The checksum is compared before any field is split, so a line with altered bytes is
  // dropped whole and not half understood.
  const auto mark = line.rfind(" #");
  if (mark == std::string_view::npos || line.size() - mark != 18) return std::nullopt;
  const std::string_view fields = line.substr(0, mark);
  std::uint64_t sum = 0;
  const std::string_view digits = line.substr(mark + 2);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sum, 16);
  if (error != std::errc() || end != digits.data() + digits.size() || sum != checksum(fields))
    return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  std::size_t start = 0;
  bool first = true;
  // The bound is inclusive so that a trailing space yields one more, empty token, which is refused
  // for having no '='. After the last token start is one past the size, which ends the loop.
  while (start <= fields.size()) {
    std::size_t stop = fields.find(' ', start);
    if (stop == std::string_view::npos) stop = fields.size();
    const std::string_view token = fields.substr(start, stop - start);
    if (first) {
      head = std::string(token);
      first = false;
    } else {
      const auto equals = token.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      auto value = decoded(token.substr(equals + 1));
      if (!value) return std::nullopt;
      // A key given twice makes the whole line unreadable, as there is no rule for which value
      // would count.
      if (!out.emplace(std::string(token.substr(0, equals)), std::move(*value)).second) return std::nullopt;
    }
    start = stop + 1;
  }
  return out;
}

using Fields = std::map<std::string, std::string, std::less<>>;

std::optional<std::uint64_t> number_field(const Fields& fields, std::string_view key) {
  auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  return number(found->second);
}

std::optional<FileIdentity> identity_field(const Fields& fields, char prefix) {
  const std::string p(1, prefix);
  auto device = number_field(fields, p + "d");
  auto inode = number_field(fields, p + "i");
  auto size = number_field(fields, p + "s");
  auto mode = number_field(fields, p + "m");
  // The mode is checked against 32 bits before the cast below, which would otherwise cut a larger
  // number down to a different mode without notice.
  if (!device || !inode || !size || !mode || *mode > 0xffffffffu) return std::nullopt;
  return FileIdentity{*device, *inode, *size, static_cast<std::uint32_t>(*mode)};
}

// Turns the fields of an intent line into an entry, or gives none when a required field is
// missing, empty or malformed. The target, database and records are optional, since intent_line
// leaves them out when they are empty; an absent one keeps the member's default.
std::optional<JournalEntry> intent_of(const Fields& fields) {
  auto id = number_field(fields, "id");
  auto kind = fields.find("kind");
  auto action = fields.find("action");
  auto original = fields.find("original");
  auto staged = fields.find("staged");
  auto original_file = identity_field(fields, 'o');
  auto staged_file = identity_field(fields, 's');
  if (!id || kind == fields.end() || action == fields.end() || original == fields.end() ||
      staged == fields.end() || !original_file || !staged_file)
    return std::nullopt;
  JournalEntry entry;
  entry.id = *id;
  auto kind_value = named<SwapKind>(kind->second, kKinds);
  auto action_value = named<OriginalsAction>(action->second, kActions);
  if (!kind_value || !action_value || original->second.empty() || staged->second.empty()) return std::nullopt;
  SwapIntent& intent = entry.intent;
  intent.kind = *kind_value;
  intent.action = *action_value;
  intent.original = original->second;
  intent.staged = staged->second;
  intent.original_file = *original_file;
  intent.staged_file = *staged_file;
  if (auto target = fields.find("target"); target != fields.end()) intent.target = target->second;
  if (auto database = fields.find("db"); database != fields.end()) intent.database = database->second;
  if (auto records = fields.find("records"); records != fields.end()) {
    std::string_view list = records->second;
    // Reads "5,6" as 5 and then 6. An empty item at the front or in the middle, as in "5,,6",
    // fails in number and refuses the whole intent, so an entry is not taken with part of its
    // records.
    while (!list.empty()) {
      const auto comma = list.find(',');
      auto record = number(list.substr(0, comma));
      if (!record) return std::nullopt;
      intent.records.push_back(*record);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return entry;
}

// Reads the process id from the front of a name made by JournalFile::create, such as 1234 from
// "1234-ab.journal.new". A name without such a number counts as not alive.
bool pid_alive(std::string_view name) {
  const auto dash = name.find('-');
  auto pid = number(name.substr(0, dash));
  // Zero would make kill address the caller's own process group, and a number above the int range
  // could turn negative in the cast, so neither gets that far.
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return false;
  // Signal 0 only tests for existence. An error other than ESRCH, such as EPERM for another user's
  // process, still means that the process exists.
  return ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

// Paths go through encoded, while the kind, action and record numbers are written as they are
// because they hold only plain characters. An intent for "/a/b c.wav" with id 1 starts "intent
// id=1 kind=trim action=archive original=/a/b%20c.wav", followed by the staged path, both
// identities and the checksum.
std::string intent_line(std::uint64_t id, const SwapIntent& intent) {
  std::string records;
  for (auto record : intent.records) records += fmt::format("{}{}", records.empty() ? "" : ",", record);
  std::string fields = fmt::format(
      "intent id={} kind={} action={} original={} staged={}", id, kKinds[static_cast<int>(intent.kind)],
      kActions[static_cast<int>(intent.action)], encoded(intent.original), encoded(intent.staged.native()));
  if (!intent.target.empty()) fields += " target=" + encoded(intent.target.native());
  fields += identity_fields('o', intent.original_file) + identity_fields('s', intent.staged_file);
  if (!intent.database.empty()) fields += " db=" + encoded(intent.database.native());
  if (!records.empty()) fields += " records=" + records;
  return sealed(std::move(fields));
}

std::string folder_line(const fs::path& folder) {
  return sealed("folder path=" + encoded(folder.native()));
}

// Makes the folder when it is missing, then checks what stands there. The check uses lstat, so a
// link is judged as a link and refused even when it points to a folder. Both create and
// take_unheld go through here before they touch a journal.
Result<void> check_journal_folder(const fs::path& folder) {
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0 && errno == ENOENT) {
    std::error_code error;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
    // The folder itself is made with mkdir and not with create_directories, so that it gets mode
    // 0700 from the start. EEXIST is accepted because another process may have made it since the
    // lstat; the checks below then apply to that folder too. A failure to make the parents shows
    // up here as well.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return platform::fail_errno(errno, "Could not make the swap journal folder {}: {}", folder.string());
  }
  if (::lstat(folder.c_str(), &facts) != 0)
    return platform::fail_errno(errno, "Could not check the swap journal folder {}: {}", folder.string());
  if (!S_ISDIR(facts.st_mode))
    return fail(
        "The swap journal folder {} is not a folder of its own (a link or another kind of file), so "
        "processing was refused",
        folder.string());
  if (facts.st_uid != ::geteuid())
    return fail("The swap journal folder {} belongs to another user, so processing was refused",
                folder.string());
  return {};
}

// The archived path is written only when there is one. parse_journal keeps the path from an
// earlier step when a later line has none, so "moved" can name it and "placed" need not repeat it.
std::string step_line(std::uint64_t id, EntryStep step, const fs::path& archived) {
  std::string fields = fmt::format("step id={} to={}", id, kSteps[static_cast<int>(step)]);
  if (!archived.empty()) fields += " archived=" + encoded(archived.native());
  return sealed(std::move(fields));
}

// Replays the journal from top to bottom, with index leading from an id to its place in entries.
// Lines that do not read are counted and passed over, so a damaged line does not cost the readable
// ones around it.
ParsedJournal parse_journal(std::string_view text) {
  ParsedJournal parsed;
  std::map<std::uint64_t, std::size_t> index;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {  // a last line without its end: torn
      ++parsed.skipped_lines;
      break;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string head;
    auto fields = line_fields(line, head);
    if (!fields) {
      ++parsed.skipped_lines;
      continue;
    }
    if (head == "intent") {
      auto entry = intent_of(*fields);
      // The first intent with an id wins. A second one is skipped, because the steps that follow
      // could not be told apart between the two.
      if (!entry || index.count(entry->id) > 0) {
        ++parsed.skipped_lines;
        continue;
      }
      index[entry->id] = parsed.entries.size();
      parsed.entries.push_back(std::move(*entry));
    } else if (head == "folder") {
      auto path = fields->find("path");
      if (path == fields->end() || path->second.empty()) {
        ++parsed.skipped_lines;
        continue;
      }
      parsed.folders.insert(path->second);
    } else if (head == "step") {
      auto id = number_field(*fields, "id");
      auto to = fields->find("to");
      auto step = to == fields->end() ? std::nullopt : named<EntryStep>(to->second, kSteps);
      if (!id || !step) {
        ++parsed.skipped_lines;
        continue;
      }
      auto found = index.find(*id);
      // A step whose intent is not known, for example because that line was damaged, is ignored
      // without being counted as skipped: the line itself reads well.
      if (found == index.end()) continue;
      JournalEntry& entry = parsed.entries[found->second];
      // An entry's step only moves forward, in the order of the enumerators: after "placed", a
      // later "moved" leaves it at placed.
      if (*step > entry.step) entry.step = *step;
      if (auto archived = fields->find("archived"); archived != fields->end())
        entry.archived = archived->second;
    } else {
      ++parsed.skipped_lines;
    }
  }
  return parsed;
}

// The descriptor is exchanged for -1 so that only one object closes it. Closing it twice could
// close an unrelated file that had been given the same number, and closing it early would drop the
// journal's lock.
JournalFile::JournalFile(JournalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

JournalFile& JournalFile::operator=(JournalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Closing the descriptor releases the flock and leaves the file on disk, so a journal that was not
// removed becomes available to take_unheld.
JournalFile::~JournalFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The returned object holds the lock for as long as it lives. The name is the process id, a dash
// and random hex; pid_alive reads the id back to tell whether a file still under its first name
// was left behind.
Result<JournalFile> JournalFile::create(const fs::path& folder) {
  if (auto checked = check_journal_folder(folder); !checked) return tl::unexpected(checked.error());
  auto random = platform::random_hex(8);
  if (!random) return tl::unexpected(random.error());
  const std::string stem = fmt::format("{}-{}", ::getpid(), *random);
  const fs::path fresh = folder / (stem + std::string(kNewSuffix));
  const fs::path named = folder / (stem + std::string(kJournalSuffix));
  // O_EXCL refuses a name already taken, and O_APPEND puts each write at the end of the file.
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, which would
  // hold the lock beyond the run.
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::fail_errno(errno, "Could not create the swap journal {}: {}", fresh.string());
  JournalFile file(fd, fresh);
  // The lock belongs to the open file and not to its name, so it stays held across the rename. The
  // order matters: renamed first, the journal could be locked by a settler before its own run had
  // it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), named.c_str()) != 0) {
    // errno is saved because the unlink may overwrite it before the message is made.
    const int failed = errno;
    ::unlink(fresh.c_str());
    return platform::fail_errno(failed, "Could not create the swap journal {}: {}", named.string());
  }
  file.path_ = named;
  // The rename changes the folder, which the fdatasync in append does not cover, so the folder is
  // synced here before any intent relies on the journal being found under its name.
  if (auto synced = platform::sync_folder(folder); !synced) return tl::unexpected(synced.error());
  return file;
}

// Each returned journal is open and locked by this process, so no other settler can take it while
// the object lives. Journals that cannot be opened or locked are left where they are for a later
// call.
std::vector<JournalFile> JournalFile::take_unheld(const fs::path& folder) {
  std::vector<JournalFile> taken;
  struct stat folder_facts {};
  // Returns before check_journal_folder, which would create the missing folder just to find it
  // empty.
  if (::lstat(folder.c_str(), &folder_facts) != 0 && errno == ENOENT) return taken;
  if (!check_journal_folder(folder)) return taken;
  std::error_code error;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path());
  std::sort(names.begin(), names.end());
  for (const auto& path : names) {
    const std::string name = path.filename().string();
    if (name.ends_with(kNewSuffix)) {
      // A file under this name has no intents yet, since create gives it its journal name before
      // it returns. It can be deleted once its process is gone, but not before, as that process
      // may be about to rename it.
      if (!pid_alive(name)) ::unlink(path.c_str());
      continue;
    }
    if (!name.ends_with(kJournalSuffix)) continue;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting on something like a
    // named pipe, which the regular file check then turns away. O_APPEND lets the settler add its
    // own steps after the existing lines.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      journal_log().warn("Could not open the swap journal {}: {}", path.string(), std::strerror(errno));
      continue;
    }
    JournalFile file(fd, path);
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // its run is still going
    // The run may have finished and removed it between the listing and the lock.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || named.st_ino != facts.st_ino || named.st_dev != facts.st_dev)
      continue;
    taken.push_back(std::move(file));
  }
  return taken;
}

// Uses pread with its own offset, so reading does not depend on where the descriptor stands. Works
// on journals opened for writing and on the read-only ones of staged_files_in_journals.
Result<ParsedJournal> JournalFile::read() const {
  struct stat facts {};
  if (::fstat(fd_, &facts) != 0) return platform::fail_errno(errno, "Could not read {}: {}", path_.string());
  if (static_cast<std::uint64_t>(facts.st_size) > kJournalByteLimit)
    return fail("The swap journal {} is larger than {} bytes", path_.string(), kJournalByteLimit);
  std::string text;
  char buffer[1 << 16];
  std::uint64_t offset = 0;
  while (offset < kJournalByteLimit) {
    const ssize_t got = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return platform::fail_errno(errno, "Could not read {}: {}", path_.string());
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  // Checked again after the loop because the size was taken before reading, and a journal whose
  // run is still going can grow in between.
  if (offset >= kJournalByteLimit)
    return fail("The swap journal {} is larger than {} bytes", path_.string(), kJournalByteLimit);
  return parse_journal(text);
}

// Returns success only after fdatasync, so a caller that waits for it knows that the lines were
// handed to the disk before its next rename. A write may take only part of the text; the loop
// carries on with the rest.
Result<void> JournalFile::append(std::string_view lines) {
  while (!lines.empty()) {
    const ssize_t wrote = ::write(fd_, lines.data(), lines.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0)
      return platform::fail_errno(errno, "Could not write the swap journal {}: {}", path_.string());
    lines.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fdatasync(fd_) != 0)
    return platform::fail_errno(errno, "Could not sync the swap journal {}: {}", path_.string());
  return {};
}

// Removes the name while the descriptor and its lock stay with the object. A settler that had
// already opened the file and gets the lock later finds the name gone or on another inode, and
// passes over it.
void JournalFile::remove() {
  if (::unlink(path_.c_str()) == 0) (void)platform::sync_folder(path_.parent_path());
}

// Takes no lock, so the journals of live runs count too, and their staged files are among the
// names returned. A missing folder gives an empty set and is not created. Finished entries are
// left out, as their staged files are no longer needed.
std::set<fs::path> staged_files_in_journals(const fs::path& folder) {
  std::set<fs::path> named;
  std::error_code error;
  struct stat folder_facts {};
  if (::lstat(folder.c_str(), &folder_facts) != 0 || !S_ISDIR(folder_facts.st_mode)) return named;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().ends_with(kJournalSuffix)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    JournalFile file(fd, it->path());
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
    auto parsed = file.read();
    if (!parsed) continue;
    for (const auto& entry : parsed->entries) {
      if (entry.step != EntryStep::finished) named.insert(entry.intent.staged);
    }
  }
  return named;
}

SwapJournal::SwapJournal(fs::path folder) : folder_(std::move(folder)) {}

// Removes the journal only when every entry is finished; a single one at intended, moved or placed
// keeps the whole file. A journal with no entries, only named folders, is removed as well.
SwapJournal::~SwapJournal() {
  if (!file_) return;
  for (const auto& [id, step] : steps_) {
    if (step != EntryStep::finished) return;  // left for settling
  }
  file_->remove();
}

// Sets what records_of answers from now on; nothing is written to the journal here. Entries and
// steps already recorded are not changed.
void SwapJournal::begin_step(SwapKind kind, fs::path database,
                             std::function<std::vector<std::uint64_t>(std::uint64_t)> records_of) {
  kind_ = kind;
  database_ = std::move(database);
  records_of_ = std::move(records_of);
}

// Without a database there are no records to follow. With one, the callback maps the id to its
// records, and without a callback the id stands for itself.
std::vector<std::uint64_t> SwapJournal::records_of(std::uint64_t id) const {
  if (database_.empty()) return {};
  if (records_of_) return records_of_(id);
  return {id};
}

// The journal file is made on first use and then kept, so a run that never names a folder or
// intends a swap leaves nothing on disk.
Result<void> SwapJournal::open_file() {
  if (file_) return {};
  auto created = JournalFile::create(folder_);
  if (!created) return tl::unexpected(created.error());
  file_ = std::move(*created);
  return {};
}

Result<void> SwapJournal::name_folders(const std::set<fs::path>& folders) {
  if (folders.empty()) return {};
  if (auto opened = open_file(); !opened) return opened;
  std::string lines;
  for (const auto& folder : folders) lines += folder_line(folder);
  return file_->append(lines);
}

// Writes the whole batch in one append, so many intents cost one sync. The ids come back in the
// order of the intents. On failure none of them enters steps_, so they do not hold the journal
// back from removal in the destructor.
Result<std::vector<std::uint64_t>> SwapJournal::intend(const std::vector<SwapIntent>& intents) {
  if (intents.empty()) return std::vector<std::uint64_t>{};
  if (auto opened = open_file(); !opened) return tl::unexpected(opened.error());
  std::string lines;
  std::vector<std::uint64_t> ids;
  for (const auto& intent : intents) {
    ids.push_back(next_id_);
    // The counter moves on even if the append below fails. Part of the batch may have reached the
    // file by then, and parse_journal would skip a later intent that reused one of its ids.
    lines += intent_line(next_id_++, intent);
  }
  if (auto written = file_->append(lines); !written) return tl::unexpected(written.error());
  for (auto id : ids) steps_[id] = EntryStep::intended;
  return ids;
}

// Called as a step completes, so a failed append is logged and does not stop the run. The step in
// memory still advances, and it is that one which finish_placed and the destructor go by.
void SwapJournal::record(std::uint64_t id, EntryStep step, const fs::path& archived) {
  if (!file_) return;
  steps_[id] = step;
  if (auto written = file_->append(step_line(id, step, archived)); !written)
    journal_log().warn("{}", written.error().message);
}

// Closes the entries that reached placed, with one append for all of them. Those still at intended
// or moved are passed over, so the destructor keeps the journal for settling.
void SwapJournal::finish_placed() {
  std::string lines;
  for (auto& [id, step] : steps_) {
    if (step != EntryStep::placed) continue;
    step = EntryStep::finished;
    lines += step_line(id, EntryStep::finished);
  }
  // An empty text also covers the case where no journal was opened: a placed step exists only
  // after record has seen file_ set, so file_ may be used below.
  if (lines.empty()) return;
  if (auto written = file_->append(lines); !written) journal_log().warn("{}", written.error().message);
}

fs::path default_journal_folder() {
  return platform::app_data_dir() / "swap-journal";
}

}  // namespace velmara::process
