// The check walks the path from the root one name at a time, each opened O_PATH|O_NOFOLLOW under
// the descriptor of the folder already checked; a link is judged by its own owner and its target
// read from its descriptor, then walked the same way. Since no checked folder can be changed by
// another user, the file reached is the file checked, and it is started by fexecve on its own
// descriptor. The child is forked by hand (Boost.Process 1.74 cannot exec a descriptor): before
// exec it only makes async-signal-safe calls, and it reports a failed exec through a close-on-exec
// pipe. The bounded wait of end() watches a pidfd, so it returns as soon as the child leaves.
#include "peers/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

extern char** environ;

namespace velmara::peers {
namespace {

namespace fs = std::filesystem;

// As the kernel's own bound on links met in one lookup.
constexpr int kMaxLinks = 40;
// start_server_process compares error messages with these two texts to pass them on without its
// prefix, so the failing pipe2 calls must report exactly these constants.
constexpr std::string_view kNoStdin = "No stdin for Soundminer's link";
constexpr std::string_view kNoStdout = "No stdout for Soundminer's link";

// Resetting to -1 makes a second close do nothing; the old number may by then belong to a file
// opened elsewhere in the process.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sole owner of one descriptor, -1 meaning none. A move empties the source, so each descriptor is
// closed once, on whichever path a function returns.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close_fd(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close_fd(fd_); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool own_or_root(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

Error system_error(int error) {
  return Error{std::strerror(error)};
}

// A folder on the way: "/" or a folder reached from a checked one.
std::optional<std::string> folder_reason(const struct stat& facts, const fs::path& where) {
  if (!S_ISDIR(facts.st_mode)) return std::string(std::strerror(ENOTDIR));
  if (!own_or_root(facts.st_uid)) return "another user owns the folder " + where.string();
  // The sticky bit makes a shared folder acceptable, since others cannot rename or remove entries
  // they do not own there: mode 1777 passes, 0777 and 0775 do not.
  if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (facts.st_mode & S_ISVTX) == 0)
    return "others may change the folder " + where.string();
  return std::nullopt;
}

// The root, "." and the empty part after a trailing slash are dropped: "/usr/./bin/" gives usr,
// bin. ".." is kept, because the walk opens it like any other name and checks the folder it leads
// to.
std::deque<std::string> names_of(const fs::path& path) {
  std::deque<std::string> names;
  for (const fs::path& part : path.relative_path())
    if (!part.empty() && part != ".") names.push_back(part.string());
  return names;
}

// A signal may interrupt waitpid before the child is collected, hence the loop; any other error
// ends it.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

CheckedProgram::CheckedProgram(CheckedProgram&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), script_(other.script_) {}

CheckedProgram& CheckedProgram::operator=(CheckedProgram&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    script_ = other.script_;
  }
  return *this;
}

CheckedProgram::~CheckedProgram() {
  close_fd(fd_);
}

