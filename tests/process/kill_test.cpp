// A child process swaps staged files, removes records or runs whole conversions and is killed with
// SIGKILL at random points, many times; whatever moment it dies at, no old or new bytes are lost
// or partial, the database opens whole, and the next start settles what the run left.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "audio/codecs/codec.h"
#include "platform/volume_paths.h"
#include "process/process_fixture.h"
#include "process/record_removal.h"
#include "process/run.h"
#include "process/swap.h"
#include "sources/source_pool.h"
#include "sqlite/connection.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Runs `work` in a forked child and kills it `delay` after the fork (never when negative); how
// long the child lived.
std::chrono::microseconds run_child(const std::function<void()>& work, std::chrono::microseconds delay) {
  const auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  if (delay.count() >= 0) {
    ::usleep(static_cast<useconds_t>(delay.count()));
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Kill points spread over the whole of a run, measured once without a kill.
class KillPoints {
 public:
  explicit KillPoints(std::chrono::microseconds whole) : whole_(whole) {}
  std::chrono::microseconds next() {
    return std::chrono::microseconds(std::uniform_int_distribution<long>(0, whole_.count())(random_));
  }

 private:
  std::chrono::microseconds whole_;
  std::mt19937 random_{23};
};

std::string old_bytes(const std::string& name) {
  return "old " + name + std::string(40'000, 'o');
}
std::string new_bytes(const std::string& name) {
  return "new " + name + std::string(30'000, 'n');
}

// The trashed copy of `name` with exactly `bytes`, anywhere in the trash.
bool trash_holds(const std::string& bytes) {
  std::error_code error;
  for (fs::directory_iterator it(testing::trash_files(), error), end; !error && it != end;
       it.increment(error))
    if (read_text(it->path()) == bytes) return true;
  return false;
}

TEST(KillTest, SwapNeverLosesOrTearsAFile) {
  constexpr int kFiles = 8;
  constexpr int kRounds = 6;
  for (int action_index = 0; action_index < 4; ++action_index) {
    test_support::TempDir dir;
    const fs::path archive = dir.path() / "Archive";
    rewrite::FileAction actions[] = {rewrite::KeepFile{}, rewrite::TrashFile{}, rewrite::DeleteFile{},
                                     rewrite::ArchiveFile{archive}};
    std::optional<KillPoints> points;
    for (int round = 0; round <= kRounds; ++round) {
      std::vector<rewrite::StagedFile> files;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = fmt::format("a{}-r{}-f{}.wav", action_index, round, i);
        const fs::path original = dir.path() / "Sounds" / name;
        write_text(original, old_bytes(name));
        const fs::path staged = dir.path() / "Sounds" / ("." + name + ".staged");
        write_text(staged, new_bytes(name));
        files.push_back({original.string(), staged});
      }
      auto work = [&] {
        std::vector<Result<rewrite::RewriteOutcome>> results;
        for (int i = 0; i < kFiles; ++i)
          results.push_back(rewrite::RewriteOutcome{std::uint64_t(i), {files[i]}});
        std::vector<RecordOutcome> outcomes;
        SwapJournal journal(dir.path() / "journal");
        swap_staged_files(std::move(results), actions[action_index], outcomes, journal);
      };
      if (!points) {
        points.emplace(run_child(work, std::chrono::microseconds(-1)));  // round 0 measures
        continue;
      }
      run_child(work, points->next());
      for (const auto& file : files) {
        const std::string name = fs::path(file.path).filename().string();
        if (fs::exists(file.path)) {
          const std::string now = read_text(file.path);
          ASSERT_TRUE(now == old_bytes(name) || now == new_bytes(name)) << file.path << " is torn";
          if (action_index == 3 && now == new_bytes(name)) {
            const fs::path archived = platform::join_without_drive(archive, file.path);
            ASSERT_EQ(read_text(archived), old_bytes(name)) << "the archive holds the old bytes";
          }
        } else {
          ASSERT_EQ(action_index, 1) << file.path << " is gone";
          ASSERT_TRUE(trash_holds(old_bytes(name))) << "the old bytes are whole in the trash";
          ASSERT_EQ(read_text(file.staged), new_bytes(name)) << "the new bytes wait at the staging path";
        }
      }
    }
  }
}

TEST(KillTest, RemovalIsAllOrNothing) {
  test_support::TempDir dir;
  const fs::path seed = dir.path() / "Seed.sqlite";
  {
    test_support::SoundminerDatabase library(seed);
    library.begin();
    for (int i = 0; i < 6'000; ++i) {
      library.add(fmt::format("/SFX/Folder {}/file {}.wav", i % 50, i));
    }
    library.commit();
  }
  const fs::path file = dir.path() / "Library.sqlite";
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= 6'000; id += 2) ids.push_back(id);
  auto work = [&] {
    auto pool = sources::open_source_pool(file.string());
    test_support::RecordingEventSink sink;
    if (pool)
      (void)remove_records_from_database(
          *pool, ids, expand_removed_files({"/SFX/Folder 1/file 1.wav"}, rewrite::KeepFile{}), sink);
  };
  std::optional<KillPoints> points;
  for (int round = 0; round <= 12; ++round) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    fs::copy_file(seed, file);
    if (!points) {
      points.emplace(run_child(work, std::chrono::microseconds(-1)));
      continue;
    }
    run_child(work, points->next());
    auto db = sqlite::Connection::open(file);
    ASSERT_TRUE(db);
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    ASSERT_EQ(check->column_text(0), "ok");
    auto count = **db->query_int("SELECT COUNT(*) FROM justinmetadata");
    ASSERT_TRUE(count == 6'000 || count == 3'000) << count;
  }
}

// The system calls that change files or make changes durable: a run in a child is stopped before
// each of them (seccomp hands them to the tracing parent), so a kill can land between any two.
std::vector<std::uint32_t> changing_calls() {
  std::vector<std::uint32_t> calls = {SYS_write,     SYS_pwrite64, SYS_writev,   SYS_pwritev,  SYS_renameat,
                                      SYS_renameat2, SYS_linkat,   SYS_unlinkat, SYS_mkdirat,  SYS_fsync,
                                      SYS_fdatasync, SYS_fchmod,   SYS_fchmodat, SYS_ftruncate};
#ifdef SYS_rename
  for (long call : {SYS_rename, SYS_link, SYS_unlink, SYS_mkdir, SYS_chmod, SYS_rmdir})
    calls.push_back(static_cast<std::uint32_t>(call));
#endif
  calls.push_back(SYS_copy_file_range);
  return calls;
}

// Stops this process's threads before each changing call, for the tracer to count.
void trace_changing_calls() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  const auto calls = changing_calls();
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each traced call hands its index in `calls` to the tracer.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | static_cast<std::uint32_t>(i)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    ::_exit(4);
}

// A run in a forked child that this process traces, killed with SIGKILL as it is about to make
// the changing call numbered `kill_at` (never when 0), or the call after its rename numbered
// `kill_after_rename` (from 1): how many changing calls it came to, whether it died of the kill,
// and what went wrong with the tracing itself.
struct ChildEnd {
  std::uint64_t calls = 0;
  std::vector<std::uint64_t> renames;  // the numbers of the calls that were renames
  bool killed = false;
  std::string problem;
};

ChildEnd run_traced_child(const std::function<void()>& work, std::uint64_t kill_at,
                          std::size_t kill_after_rename = 0) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    trace_changing_calls();
    work();
    ::_exit(0);
  }
  ChildEnd end;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status) ||
      ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
               PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL) != 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    end.problem = "the run could not be traced";
    return end;
  }
  ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
  const std::vector<std::uint32_t> traced = changing_calls();
  // A run that never ends fails the test instead of hanging it.
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock held(lock);
    if (!finished.wait_for(held, std::chrono::seconds(120), [&] { return done; })) {
      end.problem = "waited 120 s for the traced run to end";
      ::kill(child, SIGKILL);
    }
  });
  while (true) {
    const pid_t thread = ::waitpid(-1, &status, __WALL);
    if (thread < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (thread != child) continue;
      end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) end.problem = "the run could not start";
      break;
    }
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      if (++end.calls == kill_at) ::kill(child, SIGKILL);
      unsigned long index = 0;
      if (::ptrace(PTRACE_GETEVENTMSG, thread, nullptr, &index) == 0 && index < traced.size()) {
        const long call = traced[index];
        if (call == SYS_renameat || call == SYS_renameat2
#ifdef SYS_rename
            || call == SYS_rename
#endif
        ) {
          end.renames.push_back(end.calls);
          if (end.renames.size() == kill_after_rename) kill_at = end.calls + 1;
        }
      }
    } else if ((status >> 16) == 0 && WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);  // the child's own signal goes on to it
    }
    ::ptrace(PTRACE_CONT, thread, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  {
    std::lock_guard held(lock);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  return end;
}

// Forks `work` and waits for it to end: what it wrote to the pipe it is given.
std::string output_of(const std::function<void(int out)>& work) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe\n";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    work(pipe_ends[1]);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "a child process did not end well\n";
  return text;
}

