#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "selvarin/selvarin.hpp"
#include "temp_dir.hpp"

namespace selvarin {
namespace {

using namespace selvarin::testing;

// The compile's error for `main` ("<compiled>" when it compiles). A compile
// still waiting on the FIFO `fifo` after a generous bound is let go by a
// writer that comes and leaves at once, and reported as "<blocked>".
std::string error_or_blocked(const std::string& main, const std::string& fifo) {
  std::future<std::string> pending = std::async(std::launch::async, [&main] {
    platform::Result<ConfigTable> table = compile_file(main);
    if (!table.ok()) return table.error().message();
    table->scope.set_root(false);
    return std::string("<compiled>");
  });
  if (pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return pending.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  pending.get();
  return "<blocked>";
}

// Catches an include of something other than a regular file read as if it
// were one: a FIFO with no writer blocked the compile in open for ever, and a
// device, a socket or a pipe was taken for a configuration file.
TEST(Compile, IncludesOfFilesThatAreNotRegularAreRefused) {
  TempDir dir;
  const std::string fifo = dir.at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::string socket_path = dir.at("socket");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // A pipe with a whole configuration in it, as a shell's process
  // substitution passes one.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::write(ends[1], "v = 1\n", 6), 6);
  ::close(ends[1]);
  const std::string piped = "/dev/fd/" + std::to_string(ends[0]);

  const std::pair<std::string, std::string> cases[] = {
      {"./fifo", dir.path() + "/./fifo"}, {fifo, fifo},   {"./socket", dir.path() + "/./socket"},
      {"/dev/null", "/dev/null"},         {piped, piped},
  };
  for (const auto& [include, named] : cases) {
    const std::string main = dir.write("main.conf", "= " + include + "\n");
    EXPECT_EQ(error_or_blocked(main, fifo), "File is not a regular file: " + named) << include;
  }
  // Included through another file, the message names the innermost one.
  dir.write("sub/outer.conf", "= ./../fifo\n");
  EXPECT_EQ(error_or_blocked(dir.write("main.conf", "= ./sub/outer.conf\n"), fifo),
            "File is not a regular file: " + dir.path() + "/./sub/./../fifo");
  // A symbolic link is judged by what it names.
  ASSERT_EQ(::symlink("good.conf", dir.at("link").c_str()), 0);
  dir.write("good.conf", "v = 2\n");
  EXPECT_EQ(error_or_blocked(dir.write("main.conf", "= ./link\n"), fifo), "<compiled>");

  ::close(ends[0]);
  ::close(listener);
}

}  // namespace
}  // namespace selvarin
