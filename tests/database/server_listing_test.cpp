// Listing the databases of a real MariaDB server, started here on a socket in a temporary
// folder. The tests skip, saying why, only where the server cannot start.
#include "database/server_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace velmara::database {
namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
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
    pid_ = spawn(server, log);
    if (pid_ < 0) {
      problem_ = "mariadbd could not be started";
      return;
    }
    for (int i = 0; i < 300 && !fs::exists(socket_); ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        problem_ = "mariadbd exited during start-up";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!fs::exists(socket_)) problem_ = "mariadbd did not open its socket within 30 s";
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
}  // namespace velmara::database
