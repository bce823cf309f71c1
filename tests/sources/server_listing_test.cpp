// Listing the databases of a real MariaDB server, started here on a socket in a temporary
// folder. The tests skip, saying why, only where the server cannot start.
#include "sources/server_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "support/temp_dir.h"

extern char** environ;

namespace velmara::sources {
namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args, const fs::path& log,
            const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  for (const auto& entry : extra_env) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class MariadbServer {
 public:
  MariadbServer() {
    auto data = dir_.path() / "data";
    auto log = dir_.path() / "server.log";
    socket_ = (dir_.path() / "mysqld.sock").string();
    std::vector<std::string> common = {"--no-defaults", "--datadir=" + data.string()};
    if (geteuid() == 0) common.push_back("--user=root");
    std::vector<std::string> install = {"mariadb-install-db"};
    install.insert(install.end(), common.begin(), common.end());
    install.push_back("--auth-root-authentication-method=normal");
    install.push_back("--skip-name-resolve");
    pid_t installer = spawn(install, log);
    int status = 0;
    if (installer < 0 || waitpid(installer, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      problem_ = "mariadb-install-db failed or is not installed (see scripts/install-deps)";
      return;
    }
    std::vector<std::string> server = {"mariadbd"};
    server.insert(server.end(), common.begin(), common.end());
    for (std::string option : {"--socket=" + socket_, std::string("--skip-networking"),
                               "--pid-file=" + (dir_.path() / "mysqld.pid").string(),
                               "--log-error=" + log.string(), std::string("--innodb-buffer-pool-size=16M")}) {
      server.push_back(option);
    }
    // mariadbd tells a service manager "READY=1" on $NOTIFY_SOCKET once it takes connections: the
    // test plays that manager, and watches the server's pidfd for an exit during start-up.
    const std::string notify_path = (dir_.path() / "notify.sock").string();
    UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", notify_path.c_str());
    if (notify.get() < 0 ||
        ::bind(notify.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      problem_ = "no socket for the server's readiness";
      return;
    }
    pid_ = spawn(server, log, {"NOTIFY_SOCKET=" + notify_path});
    if (pid_ < 0) {
      problem_ = "mariadbd could not be started";
      return;
    }
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    problem_ = await_ready(notify.get(), exited.get());
    if (problem_ == "mariadbd exited during start-up") {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~MariadbServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& problem() const { return problem_; }
  const std::string& socket() const { return socket_; }
  std::string url(const std::string& login = "root") const {
    return "mariadb://" + login + "@localhost/?socket=" + socket_;
  }

  void exec(const std::string& sql) const {
    MYSQL* mysql = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(mysql, "localhost", "root", "", nullptr, 0, socket_.c_str(), 0), nullptr)
        << mysql_error(mysql);
    EXPECT_EQ(mysql_query(mysql, sql.c_str()), 0) << mysql_error(mysql);
    mysql_close(mysql);
  }

 private:
  struct UniqueFd {
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
      if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int fd_;
  };

  // Empty once the server said it is ready and its socket is there; else why not, within 60 s (a
  // loaded machine starts it slowly).
  std::string await_ready(int notify, int exited) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watched[2] = {{notify, POLLIN, 0}, {exited, POLLIN, 0}};
      const int ready = ::poll(watched, exited >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      if (watched[1].revents != 0) return "mariadbd exited during start-up";
      char message[4096];
      const ssize_t got = ::recv(notify, message, sizeof(message), 0);
      if (got > 0 &&
          std::string_view(message, static_cast<std::size_t>(got)).find("READY=1") !=
              std::string_view::npos &&
          fs::exists(socket_))
        return "";
    }
    return "mariadbd did not say it is ready within 60 s";
  }

  test_support::TempDir dir_;
  std::string socket_;
  std::string problem_;
  pid_t pid_ = -1;
};

class ServerListingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new MariadbServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->problem().empty()) GTEST_SKIP() << "MariaDB server unavailable: " << server_->problem();
  }
  static MariadbServer* server_;
};

MariadbServer* ServerListingTest::server_ = nullptr;

TEST(ServerUrlTest, RefusesMysqlUrlsBeforeConnecting) {
  EXPECT_EQ(list_server_databases("mysql://root:secret@127.0.0.1:1/none").error().message,
            "Connecting to a Soundminer server comes in a later version of Velmara.");
}

TEST(ServerUrlTest, ReadsLoginHostPortAndSocket) {
  auto address =
      parse_server_url("mariadb://sound%20man:p%40ss%3Aword@db.example:3307/Library?socket=%2Ftmp%2Fs");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->user, "sound man");
  EXPECT_EQ(address->password, "p@ss:word");
  EXPECT_EQ(address->host, "db.example");
  EXPECT_EQ(address->port, 3307u);
  EXPECT_EQ(address->database, "Library");
  EXPECT_EQ(address->socket, "/tmp/s");
  EXPECT_EQ(parse_server_url("tcp://[::1]:3306")->host, "::1");
  for (const std::string& bad :
       std::vector<std::string>{"no scheme", "x://host:99999", "x://host:abc", "x://us%zzer@host", "x://",
                                std::string("x://ev\0il@host", 15)}) {
    EXPECT_FALSE(parse_server_url(bad)) << bad;
  }
}

TEST_F(ServerListingTest, ListsUserDatabasesInServerOrder) {
  EXPECT_EQ(list_server_databases(server_->url()).error().message, "No user databases found on the server");
  server_->exec("CREATE DATABASE sm_waveforms");
  EXPECT_EQ(list_server_databases(server_->url()).error().message, "No user databases found on the server");
  server_->exec("CREATE DATABASE Test");
  server_->exec("CREATE DATABASE Library_A");
  auto names = list_server_databases(server_->url());
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{"Library_A", "Test"}));
}

TEST_F(ServerListingTest, ConnectionFailuresCarryTheDriverMessage) {
  auto refused = list_server_databases(server_->url("nobody:wrong"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Failed to connect to database: Access denied"))
      << refused.error().message;
  auto no_socket = list_server_databases("mariadb://root@localhost/?socket=" + server_->socket() + ".gone");
  ASSERT_FALSE(no_socket);
  EXPECT_TRUE(no_socket.error().message.starts_with("Failed to connect to database: "))
      << no_socket.error().message;
}

}  // namespace
}  // namespace velmara::sources
