// The database command group through the router: replies, error texts and the state it reads.
#include <gtest/gtest.h>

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

class DatabaseCommandsTest : public ::testing::Test {
 protected:
  DatabaseCommandsTest() {
    register_database_commands(*table_);
    context_->state = std::make_shared<SharedAppState>();
    context_->runtime = runtime_.get_executor();
    context_->blocking = blocking_.get_executor();
  }
  ~DatabaseCommandsTest() override { blocking_.join(); }

  Result<Json> call(const std::string& name, Json payload = Json::object()) {
    Router router(table_, context_, serial_.get_executor(), runtime_.get_executor());
    std::promise<Result<Json>> reply;
    EXPECT_TRUE(
        router.invoke({name, std::move(payload)}, [&](Result<core::Reply> r) { reply.set_value(test_support::reply_value(std::move(r))); }));
    runtime_.restart();
    runtime_.run();
    return reply.get_future().get();
  }

  void open(const std::string& url) {
    auto guard = context_->state->lock_blocking();
    guard->database = *database::open_source(url, false);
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
  EXPECT_EQ(*call("check_legacy_data"), Json::array());
  {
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
  EXPECT_EQ(*call("remove_legacy_data", Json{{"all", false}}), "Removed Velmara 1.x data from Main.");
  EXPECT_EQ(*call("check_legacy_data"), Json::array());
}

TEST_F(DatabaseCommandsTest, ServerListingRefusal) {
  EXPECT_EQ(call("test_server_database", Json{{"url", "mysql://me:secret@db/library"}}).error().message,
            "Connecting to a Soundminer server comes in a later version of Velmara.");
}

}  // namespace
}  // namespace velmara::commands
