// The database command group through the router: replies, error texts and the state it reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/command_table.h"
#include "support/reply_value.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;

// Fixture that registers the database group in a table of its own and sends each command through a
// Router. State set by open() is what the commands later read from context_. The destructor joins
// the pool before the members go away, so no blocking job can outlive the state it uses.
class DatabaseCommandsTest : public ::testing::Test {
 protected:
  DatabaseCommandsTest() {
    register_database_commands(*table_);
    context_->state = std::make_shared<SharedAppState>();
    context_->runtime = runtime_.get_executor();
    context_->blocking = blocking_.get_executor();
  }
  ~DatabaseCommandsTest() override { blocking_.join(); }

  // Builds a fresh Router for the call, runs runtime_ on the test thread until it has no work
  // left, then waits on the promise that the reply callback fulfils. Nothing here runs serial_, so
  // a handler posted there would stay queued.
  Result<Json> call(const std::string& name, Json payload = Json::object()) {
    Router router(table_, context_, serial_.get_executor(), runtime_.get_executor());
    std::promise<Result<Json>> reply;
    EXPECT_TRUE(router.invoke({name, std::move(payload)}, [&](Result<core::Reply> r) {
      reply.set_value(test_support::reply_value(std::move(r)));
    }));
    // A run() that ran out of work leaves the io_context stopped. Without restart() the second
    // call of a test would return from run() at once, with its handlers still queued.
    runtime_.restart();
    runtime_.run();
    return reply.get_future().get();
  }

  void open(const std::string& url) {
    // The guard lasts only for this function, which frees the state lock before the next command
    // needs it.
    auto guard = context_->state->lock_blocking();
    guard->database = *sources::open_source(url, false);
  }

  std::shared_ptr<CommandTable> table_ = std::make_shared<CommandTable>();
  std::shared_ptr<CommandContext> context_ = std::make_shared<CommandContext>();
  asio::io_context serial_;
  asio::io_context runtime_;
  asio::thread_pool blocking_{1};
  test_support::TempDir dir_;
};

TEST_F(DatabaseCommandsTest, ColumnsNeedAnOpenDatabase) {
  EXPECT_EQ(call("get_columns").error().message,
            "error with configuration: No database connection available");
  // A folder search is an open source without a database behind it, so the answer is the same as
  // with nothing open.
  open("Folder Search");
  EXPECT_EQ(call("get_columns").error().message,
            "error with configuration: No database connection available");
  test_support::SoundminerDatabase library(dir_.path() / "Library.sqlite");
  open(library.url());
  auto columns = call("get_columns");
  ASSERT_TRUE(columns) << columns.error().message;
  EXPECT_EQ((*columns)[0], "AudioFileType");
  EXPECT_EQ(std::count(columns->begin(), columns->end(), "_Dirty"), 0);
}

TEST_F(DatabaseCommandsTest, LegacyDataOfTheOpenDatabase) {
  // With nothing open this is an empty list, where get_columns answers with an error.
  EXPECT_EQ(*call("check_legacy_data"), Json::array());
  {
    // The helper leaves scope before the file is opened, so the URL below is built from the path
    // by hand.
    test_support::SoundminerDatabase library(dir_.path() / "Main.sqlite");
    library.exec("ALTER TABLE justinmetadata ADD COLUMN _DualMono INTEGER");
  }
  open("sqlite://" + (dir_.path() / "Main.sqlite").string());
  EXPECT_EQ(*call("check_legacy_data"), Json::array({"_DualMono"}));
  auto found = call("find_legacy_databases");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), Json::array({Json{{"path", (dir_.path() / "Main.sqlite").string()},
                                             {"name", "Main"},
                                             {"columns", {"_DualMono"}}}})
                               .dump());
  EXPECT_TRUE(call("remove_legacy_data", Json::object()).error().message.find("all") != std::string::npos);
  // With `all` false the open database is cleaned; the empty list afterwards shows that the column
  // is gone.
  auto removed = call("remove_legacy_data", Json{{"all", false}});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, "Removed Velmara 1.x data from Main.");
  EXPECT_EQ(*call("check_legacy_data"), Json::array());
}

// Only the server scheme is listed; "mysql" in any case is refused with its text, every other
// scheme as unsupported, and nothing connects out: a listener on loopback sees no connection.
TEST_F(DatabaseCommandsTest, ServerListingRefusesSchemesBeforeConnecting) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address leaves the port at 0, so bind() picks a free one, and getsockname() reads
  // it back for the URLs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string authority = fmt::format("root@127.0.0.1:{}/", ntohs(address.sin_port));
  const std::string server = "Connecting to a Soundminer server comes in a later version of Velmara.";
  const std::string unsupported = "error with configuration: Unsupported database URL";
  for (const auto& [url, message] : std::vector<std::pair<std::string, std::string>>{
           {"mysql://me:secret@db/library", server},
           {"MySQL://" + authority, server},
           {"x://" + authority, unsupported},
           {"sqlite://" + authority, unsupported},
           {"tcp://" + authority, unsupported},
       }) {
    EXPECT_EQ(call("test_server_database", Json{{"url", url}}).error().message, message) << url;
  }
  // The kernel completes a connection into the listen queue without accept(), which makes the
  // listener readable. A zero timeout is therefore enough: poll() would return 1 if any case had
  // connected.
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the listener";
  ::close(listener);
}

}  // namespace
}  // namespace velmara::commands
