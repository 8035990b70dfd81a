#include "os/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvane {
namespace {

class RegularTextFile : public ::testing::Test {
 protected:
  RegularTextFile() { std::filesystem::create_directories(dir); }
  ~RegularTextFile() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-file-" + std::to_string(::getpid()));
};

TEST_F(RegularTextFile, TheLimitIsInclusive) {
  EXPECT_EQ(read_regular_text_file(write("eight", "12345678"), 8), "12345678");
  EXPECT_EQ(read_regular_text_file(write("nine", "123456789"), 8).error(),
            "larger than the limit of 8 bytes");
  EXPECT_EQ(read_regular_text_file(write("empty", ""), 0), "");
}

TEST_F(RegularTextFile, OnlyARegularFileIsRead) {
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_text_file(fifo, 100).error(), "not a regular file but a FIFO");
  EXPECT_EQ(read_regular_text_file("/dev/null", 100).error(), "not a regular file but a character device");
  EXPECT_EQ(read_regular_text_file(dir.string(), 100).error(), "Is a directory");
  EXPECT_EQ(read_regular_text_file((dir / "missing").string(), 100).error(), "No such file or directory");
  // A symbolic link is followed to what it names.
  const std::string target = write("target", "text");
  std::filesystem::create_symlink(target, dir / "link");
  EXPECT_EQ(read_regular_text_file((dir / "link").string(), 100), "text");
  // The text must still be UTF-8.
  EXPECT_FALSE(read_regular_text_file(write("latin1", "caf\xe9"), 100).has_value());
}

}  // namespace
}  // namespace corvane
