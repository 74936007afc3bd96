#pragma once
// A fixture whose every test gets a fresh folder of its own, removed afterwards. The folder is named
// by the process and the test, so tests run side by side (ctest -j) never share one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "test_files.hpp"

namespace vorpel_test {

class ScratchFolderTest : public ::testing::Test {
 protected:
  explicit ScratchFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / (prefix_ + "-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `content` written byte for byte as the file `name` in the folder; returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    write_text(dir_ / name, content);
    return (dir_ / name).string();
  }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

}  // namespace vorpel_test