void write_all(int out, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = ::write(out, text.data() + at, text.size() - at);
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}

std::size_t files_below(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->is_regular_file()) ++count;
  return count;
}

struct Decoded {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
  bool operator==(const Decoded&) const = default;
};

// The file decoded to its end, or why it is not whole.
Result<Decoded> decoded(const fs::path& path) {
  auto file = codecs::open_audio_file(path);
  if (!file) return tl::unexpected(file.error());
  auto source = codecs::stream_audio(*file);
  if (!source) return tl::unexpected(source.error());
  Decoded out{(*source)->channels(), (*source)->sample_rate(), 0};
  std::vector<float> piece;
  while (true) {
    auto more = (*source)->read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    out.frames += piece.size() / out.channels;
  }
}

// A mono 48 kHz WAV: `frames` of silence, of a tone and of silence again.
test_support::Bytes padded_tone(std::uint32_t frames) {
  std::vector<int16_t> samples(3 * frames, 0);
  for (std::uint32_t i = 0; i < frames; ++i)
    samples[frames + i] = static_cast<int16_t>(12000 * std::sin(i * 0.05));
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)}, {"data", test_support::pcm16(samples)}});
}

// A whole run on `library`, as the child of a kill test does it.
void run_in_child(const fs::path& library, const fs::path& journals, const RemoveRecordsArgs& args) {
  // Two threads do the jobs: a fresh child need not start one per core for a few small files.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
  auto open = sources::open_source("sqlite://" + library.string(), false);
  if (!open) ::_exit(3);
  test_support::RecordingEventSink sink;
  RunContext context{sink, nullptr, journals};
  (void)run_remove_records(*open, args, context);
}

