// Fake volumes in a temporary folder for drive-layer tests: a mount table file, media roots, a
// labels folder and a clock the test moves by hand. Build a platform::DriveLayer on environment().
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/drives.h"
#include "support/temp_dir.h"

namespace velmara::test_support {

class FakeVolumes {
 public:
  FakeVolumes();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path media() const { return root_ / "media"; }  // media root, depth 2
  std::filesystem::path mnt() const { return root_ / "mnt"; }      // media root, depth 1

  // Creates the folder (unless `create` is false) and lists it as mounted from `source`.
  std::filesystem::path mount(const std::filesystem::path& mount_point,
                              const std::string& source = "/dev/fake", bool create = true);
  // Gives `device` the volume label `label`.
  void label(const std::string& label, const std::string& device);
  void advance(std::chrono::milliseconds by) { *now_ += by; }

  platform::DriveEnvironment environment() const;

 private:
  void write_mountinfo();
  TempDir temp_;
  std::filesystem::path root_;
  std::string mountinfo_text_;
  int next_id_ = 2;
  std::shared_ptr<std::chrono::steady_clock::time_point> now_;
};

}  // namespace velmara::test_support
