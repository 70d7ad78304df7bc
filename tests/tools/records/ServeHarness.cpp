// The line server as a child process and the raw loopback clients its tests and load runs use.
#include "tests/tools/records/ServeHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/tools/records/RecordsHarness.h"

namespace recordstest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Asks for port 0, so the system picks a free port, and learns which by polling serve.out for the
// announced address. A child that exits first, or announces nothing within 20 seconds, leaves
// ListeningPort at 0, so Listening() is false. After a timeout Child stays set, so Stop or the
// destructor still has a process to end.
ServerProcess::ServerProcess(const std::string &Database, const std::vector<std::string> &Args, const fs::path &Dir)
    : OutPath(Dir / "serve.out"), ErrPath(Dir / "serve.err") {
  std::vector<std::string> Argv = {"--db", Database, "serve", "--listen", "127.0.0.1:0"};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  const int OutFile = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int ErrFile = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A file that did not open fails the child's set-up (exit 126), as a failed dup2 does.
  Child = SpawnProgram(RecordsPath(), Argv, Dir, OutFile, ErrFile);
  for (const int File : {OutFile, ErrFile}) {
    if (File >= 0) {
      close(File);
    }
  }
  const auto Until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < Until) {
    const std::string Said = Out();
    const size_t At = Said.find("listening on http://127.0.0.1:");
    if (At != std::string::npos) {
      ListeningPort = std::atoi(Said.c_str() + At + std::string("listening on http://127.0.0.1:").size());
      return;
    }
    int Status = 0;
    if (waitpid(Child, &Status, WNOHANG) == Child) {
      // waitpid has collected the child and its pid may be reused; -1 keeps Stop and the
      // destructor from signalling a stranger.
      Child = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServerProcess::~ServerProcess() {
  if (Child > 0) {
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
  }
}

bool ServerProcess::Running() const {
  if (Child <= 0) {
    return false;
  }
  siginfo_t Info = {};
  // waitid also returns 0 when nothing has exited, so the zeroed si_pid tells the two apart.
  // WNOWAIT leaves the status for a later waitpid.
  return waitid(P_PID, (id_t)Child, &Info, WEXITED | WNOHANG | WNOWAIT) == 0 && Info.si_pid == 0;
}

// -1 stands for no child, a death by signal or a timeout. Only the timeout keeps Child, which the
// destructor then kills.
int ServerProcess::Stop(int Signal) {
  if (Child <= 0) {
    return -1;
  }
  kill(Child, Signal);
  const auto Until = Clock::now() + std::chrono::seconds(60);
  int Status = 0;
  while (Clock::now() < Until) {
    if (waitpid(Child, &Status, WNOHANG) == Child) {
      Child = -1;
      return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string ServerProcess::Out() const { return support::ReadFile(OutPath).value_or(""); }
std::string ServerProcess::Err() const { return support::ReadFile(ErrPath).value_or(""); }

Reply Exchange(int Port, const std::string &Request, int TimeoutSeconds, std::chrono::milliseconds ByteGap) {
  Reply Got;
  const auto Start = Clock::now(), Until = Start + std::chrono::seconds(TimeoutSeconds);
  const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Server = {};
  Server.sin_family = AF_INET;
  Server.sin_port = htons((uint16_t)Port);
  Server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (Socket < 0 || connect(Socket, (sockaddr *)&Server, sizeof Server) != 0) {
    // The message is built before close, which may change errno.
    Got.Error = std::string("connect: ") + std::strerror(errno);
    if (Socket >= 0) {
      close(Socket);
    }
    return Got;
  }
  // The request, in one piece or dribbled; a server that answers early (and stops reading) ends
  // the sending.
  std::string Answer;
  size_t Sent = 0;
  bool Open = true;
  // An empty Request skips this loop: the client connects, sends nothing and waits for the server.
  while (Sent < Request.size() && Clock::now() < Until) {
    const size_t Piece = ByteGap.count() > 0 ? 1 : Request.size() - Sent;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a fatal SIGPIPE.
    // MSG_DONTWAIT keeps a full socket buffer from blocking the watch for an early answer.
    const ssize_t Done = send(Socket, Request.data() + Sent, Piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (Done > 0) {
      Sent += (size_t)Done;
    } else if (Done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // A failed send is not yet an error of the exchange: the answer may already be waiting to be
      // read.
      break;
    }
    pollfd Watched = {Socket, POLLIN, 0};
    // The poll is also the pacing: the whole gap when dribbling, no wait after progress, 10 ms
    // when the buffer was full.
    const int Wait = ByteGap.count() > 0 ? (int)ByteGap.count() : Done > 0 ? 0 : 10;
    if (poll(&Watched, 1, Wait) > 0) {
      break; // an answer before the whole request: read it
    }
  }
  char Buffer[4096];
  while (Open && Clock::now() < Until) {
    pollfd Watched = {Socket, POLLIN, 0};
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - Clock::now()).count();
    // Less than a millisecond left rounds to 0, and a negative timeout would block for good, hence
    // the minimum of 1.
    if (poll(&Watched, 1, (int)std::max<long>(Left, 1)) <= 0) {
      continue;
    }
    const ssize_t Read = recv(Socket, Buffer, sizeof Buffer, 0);
    if (Read > 0) {
      Answer.append(Buffer, (size_t)Read);
    } else {
      // Reading ends at the server's close, not at Content-Length, so a connection kept open lasts
      // until the deadline. A reset after some bytes still leaves those bytes to parse.
      Open = false;
      if (Read < 0 && Answer.empty()) {
        Got.Error = std::string("recv: ") + std::strerror(errno);
      }
    }
  }
  close(Socket);
  Got.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  const size_t HeadEnd = Answer.find("\r\n\r\n");
  if (Answer.rfind("HTTP/1.1 ", 0) == 0 && HeadEnd != std::string::npos) {
    // The status follows the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 201 Created" gives 201.
    Got.Status = std::atoi(Answer.c_str() + 9);
    Got.Head = Answer.substr(0, HeadEnd);
    Got.Body = Answer.substr(HeadEnd + 4);
  } else if (Got.Error.empty()) {
    // Open is still true only if the deadline ended the reading.
    Got.Error = Open ? "no answer in time" : "closed without an answer";
  }
  return Got;
}

// Body goes out as given, without an added LF, so tests can send torn or empty ones. "Connection:
// close" lets Exchange see the end of the answer.
std::string BoardRequest(const std::string &Body, const std::string &Token) {
  return "POST /boards HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/tab-separated-values\r\nContent-Length: " +
         std::to_string(Body.size()) + "\r\n" + (Token.empty() ? "" : "Authorization: Bearer " + Token + "\r\n") +
         "Connection: close\r\n\r\n" + Body;
}

Reply PostLine(int Port, const std::string &Line, const std::string &Token) {
  return Exchange(Port, BoardRequest(Line + "\n", Token));
}

std::string BoardLine(unsigned Number, const std::string &Time) {
  char Serial[32];
  // Number 1 gives "SN-0000001"; seven digits are a minimum, so larger numbers are not cut and
  // serials stay distinct.
  std::snprintf(Serial, sizeof Serial, "SN-%07u", Number);
  return Line(Time, "PASS", "Rev 1.02", Serial, UsableUuid(Number), "ok");
}

} // namespace recordstest