Result<CheckedProgram> check_program(const fs::path& given) {
  if (given.empty()) return tl::unexpected(system_error(ENOENT));
  std::error_code error;
  // A relative path is put under the current folder, so the walk still starts at "/" and checks
  // the folders above it too.
  fs::path path = given.is_absolute() ? given : fs::current_path(error) / given;
  if (error) return fail_text(error.message());
  Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat facts {};
  if (root.get() < 0 || ::fstat(root.get(), &facts) != 0) return tl::unexpected(system_error(errno));
  if (auto reason = folder_reason(facts, "/")) return fail_text(*reason);

  // A duplicate, because root must stay open: an absolute link target sends the walk back to it.
  Fd at(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  fs::path where = "/";
  // rest holds the names still to open and at the checked folder they are opened under; where
  // serves the messages only.
  std::deque<std::string> rest = names_of(path);
  if (rest.empty()) return fail_text("not a regular file");
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    // With O_PATH and O_NOFOLLOW a link is opened as itself, so fstat tells the link's own owner
    // and not its target's.
    Fd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || ::fstat(next.get(), &facts) != 0) return tl::unexpected(system_error(errno));
    fs::path here = name == ".." ? where.parent_path() : where / name;
    if (S_ISLNK(facts.st_mode)) {
      if (!own_or_root(facts.st_uid)) return fail_text("another user owns the link " + here.string());
      // Counted over the whole walk, not for each name, so links that lead to each other end with
      // ELOOP at the 41st.
      if (++links > kMaxLinks) return tl::unexpected(system_error(ELOOP));
      // One byte more than the stated size shows a target that grew: for a size of 10 the buffer
      // holds 11, and a read of 11 is refused below. A link that states no size gets 4096.
      std::string target(static_cast<std::size_t>(facts.st_size > 0 ? facts.st_size : 4096) + 1, '\0');
      ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
      if (length < 0) return tl::unexpected(system_error(errno));
      if (static_cast<std::size_t>(length) >= target.size())
        return fail_text("the link " + here.string() + " changed while it was read");
      target.resize(static_cast<std::size_t>(length));
      fs::path link_target(target);
      std::deque<std::string> names = names_of(link_target);
      // The target's names go before those still waiting: in a/l/b with l pointing to c/d, rest
      // goes from b to c, d, b. A relative target carries on from at, the folder holding the link.
      rest.insert(rest.begin(), names.begin(), names.end());
      if (link_target.is_absolute()) {
        at = Fd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
        where = "/";
      }
      if (rest.empty()) return fail_text("not a regular file");
      continue;
    }
    // Names remain, so this one has to be a folder, and it becomes the next at only after passing
    // the check.
    if (!rest.empty()) {
      if (auto reason = folder_reason(facts, here)) return fail_text(*reason);
      at = std::move(next);
      where = here;
      continue;
    }
    if (!S_ISREG(facts.st_mode)) return fail_text("not a regular file");
    if (!own_or_root(facts.st_uid)) return fail_text("another user owns it");
    if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail_text("others may change it");
    // The path under /proc names the file already open, so the permission asked about is that of
    // the checked file, whatever its name leads to by now.
    std::string self = "/proc/self/fd/" + std::to_string(next.get());
    if (::access(self.c_str(), X_OK) != 0) return tl::unexpected(system_error(errno));
    CheckedProgram program;
    // Read to tell a script; a program that may be run but not read is started by its path handle.
    Fd readable(::openat(at.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The name was looked up a second time for reading, so device and inode must match the checked
    // file; if they differ, the first descriptor is kept instead.
    struct stat opened {};
    if (readable.get() >= 0 && ::fstat(readable.get(), &opened) == 0 && opened.st_dev == facts.st_dev &&
        opened.st_ino == facts.st_ino) {
      char start[2] = {};
      program.script_ = ::pread(readable.get(), start, 2, 0) == 2 && start[0] == '#' && start[1] == '!';
      program.fd_ = readable.release();
    } else {
      program.fd_ = next.release();
    }
    return program;
  }
  return fail_text("not a regular file");
}

// Empty and relative entries are passed over: with PATH set to ":bin:/usr/bin" only /usr/bin is
// tried. An unset PATH gives none, and fits alone decides whether a candidate will do.
std::optional<fs::path> first_on_path(std::string_view name,
                                      const std::function<bool(const fs::path&)>& fits) {
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "";
  while (!folders.empty()) {
    std::size_t end = folders.find(':');
    std::string_view folder = folders.substr(0, end);
    folders.remove_prefix(end == std::string_view::npos ? folders.size() : end + 1);
    if (folder.empty() || folder.front() != '/') continue;
    fs::path candidate = fs::path(folder) / name;
    if (fits(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> untrusted_reason(const fs::path& path) {
  auto checked = check_program(path);
  if (checked) return std::nullopt;
  return checked.error().message;
}

bool trusted_program(const fs::path& path) {
  return !untrusted_reason(path);
}

// reaped_ is atomic and cannot be moved, so its value is loaded. The source is left with pid -1,
// which turns its later kills and waits into nothing.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_.load()),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The process held until now is ended first; its pid would otherwise be lost and the child
    // left unreaped.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_.load();
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
  }
  return *this;
}

ServerProcess::~ServerProcess() {
  kill_and_reap();
}

// The caller owns the descriptor from here on, and a second call gives -1.
int ServerProcess::take_output() {
  return std::exchange(output_, -1);
}

// Once taken, the input is no longer closed by end(), so the caller has to close it for the server
// to see the end of its input.
int ServerProcess::take_input() {
  return std::exchange(input_, -1);
}

void ServerProcess::kill_now() {
  // The guard matters: with pid_ at -1 the second kill would signal every process this user may
  // signal, and after reaping the number may belong to a stranger.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // should it have left its group
}

void ServerProcess::kill_and_reap() {
  close_fd(input_);
  close_fd(output_);
  if (pid_ <= 0 || reaped_) return;
  kill_now();
  reap(pid_);
  // Set only after the wait: until then the child keeps its pid, even when dead, so kill_now()
  // cannot hit another process.
  reaped_ = true;
}

void ServerProcess::end(std::chrono::milliseconds grace) {
  // Closing the input tells a server reading it that no more will come, giving it the chance to
  // leave by itself within grace.
  close_fd(input_);
  if (pid_ <= 0 || reaped_) return;
  int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The pidfd turns readable when the process exits. Without one there is no wait, and the kill
  // follows at once.
  if (watch >= 0) {
    pollfd gone{watch, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&gone, 1, static_cast<int>(grace.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(watch);
  }
  // Also run after an exit in time: the child still has to be reaped, and others left in its group
  // are killed.
  kill_and_reap();
}

Result<ServerProcess> spawn_checked_program(const CheckedProgram& program, const std::string& name,
                                            const std::vector<std::string>& args) {
  Fd input[2];
  Fd output[2];
  int ends[2];
  // Close-on-exec from the start, so a program started meanwhile by another thread does not
  // inherit an end; a stray copy of the write end would keep the server's input from ending.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_text(std::string(kNoStdin));
  input[0] = Fd(ends[0]);
  input[1] = Fd(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail_text(std::string(kNoStdout));
  output[0] = Fd(ends[0]);
  output[1] = Fd(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(system_error(errno));
  Fd report_read(ends[0]);
  Fd report_write(ends[1]);
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return tl::unexpected(system_error(errno));

  // The argument list is built before the fork, because the child may not allocate memory: another
  // thread may have held the allocator's lock at that moment.
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const int program_fd = program.fd();
  const bool keep_program = program.script();

  pid_t child = ::fork();
  if (child < 0) return tl::unexpected(system_error(errno));
  if (child == 0) {
    // Async-signal-safe calls only, up to the exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // its parent is already gone
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    // exec resets handlers but leaves ignored signals ignored, and the signal mask passes through
    // as well, so both are put back to their defaults.
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &plain, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    if (::dup2(input[0].get(), STDIN_FILENO) < 0 || ::dup2(output[1].get(), STDOUT_FILENO) < 0 ||
        ::dup2(null.get(), STDERR_FILENO) < 0)
      error = errno;
    if (error == 0) {
      // The descriptors are marked, not closed, since program_fd and the report pipe are needed
      // until the exec. The loop does the same one by one where close_range fails.
      if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      // The interpreter of a script opens the script again through this descriptor after the exec,
      // so it must stay open; a binary has no need of it.
      if (keep_program) ::fcntl(program_fd, F_SETFD, 0);
      ::fexecve(program_fd, argv.data(), environ);
      // Reached only when the exec failed, since a successful one does not return.
      error = errno;
    }
    (void)!::write(report_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // The parent's copy of the write end has to go first, or the read below would never see the pipe
  // close after a successful exec.
  report_write = Fd();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // A whole int is the child's errno, and the child is about to exit, so it is reaped here. A
  // successful exec closes the pipe with nothing written, and got is 0.
  if (got == static_cast<ssize_t>(sizeof error)) {
    reap(child);
    return tl::unexpected(system_error(error));
  }
  ServerProcess process;
  process.pid_ = child;
  process.input_ = input[1].release();
  process.output_ = output[0].release();
  return process;
}

Result<ServerProcess> start_server_process(const fs::path& program) {
  auto checked = check_program(program);
  if (!checked) return fail("Couldn't start Soundminer's link: {}", checked.error().message);
  // The given path serves only as the program's first argument; what runs is the descriptor that
  // was checked.
  auto started = spawn_checked_program(*checked, program.string(), {});
  if (!started && started.error().message != kNoStdin && started.error().message != kNoStdout)
    return fail("Couldn't start Soundminer's link: {}", started.error().message);
  return started;
}

}  // namespace velmara::peers