struct Original {
  std::string name;
  int kind;  // 0 mono, 1 trim, 2 downsample
  test_support::Bytes bytes;
  Decoded facts;
};

// Runs of every conversion with one originals action, in `folder`, killed at random changing calls
// (from `seed`) until `kills` of them died of the kill; after each, a fresh process settles and
// looks. Gives "{kills} {emptied}\n" and then what was found wrong (nothing when all is well);
// `emptied` counts the kills that left an original's path empty for the settle to fill.
std::string kill_runs(const fs::path& folder, const fs::path& trash, const rewrite::FileAction& action,
                      int wanted_kills, std::uint32_t seed) {
  constexpr std::uint32_t kFrames = 4800;
  const fs::path sounds = folder / "Sounds";
  const fs::path journals = folder / "Journals";
  const fs::path archive = folder / "Archive";
  const fs::path library = folder / "Library.sqlite";
  for (const auto& each : {sounds, journals, archive}) fs::create_directories(each);
  // Two files in the mono step, so a batch swaps more than one; one in each other step.
  const std::vector<Original> originals = {
      {"mono 0.wav", 0, testing::dual_mono_wav(kFrames), {2, 48000, kFrames}},
      {"mono 1.wav", 0, testing::dual_mono_wav(kFrames), {2, 48000, kFrames}},
      {"trim.wav", 1, padded_tone(kFrames), {1, 48000, 3 * kFrames}},
      {"down.wav", 2, testing::dual_mono_wav(kFrames * 2), {2, 48000, kFrames * 2}},
  };
  // The library as it starts every round: each original's record saying what the file holds.
  const fs::path seed_library = folder / "Seed.sqlite";
  RemoveRecordsArgs args;
  args.strip_dual_mono = true;
  args.trim_pad = 0.02;
  args.dual_mono_originals = args.trim_originals = args.downsample_originals = action;
  {
    test_support::SoundminerDatabase db(seed_library);
    for (const auto& original : originals) {
      const fs::path path = sounds / original.name;
      test_support::SoundminerRow row;
      row.filepath = path.string();
      row.channels = std::int64_t{original.facts.channels};
      row.samplerate = std::int64_t{original.facts.rate};
      row.bitdepth = std::int64_t{16};
      row.duration =
          codecs::format_duration(static_cast<double>(original.facts.frames) / original.facts.rate);
      row.columns = {{"TotalFrames", static_cast<std::int64_t>(original.facts.frames)}};
      const auto id = static_cast<std::uint64_t>(db.add(row));
      if (original.kind == 0) args.dual_mono.push_back({id, path.string()});
      if (original.kind == 1) args.trims.push_back({id, path.string()});
      if (original.kind == 2) args.downsamples.push_back({id, path.string(), 24000});
    }
  }
  const bool trashing = std::holds_alternative<rewrite::TrashFile>(action);
  const bool archiving = std::holds_alternative<rewrite::ArchiveFile>(action);

  // What stands after the settle, one line per fault; counts the files holding their new version.
  std::size_t replaced = 0;
  auto look = [&](std::size_t trashed_before, std::size_t archived_before) {
    std::string found;
    replaced = 0;
    auto db = sqlite::Connection::open(library);
    if (!db) return "the library does not open: " + db.error().message + "\n";
    auto integrity = db->prepare("PRAGMA integrity_check");
    if (!integrity || !integrity->step().value_or(false) || integrity->column_text(0) != "ok")
      found += "the library is damaged\n";
    auto record = db->prepare(
        "SELECT Channels, SampleRate, TotalFrames, Duration FROM justinmetadata WHERE FilePath = ?");
    if (!record) return "the library has no records: " + record.error().message + "\n";
    for (const auto& original : originals) {
      const fs::path path = sounds / original.name;
      if (!fs::is_regular_file(fs::symlink_status(path))) {
        found += path.string() + " is empty\n";
        continue;
      }
      auto now = decoded(path);
      if (!now) {
        found += path.string() + " is not whole: " + now.error().message + "\n";
        continue;
      }
      if (!(*now == original.facts)) ++replaced;
      record->reset();
      (void)record->bind(1, path.string());
      const std::string duration = codecs::format_duration(static_cast<double>(now->frames) / now->rate);
      if (!record->step().value_or(false) || record->column_int(0) != now->channels ||
          record->column_int(1) != now->rate ||
          record->column_int(2) != static_cast<std::int64_t>(now->frames) ||
          record->column_text(3) != duration)
        found += path.string() + "'s record does not match it\n";
    }
    for (const auto& entry : fs::directory_iterator(sounds))
      if (entry.path().filename().string()[0] == '.')
        found += entry.path().string() + " is a staging file left behind\n";
    for (const auto& entry : fs::directory_iterator(journals))
      found += entry.path().string() + " is a journal left unsettled\n";
    if (trashing && files_below(trash) - trashed_before != replaced)
      found += "a replaced original is not in the Trash\n";
    if (archiving && files_below(archive) - archived_before != replaced)
      found += "a replaced original is not in the archive\n";
    return found;
  };

  std::mt19937 random(seed);
  std::uint64_t calls_of_a_run = 0;
  std::size_t renames = 0;  // in a whole run
  int kills = 0;
  int emptied = 0;
  std::string found;
  for (int round = 0; kills < wanted_kills && found.empty(); ++round) {
    if (round >= 4 * wanted_kills) {
      found = "too few runs were killed before they ended\n";
      break;
    }
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(library.string() + suffix);
    fs::copy_file(seed_library, library);
    for (const auto& original : originals) test_support::write_file(sounds / original.name, original.bytes);
    const std::size_t trashed_before = files_below(trash);
    const std::size_t archived_before = files_below(archive);
    auto run = [&] { run_in_child(library, journals, args); };
    // Every third kill falls just after one of the run's renames (a swap's or the Trash's), the
    // others anywhere.
    std::uint64_t kill_at = 0;
    std::size_t kill_after_rename = 0;
    if (calls_of_a_run != 0) {
      kill_at = std::uniform_int_distribution<std::uint64_t>(1, calls_of_a_run)(random);
      if (round % 3 == 0 && renames > 0) {
        kill_after_rename = 1 + (round / 3) % renames;
        kill_at = 0;
      }
    }
    const ChildEnd end = run_traced_child(run, kill_at, kill_after_rename);
    if (!end.problem.empty()) found += end.problem + "\n";
    if (calls_of_a_run == 0) {
      if (end.killed || end.calls < 20) found += "a whole run makes too few changes\n";
      calls_of_a_run = end.calls;
      renames = end.renames.size();
    }
    if (end.killed) ++kills;
    for (const auto& original : originals)
      if (!fs::exists(fs::symlink_status(sounds / original.name))) ++emptied;
    // Start again in a fresh process: settle as start-up does and as the next run in that
    // folder does, then look at what stands.
    found += output_of([&](int out) {
      settle_swaps(journals, {sounds});
      std::string text = look(trashed_before, archived_before);
      if (!end.killed && replaced != originals.size()) text += "a whole run left a file as it was\n";
      write_all(out, text);
    });
    if (!found.empty())
      found = fmt::format("round {}, killed before change {} of {} (after rename {}):\n{}", round, kill_at,
                          calls_of_a_run, kill_after_rename, found);
  }
  return fmt::format("{} {}\n{}", kills, emptied, found);
}

