// Running the system configuration tool with a script on its standard input.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "sysdns/sysdns.h"

extern char** environ;

namespace skiffgate::sysdns {

namespace {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Runs tool with input on its standard input; collects standard output and error together.
// The error texts are those a Go program prints for the same failures.
base::Error run(const std::string& tool, std::string_view input, std::string& output) {
  // Sockets rather than pipes, so that a tool that exits without reading its input gives us
  // EPIPE (MSG_NOSIGNAL) instead of SIGPIPE.
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0) {
    return base::ErrnoError("socketpair", errno);
  }
  base::UniqueFd inParent(in[0]), inChild(in[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) < 0) {
    return base::ErrnoError("socketpair", errno);
  }
  base::UniqueFd outParent(out[0]), outChild(out[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inChild.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outChild.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, outChild.get(), 2);
  char* argv[] = {const_cast<char*>(tool.c_str()), nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::ErrnoError("fork/exec " + tool, rc);
  inChild.reset();
  outChild.reset();

  size_t sent = 0;
  if (input.empty()) inParent.reset();
  char buf[4096];
  base::Error ioErr;
  for (;;) {
    pollfd fds[2] = {{outParent.get(), POLLIN, 0}, {inParent.get(), POLLOUT, 0}};
    int n = ::poll(fds, inParent ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ioErr = base::ErrnoError("poll", errno);
      break;
    }
    if (inParent && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::send(inParent.get(), input.data() + sent, input.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<size_t>(w);
      // A tool that stops reading early gets no more; its exit status tells the rest.
      if (w < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
      if (sent == input.size()) inParent.reset();
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t r = ::read(outParent.get(), buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  inParent.reset();
  outParent.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::ErrnoError("wait", errno);
  }
  if (ioErr) return ioErr;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string sig = ::strsignal(WTERMSIG(status));
    if (!sig.empty() && sig[0] >= 'A' && sig[0] <= 'Z') sig[0] = static_cast<char>(sig[0] - 'A' + 'a');
    return base::Errorf("signal: {}", sig);
  }
  return {};
}

}  // namespace

base::Error scutil(std::string_view script, std::string_view tool) {
  std::string output;
  base::Error err = run(std::string(tool), script, output);
  if (!err) {
    std::string msg = trimSpace(output);
    if (!msg.empty()) err = base::Error::New(msg);
  }
  if (err) return base::Errorf("scutil: {}", err);
  return {};
}

}  // namespace skiffgate::sysdns