TEST(KillTest, ARunKilledAnywhereIsSettledByTheNextStart) {
  constexpr int kKillsPerAction = 34;
  test_support::TempDir dir;  // on the trash's file system, in memory where the machine has it
  const fs::path trash = testing::trash_files();
  fs::create_directories(trash);
  fs::create_directories(trash.parent_path() / "info");
  struct Action {
    const char* name;
    rewrite::FileAction action;
  };
  const Action actions[] = {{"Trash", rewrite::TrashFile{}},
                            {"Archive", rewrite::ArchiveFile{dir.path() / "Archive" / "Archive"}},
                            {"Delete", rewrite::DeleteFile{}}};
  // The three actions at once, each in a process and folder of its own.
  std::vector<std::pair<pid_t, int>> workers;
  for (std::uint32_t i = 0; i < 3; ++i) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::close(pipe_ends[0]);
      write_all(pipe_ends[1],
                kill_runs(dir.path() / actions[i].name, trash, actions[i].action, kKillsPerAction, 36 + i));
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    workers.emplace_back(worker, pipe_ends[0]);
  }
  int kills = 0;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(workers[i].second, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(workers[i].second);
    int status = 0;
    ::waitpid(workers[i].first, &status, 0);
    SCOPED_TRACE(actions[i].name);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the worker did not end well";
    int action_kills = 0;
    int emptied = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "%d %d", &action_kills, &emptied), 2) << text;
    const auto line_end = text.find('\n');
    EXPECT_EQ(line_end == std::string::npos ? text : text.substr(line_end + 1), "");
    if (i == 0) {
      EXPECT_GT(emptied, 0) << "some kills fell between an original's trashing and its new version's placing";
    }
    kills += action_kills;
  }
  EXPECT_GE(kills, 3 * kKillsPerAction);
}

// A run with a safety copy and a conversion, killed before each of its changing calls in turn; a
// fresh process then starts as the application does (settling with no run's folders given): no
// hidden copy or its journal, no staging file and no journal is left, and every file and record
// that stands is whole and agrees.
TEST(KillTest, ARestartClearsWhatAKilledCopyOrSwapLeft) {
  constexpr std::uint32_t kFrames = 4800;
  test_support::TempDir dir;  // in memory where the machine has it, as every folder of these suites
  const fs::path folder = dir.path() / "Library";
  const fs::path sounds = dir.path() / "Sounds";
  const fs::path journals = dir.path() / "Journals";
  for (const auto& each : {folder, sounds}) fs::create_directories(each);
  const fs::path library = folder / "Library.sqlite";
  const fs::path copy = folder / "Library_thinned.sqlite";
  const fs::path seed = dir.path() / "Seed.sqlite";
  const fs::path take = sounds / "take.wav";
  RemoveRecordsArgs args{.clone = true, .clone_tag = "thinned", .strip_dual_mono = true};
  args.dual_mono_originals = rewrite::DeleteFile{};
  {
    test_support::SoundminerDatabase db(seed);
    db.begin();
    for (int i = 0; i < 400; ++i) db.add(fmt::format("/SFX/Folder {}/file {}.wav", i % 20, i));
    db.commit();
    test_support::SoundminerRow row;
    row.filepath = take.string();
    row.channels = std::int64_t{2};
    args.dual_mono.push_back({static_cast<std::uint64_t>(db.add(row)), take.string()});
  }
  auto run = [&] { run_in_child(library, journals, args); };
  auto hidden_in = [](const fs::path& where) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(where))
      if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename().string());
    return names;
  };
  auto look = [&] {
    std::string found;
    for (const auto& where : {folder, sounds})
      for (const auto& name : hidden_in(where)) found += name + " is left behind\n";
    if (fs::exists(journals) && !fs::is_empty(journals)) found += "a journal is left\n";
    auto now = decoded(take);
    if (!now) return found + "the take is not whole: " + now.error().message + "\n";
    auto db = sqlite::Connection::open(fs::exists(copy) ? copy : library);
    if (!db) return found + "the database does not open\n";
    auto integrity = db->prepare("PRAGMA integrity_check");
    if (!integrity || !integrity->step().value_or(false) || integrity->column_text(0) != "ok")
      found += "the database is damaged\n";
    auto channels =
        db->query_int("SELECT Channels FROM justinmetadata WHERE FilePath = '" + take.string() + "'");
    if (!channels || !*channels || **channels != now->channels)
      found += "the take's record does not match it\n";
    return found;
  };

  std::uint64_t calls = 0;
  int copies_left = 0;
  std::string found;
  for (std::uint64_t kill_at = 0; found.empty() && (kill_at == 0 || kill_at <= calls); ++kill_at) {
    for (const auto& name : hidden_in(folder)) fs::remove(folder / name);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::remove(library.string() + suffix);
      fs::remove(copy.string() + suffix);
    }
    fs::copy_file(seed, library);
    test_support::write_file(take, testing::dual_mono_wav(kFrames));
    const ChildEnd end = run_traced_child(run, kill_at);
    if (!end.problem.empty()) found += end.problem + "\n";
    if (kill_at == 0) {
      calls = end.calls;
      if (end.killed || !fs::exists(copy)) found += "a whole run made no copy\n";
    }
    for (const auto& name : hidden_in(folder)) copies_left += name.find(".copy") != std::string::npos;
    found += output_of([&](int out) {
      settle_swaps(journals, {});
      write_all(out, look());
    });
    if (!found.empty()) found = fmt::format("killed before change {} of {}:\n{}", kill_at, calls, found);
  }
  EXPECT_EQ(found, "");
  EXPECT_GT(copies_left, 0) << "some kills fell inside the copy";
}

}  // namespace
}  // namespace velmara::process
