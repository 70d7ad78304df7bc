// The line server: POST /boards into the database, GET /boot/NAME for network boots, on cpp-httplib.
#include "tools/records/Serve.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "rules/LineChoices.h"
#include "rules/VerdictContract.h"
#include "tools/records/Queries.h"
#include "tools/records/Readers.h"
#include "tools/records/Store.h"
#include "tools/records/Text.h"

namespace records {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The boot images a board's firmware asks for, by architecture, as the stick names them.
constexpr const char *BOOT_IMAGES[] = {"BOOTX64.EFI", "BOOTAA64.EFI", "BOOTRISCV64.EFI"};
constexpr char CONFIG_NAME[] = "BOARDID.CFG";
// What a board's BOARDID.CFG may hold (the board refuses a larger one).
constexpr size_t CONFIG_MAX = 4096;
// A request's line and headers with its body: a board's take a few hundred bytes. A client that
// sends more is cut off, whatever the library would buffer.
constexpr size_t REQUEST_BYTES_MAX = 64 * 1024;
// Connections accepted and waiting for a worker; beyond this the accepting stops, and the
// kernel's backlog holds the rest.
constexpr size_t PENDING_MAX = 4096;
// After the answer, how long the rest of a refused body is read (and dropped) so that the client
// reads the answer before the connection closes.
constexpr auto DRAIN_TIME = std::chrono::milliseconds(500);
constexpr size_t DRAIN_BYTES = 256 * 1024;
// The answer's one line: the board shows it.
constexpr size_t ANSWER_MAX = 200;
// The verdict contract (rules/VerdictContract.h): a post is judged and committed within the
// board's wait for each answer from its handler's start, or rolled back and answered 503.
constexpr auto BOARD_ANSWER_WAIT = std::chrono::milliseconds(LINE_SERVER_ANSWER_MS);

// The reason phrases of the answers this server gives (the library keeps its own to itself).
constexpr std::pair<int, const char *> REASONS[] = {{200, "OK"},
                                                    {201, "Created"},
                                                    {400, "Bad Request"},
                                                    {401, "Unauthorized"},
                                                    {404, "Not Found"},
                                                    {408, "Request Timeout"},
                                                    {413, "Payload Too Large"},
                                                    {414, "URI Too Long"},
                                                    {500, "Server Error"},
                                                    {503, "Service Unavailable"}};

const char *Reason(int Status) {
  for (const auto &[Code, Text] : REASONS) {
    if (Code == Status) {
      return Text;
    }
  }
  return Status < 400 ? "OK" : Status < 500 ? "Bad Request" : "Server Error";
}

// Printable ASCII, at most ANSWER_MAX bytes with its LF.
std::string AnswerLine(std::string_view Text) { return Printable(Text.substr(0, ANSWER_MAX - 1)) + "\n"; }

// A comparison whose time depends on the expected token's length only, never on where a guess
// first differs.
bool SameToken(std::string_view Given, std::string_view Expected) {
  unsigned Difference = Given.size() != Expected.size();
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    Difference |= (uint8_t)Expected[Index] ^ (uint8_t)(Index < Given.size() ? Given[Index] : 0);
  }
  return Difference == 0;
}

// ---- the connection ----------------------------------------------------------------------------

// One connection's socket under one deadline: every read waits at most until then, and the answer
// may take as long again to be written. Reads are buffered (the library reads a line a byte at a
// time) and bounded in bytes.
class DeadlineStream final : public httplib::Stream {
public:
  DeadlineStream(int Socket, Clock::duration Allowed)
      : Socket(Socket), ReadBy(Clock::now() + Allowed), WriteBy(ReadBy + Allowed) {}

  bool is_readable() const override { return Used < Filled || Wait(POLLIN, ReadBy); }
  bool is_writable() const override { return Wait(POLLOUT, WriteBy); }
  ssize_t read(char *Bytes, size_t Size) override {
    if (Used == Filled) {
      if (Received >= REQUEST_BYTES_MAX) {
        OverLimit = true;
        return -1;
      }
      if (!Wait(POLLIN, ReadBy)) {
        return -1;
      }
      const ssize_t Got = recv(Socket, Buffer, sizeof Buffer, 0);
      if (Got <= 0) {
        return Got;
      }
      Filled = (size_t)Got;
      Used = 0;
      Received += Filled;
    }
    const size_t Taken = std::min(Size, Filled - Used);
    std::memcpy(Bytes, Buffer + Used, Taken);
    Used += Taken;
    return (ssize_t)Taken;
  }
  ssize_t write(const char *Bytes, size_t Size) override {
    if (!Wait(POLLOUT, WriteBy)) {
      return -1;
    }
    const ssize_t Sent = send(Socket, Bytes, Size, MSG_NOSIGNAL);
    Written = Written || Sent > 0;
    return Sent;
  }
  void get_remote_ip_and_port(std::string &Ip, int &Port) const override { Address(getpeername, Ip, Port); }
  void get_local_ip_and_port(std::string &Ip, int &Port) const override { Address(getsockname, Ip, Port); }
  socket_t socket() const override { return Socket; }

  mutable bool TimedOut = false;
  bool OverLimit = false, Written = false;

private:
  bool Wait(short Events, Clock::time_point By) const {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(By - Clock::now()).count();
    pollfd Watched = {Socket, Events, 0};
    const int Ready = Left > 0 ? poll(&Watched, 1, (int)Left) : 0;
    TimedOut = TimedOut || Ready == 0;
    return Ready > 0;
  }
  void Address(int (*Name)(int, sockaddr *, socklen_t *), std::string &Ip, int &Port) const {
    sockaddr_storage Where = {};
    socklen_t Length = sizeof Where;
    char Text[INET6_ADDRSTRLEN] = "";
    Port = -1;
    if (Name(Socket, (sockaddr *)&Where, &Length) != 0) {
      Ip.clear();
      return;
    }
    if (Where.ss_family == AF_INET) {
      const auto *Four = (const sockaddr_in *)&Where;
      inet_ntop(AF_INET, &Four->sin_addr, Text, sizeof Text);
      Port = ntohs(Four->sin_port);
    } else if (Where.ss_family == AF_INET6) {
      const auto *Six = (const sockaddr_in6 *)&Where;
      inet_ntop(AF_INET6, &Six->sin6_addr, Text, sizeof Text);
      Port = ntohs(Six->sin6_port);
    }
    Ip = Text;
  }

  int Socket;
  Clock::time_point ReadBy, WriteBy;
  char Buffer[4096];
  size_t Used = 0, Filled = 0, Received = 0;
};

// The connection this worker thread serves, for the handlers (the library hands them the request only).
thread_local DeadlineStream *Current = nullptr;

// A fixed number of workers and a bounded queue of accepted connections: the accepting thread
// waits when the queue is full. shutdown() serves what is queued, then joins the workers.
class BoundedPool final : public httplib::TaskQueue {
public:
  explicit BoundedPool(unsigned Threads) {
    for (unsigned Index = 0; Index < Threads; ++Index) {
      Workers.emplace_back([this] { Work(); });
    }
  }
  void enqueue(std::function<void()> Job) override {
    std::unique_lock<std::mutex> Lock(Mutex);
    NotFull.wait(Lock, [&] { return Jobs.size() < PENDING_MAX; });
    Jobs.push_back(std::move(Job));
    NotEmpty.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Stopping = true;
    }
    NotEmpty.notify_all();
    for (std::thread &Worker : Workers) {
      Worker.join();
    }
  }

private:
  void Work() {
    for (;;) {
      std::function<void()> Job;
      {
        std::unique_lock<std::mutex> Lock(Mutex);
        NotEmpty.wait(Lock, [&] { return Stopping || !Jobs.empty(); });
        if (Jobs.empty()) {
          return;
        }
        Job = std::move(Jobs.front());
        Jobs.pop_front();
      }
      NotFull.notify_one();
      Job();
    }
  }

  std::mutex Mutex;
  std::condition_variable NotEmpty, NotFull;
  std::deque<std::function<void()>> Jobs;
  std::vector<std::thread> Workers;
  bool Stopping = false;
};

// ---- the database ------------------------------------------------------------------------------

// The stores the workers post through. SQLite: one connection, one post at a time (its writers
// take turns anyway, and a lock held in the process never waits in SQLite's busy sleeps).
// PostgreSQL: a connection per worker, opened again after the server was lost.
class StorePool {
public:
  explicit StorePool(const std::string &Database) : Database(Database), Shared(!IsPostgresUri(Database)) {
    std::unique_ptr<Store> First = OpenStore(Database, OpenFor::Import);
    EnsureSchema(*First);
    Shown = First->Where();
    Idle.push_back(std::move(First));
  }
  PostVerdict Post(const RecordRow &Row, const std::string &Peer, Clock::time_point AnswerBy,
                   const LINE_CHOICES *Choices) {
    if (Shared) {
      // The turn's wait counts against the board's: a post that waited too long is late.
      std::lock_guard<std::mutex> Lock(Mutex);
      return PostRecord(*Idle.front(), Row, Peer, AnswerBy, Choices);
    }
    // A store that failed goes with its exception: its connection may be the one that was lost.
    // A pooled one may have been lost while it waited (the server restarted): the post is tried
    // once more on a fresh connection, which finds the line if the first try's commit was made.
    for (bool Pooled = true;;) {
      std::unique_ptr<Store> Db;
      {
        std::lock_guard<std::mutex> Lock(Mutex);
        if (Pooled && !Idle.empty()) {
          Db = std::move(Idle.back());
          Idle.pop_back();
        }
      }
      Pooled = Pooled && Db;
      if (!Db) {
        Db = OpenStore(Database, OpenFor::Import);
      }
      try {
        const PostVerdict Verdict = PostRecord(*Db, Row, Peer, AnswerBy, Choices);
        std::lock_guard<std::mutex> Lock(Mutex);
        Idle.push_back(std::move(Db));
        return Verdict;
      } catch (const LateVerdict &) {
        // The database was slow, not lost: its connection serves the next post.
        std::lock_guard<std::mutex> Lock(Mutex);
        Idle.push_back(std::move(Db));
        throw;
      } catch (const StoreError &) {
        if (!Pooled) {
          throw;
        }
        Pooled = false;
      }
    }
  }
  const std::string &Where() const { return Shown; }

private:
  std::string Database, Shown; // Shown: as messages name it (never a password)
  bool Shared;
  std::mutex Mutex;
  std::vector<std::unique_ptr<Store>> Idle;
};

// ---- the files a network boot fetches ----------------------------------------------------------

struct BootFile {
  std::string Bytes, Type;
};

class StartError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::string ReadWhole(const fs::path &Path) {
  std::string Why;
  std::optional<std::string> Bytes = ReadBytes(Path.string(), SIZE_MAX, Why);
  if (!Bytes) {
    throw StartError(Path.string() + ": " + Why);
  }
  return std::move(*Bytes);
}

// The token: the file's first line, printable ASCII without spaces (it travels in a header and in
// BOARDID.CFG).
std::string ReadToken(const std::string &File) {
  std::string Token = ReadWhole(File);
  Token = Token.substr(0, Token.find('\n'));
  if (!Token.empty() && Token.back() == '\r') {
    Token.pop_back();
  }
  if (Token.empty()) {
    throw StartError(File + ": no token in its first line");
  }
  if (!std::all_of(Token.begin(), Token.end(), [](char Char) { return Char > 0x20 && Char <= 0x7E; })) {
    throw StartError(File + ": the token must be printable ASCII without spaces");
  }
  return Token;
}

// The key of a BOARDID.CFG line as the board's parser splits it, lower-case.
std::string ConfigKey(const LINE_CHOICES_LINE &Line) {
  std::string Key(Line.Key, Line.KeyLength);
  std::transform(Key.begin(), Key.end(), Key.begin(), [](unsigned char Char) { return (char)std::tolower(Char); });
  return Key;
}

// The line's BOARDID.CFG for network boots: the one in the images' directory (the line's
// choices), and the server's own keys after it. The whole file is checked with the board's own
// parser: a file that every board would refuse, or read otherwise than the server means (a token
// cut at a '#'), stops the start instead of failing every board of the line. Choices gets what
// the boards will read.
std::string ServedConfig(const ServeOptions &Options, const std::string &Token, LINE_CHOICES &Choices) {
  std::string Config;
  const fs::path Given = fs::path(Options.Images) / CONFIG_NAME;
  const std::string Name = Options.Images.empty() ? std::string(CONFIG_NAME) : Given.string();
  if (!Options.Images.empty() && fs::exists(Given)) {
    Config = ReadWhole(Given);
    size_t At = 0;
    for (LINE_CHOICES_LINE Line; NextLineChoicesLine(Config.data(), Config.size(), &At, &Line);) {
      const std::string Key = ConfigKey(Line);
      if (Key == "token" || Key == "record-url") {
        throw StartError(Name + " sets " + Key + " itself: the server adds the line's own");
      }
    }
  }
  const std::string End = Config.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  if (!Config.empty() && Config.back() != '\n') {
    Config += End;
  }
  Config += "# The line server's: where the record goes and the line's token." + End;
  if (!Options.RecordUrl.empty()) {
    Config += "record-url = " + Options.RecordUrl + End;
  }
  if (!Token.empty()) {
    Config += "token = " + Token + End;
  }
  if (Config.size() > CONFIG_MAX) {
    throw StartError(std::string(CONFIG_NAME) + " would be " + std::to_string(Config.size()) +
                     " bytes, more than a board reads (" + std::to_string(CONFIG_MAX) + ")");
  }
  Choices = DEFAULT_LINE_CHOICES;
  LINE_CHOICES_FAULT Fault = {};
  if (!ParseLineChoices(Config.data(), Config.size(), &Choices, &Fault)) {
    std::string Why;
    for (const char16_t *Char = Fault.Why; *Char != 0; ++Char) {
      Why += (char)*Char;
    }
    if (Fault.Text != nullptr) {
      Why += " '" + Printable(std::string_view(Fault.Text, Fault.TextLength)) + "'";
    }
    throw StartError(Name + " as served, line " + std::to_string(Fault.Line) + ": " + Why +
                     ": every board would refuse it");
  }
  if (Choices.Token != Token) {
    throw StartError("the token in the token file is not one a board reads back whole from BOARDID.CFG (1 to " +
                     std::to_string(LINE_TOKEN_BYTES - 1) +
                     " printable characters without blanks, not starting "
                     "with '#')");
  }
  return Config;
}

std::map<std::string, BootFile> BootFiles(const ServeOptions &Options, const std::string &Token,
                                          LINE_CHOICES &Choices) {
  std::map<std::string, BootFile> Files;
  if (!Options.Images.empty()) {
    if (!fs::is_directory(Options.Images)) {
      throw StartError(Options.Images + ": no such directory (make netboot writes build/netboot)");
    }
    for (const char *Name : BOOT_IMAGES) {
      if (fs::exists(fs::path(Options.Images) / Name)) {
        Files[Name] = {ReadWhole(fs::path(Options.Images) / Name), "application/efi"};
      }
    }
    if (Files.empty()) {
      throw StartError(Options.Images + ": no boot image (BOOTX64.EFI, BOOTAA64.EFI, BOOTRISCV64.EFI)");
    }
  }
  Files[CONFIG_NAME] = {ServedConfig(Options, Token, Choices), "text/plain"};
  return Files;
}

// The same files for PXE: at the TFTP root and at \EFI\BOOT\ (either bootfile name works), each
// written beside its place and renamed into it, so a board never fetches half a file.
void WriteTftp(const std::string &Dir, const std::map<std::string, BootFile> &Files) {
  for (const fs::path &Where : {fs::path(Dir), fs::path(Dir) / "EFI" / "BOOT"}) {
    std::error_code Failed;
    fs::create_directories(Where, Failed);
    for (const auto &[Name, File] : Files) {
      const fs::path Path = Where / Name, Part = Where / (Name + ".part");
      std::ofstream Out(Part, std::ios::binary | std::ios::trunc);
      if (!(Out << File.Bytes) || !(Out.close(), Out) || (fs::rename(Part, Path, Failed), Failed)) {
        fs::remove(Part, Failed);
        throw StartError(Path.string() + ": cannot be written");
      }
    }
  }
}

// ---- the server --------------------------------------------------------------------------------

struct Answer {
  int Status;
  std::string Text;
};

class LineServer final : public httplib::Server {
public:
  LineServer(const ServeOptions &Options, std::string Token, std::map<std::string, BootFile> Files,
             const LINE_CHOICES &Choices)
      : Options(Options), Token(std::move(Token)), Files(std::move(Files)), Choices(Choices), Stores(Options.Database) {
    new_task_queue = [this] { return new BoundedPool(this->Options.Threads); };
    Post("/boards",
         [this](const httplib::Request &Request, httplib::Response &Response, const httplib::ContentReader &Reader) {
           const Clock::time_point AnswerBy = Clock::now() + BOARD_ANSWER_WAIT;
           Reply(Request, Response, Board(Request, Reader, AnswerBy));
         });
    Get("/boot/([A-Za-z0-9._-]+)", [this](const httplib::Request &Request, httplib::Response &Response) {
      const auto Found = this->Files.find(Request.matches[1]);
      if (Found == this->Files.end()) {
        Reply(Request, Response, {404, "no such boot file: " + std::string(Request.matches[1])});
        return;
      }
      Response.set_content(Found->second.Bytes, Found->second.Type);
      Log(Request.remote_addr, Request.method + " " + Request.path, 200,
          std::to_string(Found->second.Bytes.size()) + " bytes");
    });
    // The library's own refusals (a request it cannot parse, no such path) in the same one-line form.
    set_error_handler(HandlerWithResponse([this](const httplib::Request &Request, httplib::Response &Response) {
      if (!Response.body.empty()) {
        return HandlerResponse::Unhandled;
      }
      Answer Said = {Response.status, Reason(Response.status)};
      if (Current && Current->TimedOut) {
        Said = Late();
      } else if (Current && Current->OverLimit) {
        Said = Oversized();
      } else if (Response.status == 404) {
        Said.Text = "not found: the line server answers POST /boards and GET /boot/NAME";
      }
      Reply(Request, Response, Said);
      return HandlerResponse::Handled;
    }));
  }

  // Binds and lists; the port (Options.Port 0 takes a free one), or -1.
  int Bind() {
    const int Port = Options.Port == 0                          ? bind_to_any_port(Options.Host)
                     : bind_to_port(Options.Host, Options.Port) ? Options.Port
                                                                : -1;
    if (Port >= 0) {
      // The library listens with a backlog of 5: 500 boards powered on at once would find the
      // queue full and wait out the kernel's retransmissions.
      ::listen(svr_sock_, SOMAXCONN);
    }
    return Port;
  }

  uint64_t Posted() const { return Posts; }
  uint64_t Added() const { return New; }
  std::string Where() { return Stores.Where(); }

private:
  // One request a connection (the board sends Connection: close), in a bounded time; a client
  // that has not sent its request by then gets 408 from here.
  bool process_and_close_socket(socket_t Socket) override {
    const int One = 1;
    setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    DeadlineStream Stream(Socket, std::chrono::seconds(Options.RequestSeconds));
    Current = &Stream;
    bool Closed = false;
    const bool Served = process_request(Stream, true, Closed, nullptr);
    if (!Stream.Written && (Stream.TimedOut || Stream.OverLimit)) {
      const Answer Said = Stream.TimedOut ? Late() : Oversized();
      const std::string Body = AnswerLine(Said.Text);
      const std::string Head =
          "HTTP/1.1 " + std::to_string(Said.Status) + " " + Reason(Said.Status) +
          "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + std::to_string(Body.size()) +
          "\r\n\r\n";
      Stream.write((Head + Body).data(), Head.size() + Body.size());
      std::string Peer;
      int Port = 0;
      Stream.get_remote_ip_and_port(Peer, Port);
      Log(Peer, "-", Said.Status, Said.Text);
    }
    Current = nullptr;
    // The client reads the answer before the close: what it still sends (a refused body) is read
    // and dropped for a moment, so that the close is no reset that loses the answer.
    shutdown(Socket, SHUT_WR);
    const Clock::time_point Until = Clock::now() + DRAIN_TIME;
    char Dropped[4096];
    for (size_t Total = 0; Total < DRAIN_BYTES;) {
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - Clock::now()).count();
      pollfd Watched = {Socket, POLLIN, 0};
      if (Left <= 0 || poll(&Watched, 1, (int)Left) <= 0) {
        break;
      }
      const ssize_t Got = recv(Socket, Dropped, sizeof Dropped, 0);
      if (Got <= 0) {
        break;
      }
      Total += (size_t)Got;
    }
    close(Socket);
    return Served;
  }

  Answer Late() const {
    return {408, "request not complete within " + std::to_string(Options.RequestSeconds) + " seconds"};
  }
  static Answer Oversized() { return {400, "request larger than " + std::to_string(REQUEST_BYTES_MAX) + " bytes"}; }

  Answer Board(const httplib::Request &Request, const httplib::ContentReader &Reader, Clock::time_point AnswerBy) {
    if (!Options.NoToken) {
      const std::string Given = Request.get_header_value("Authorization");
      if (Given.rfind("Bearer ", 0) != 0) {
        return {401, "no token"};
      }
      if (!SameToken(std::string_view(Given).substr(7), Token)) {
        return {401, "wrong token"};
      }
    }
    const std::string TooLarge = "body larger than " + std::to_string(Options.BodyLimit) + " bytes";
    if (Request.has_header("Content-Length")) {
      const std::string Length = Request.get_header_value("Content-Length");
      if (Length.empty() || Length.size() > 18 || !std::all_of(Length.begin(), Length.end(), ::isdigit)) {
        return {400, "bad request: Content-Length '" + Length.substr(0, 20) + "' is no number"};
      }
      if (std::stoull(Length) > Options.BodyLimit) {
        return {413, TooLarge};
      }
    }
    std::string Body;
    bool Over = false;
    const bool Read = Reader([&](const char *Bytes, size_t Size) {
      Over = Body.size() + Size > Options.BodyLimit;
      if (!Over) {
        Body.append(Bytes, Size);
      }
      return !Over;
    });
    if (Over) {
      return {413, TooLarge};
    }
    if (!Read) {
      return Current && Current->TimedOut ? Late() : Answer{400, "bad request: the body ended before its length"};
    }
    std::string Why;
    const std::optional<RecordRow> Row = PostedLine(Body, Why);
    if (!Row) {
      return {400, "bad line: " + Why};
    }
    try {
      const PostVerdict Verdict = Stores.Post(*Row, Request.remote_addr, AnswerBy, &Choices);
      ++Posts;
      New += Verdict.New;
      return {Verdict.New ? 201 : 200, Verdict.Answer};
    } catch (const LateVerdict &Error) {
      Log(Request.remote_addr, "database", 503, Error.what());
      return {503, "database too slow: no verdict within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(BOARD_ANSWER_WAIT).count()) +
                       " seconds, nothing stored"};
    } catch (const StoreError &Error) {
      Log(Request.remote_addr, "database", 503, Error.what());
      return {503, "database unreachable"};
    }
  }

  // The body: one record line, ending in LF (a line without one is taken as the stick's last
  // line is: its checksum says whether it is whole).
  static std::optional<RecordRow> PostedLine(std::string_view Body, std::string &Why) {
    if (Body.empty()) {
      Why = "an empty body (one record line expected)";
      return std::nullopt;
    }
    const std::string_view Header(RECORD_HEADER, RECORD_HEADER_BYTES - 1);
    const std::string_view First = Body.substr(0, Body.find('\n'));
    if (First == Header || (!First.empty() && First.substr(0, First.size() - 1) == Header)) {
      Why = "the header line (a post holds the board's line alone)";
      return std::nullopt;
    }
    const size_t Lines = (size_t)std::count(Body.begin(), Body.end(), '\n') + (Body.back() != '\n');
    if (Lines > 1) {
      Why = std::to_string(Lines) + " lines (a post holds one)";
      return std::nullopt;
    }
    return ReadRecordLine(First, Why);
  }

  void Reply(const httplib::Request &Request, httplib::Response &Response, const Answer &Said) {
    Response.status = Said.Status;
    Response.set_content(AnswerLine(Said.Text), "text/plain");
    Log(Request.remote_addr, Request.method + " " + Request.path, Said.Status, Said.Text);
  }

  // What the operator sees: a line a request, "TIME PEER REQUEST STATUS ANSWER".
  void Log(const std::string &Peer, const std::string &What, int Status, const std::string &Text) {
    std::ostringstream Line;
    // The request's path is the client's: printable only, so that no byte of it reaches the
    // operator's terminal as a control sequence.
    const std::string Request = Printable(std::string_view(What).substr(0, 60));
    Line << NowUtc() << " " << (Peer.empty() ? "-" : Peer) << " " << Request << " " << Status << " "
         << AnswerLine(Text);
    std::lock_guard<std::mutex> Lock(LogMutex);
    std::cout << Line.str() << std::flush;
  }

  const ServeOptions &Options;
  std::string Token;
  std::map<std::string, BootFile> Files;
  LINE_CHOICES Choices; // the BOARDID.CFG served, which posts are judged by too
  StorePool Stores;
  std::atomic<uint64_t> Posts{0}, New{0};
  std::mutex LogMutex;
};

bool ParseNumber(const std::string &Text, unsigned long Low, unsigned long High, unsigned long &Out) {
  if (Text.empty() || Text.size() > 9 || !std::all_of(Text.begin(), Text.end(), ::isdigit)) {
    return false;
  }
  Out = std::stoul(Text);
  return Out >= Low && Out <= High;
}

} // namespace

std::optional<ServeOptions> ParseServeArgs(const std::vector<std::string> &Args, const std::string &Database,
                                           std::string &Why) {
  ServeOptions Options;
  Options.Database = Database;
  for (size_t Index = 0; Index < Args.size(); ++Index) {
    const std::string &Arg = Args[Index];
    if (Arg == "--no-token") {
      Options.NoToken = true;
      continue;
    }
    constexpr const char *WITH_VALUE[] = {"--listen",     "--token-file", "--images",         "--tftp",
                                          "--record-url", "--threads",    "--request-seconds"};
    if (std::find(std::begin(WITH_VALUE), std::end(WITH_VALUE), Arg) == std::end(WITH_VALUE)) {
      Why = "serve: unknown argument '" + Arg + "'";
      return std::nullopt;
    }
    if (Index + 1 >= Args.size() || Args[Index + 1].empty()) {
      Why = "serve: " + Arg + " needs a value";
      return std::nullopt;
    }
    const std::string &Value = Args[++Index];
    unsigned long Number = 0;
    if (Arg == "--listen") {
      const size_t Colon = Value.rfind(':');
      std::string Host = Value.substr(0, Colon);
      if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']') {
        Host = Host.substr(1, Host.size() - 2);
      }
      if (Colon == std::string::npos || Host.empty() || !ParseNumber(Value.substr(Colon + 1), 0, 65535, Number)) {
        Why = "serve: --listen needs ADDRESS:PORT (127.0.0.1:8080; port 0 takes a free one), not '" + Value + "'";
        return std::nullopt;
      }
      Options.Host = Host;
      Options.Port = (int)Number;
    } else if (Arg == "--token-file") {
      Options.TokenFile = Value;
    } else if (Arg == "--images") {
      Options.Images = Value;
    } else if (Arg == "--tftp") {
      Options.Tftp = Value;
    } else if (Arg == "--record-url") {
      Options.RecordUrl = Value;
    } else if (Arg == "--threads" && ParseNumber(Value, 1, 256, Number)) {
      Options.Threads = (unsigned)Number;
    } else if (Arg == "--request-seconds" && ParseNumber(Value, 1, 600, Number)) {
      Options.RequestSeconds = (unsigned)Number;
    } else if (Arg == "--threads" || Arg == "--request-seconds") {
      const bool Digits = std::all_of(Value.begin(), Value.end(), ::isdigit);
      Why = "serve: " + Arg + " '" + Value + (Digits ? "' is out of range (" : "' is no number (") +
            (Arg == "--threads" ? "1 to 256" : "1 to 600") + ")";
      return std::nullopt;
    }
  }
  if (Options.TokenFile.empty() == !Options.NoToken) {
    Why = Options.NoToken
              ? "serve: --token-file and --no-token exclude each other"
              : "serve: needs --token-file FILE (the line's token), or --no-token to take posts from anyone";
    return std::nullopt;
  }
  return Options;
}

int Serve(const ServeOptions &Options) {
  // The signals are taken by one thread of their own: blocked here, before any thread starts,
  // so that every thread inherits the mask.
  sigset_t Stopping;
  sigemptyset(&Stopping);
  sigaddset(&Stopping, SIGINT);
  sigaddset(&Stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Stopping, nullptr);
  std::unique_ptr<LineServer> Server;
  int Port = -1;
  try {
    const std::string Token = Options.NoToken ? "" : ReadToken(Options.TokenFile);
    LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
    std::map<std::string, BootFile> Files = BootFiles(Options, Token, Choices);
    if (!Options.Tftp.empty()) {
      WriteTftp(Options.Tftp, Files);
    }
    std::string Served;
    for (const auto &[Name, File] : Files) {
      Served += " " + Name;
    }
    Server = std::make_unique<LineServer>(Options, Token, std::move(Files), Choices);
    Port = Server->Bind();
    if (Port < 0) {
      std::cerr << "boardid-records: serve: cannot listen on " << Options.Host << ":" << Options.Port << " ("
                << std::strerror(errno) << ")\n";
      return 2;
    }
    std::cout << "boardid-records serve: listening on http://" << Options.Host << ":" << Port << " into "
              << Server->Where() << (Options.NoToken ? " (no token: posts from anyone)" : " (token required)")
              << "; /boot/:" << Served << (Options.Tftp.empty() ? "" : "; TFTP: " + Options.Tftp) << std::endl;
  } catch (const StartError &Error) {
    std::cerr << "boardid-records: serve: " << Error.what() << "\n";
    return 2;
  } catch (const StoreError &Error) {
    std::cerr << "boardid-records: " << Error.what() << "\n";
    return 2;
  }
  std::atomic<bool> Ended{false};
  std::thread Signals([&] {
    int Signal = 0;
    sigwait(&Stopping, &Signal);
    if (Ended) {
      return;
    }
    std::cout << "boardid-records serve: stopping (" << strsignal(Signal) << "): the requests in flight are served"
              << std::endl;
    // stop() does nothing until the listening has begun: a signal at start-up is kept trying.
    while (!Ended) {
      Server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool Listened = Server->listen_after_bind();
  Ended = true;
  pthread_kill(Signals.native_handle(), SIGTERM);
  Signals.join();
  std::cout << "boardid-records serve: stopped; " << Server->Posted() << " posts answered, " << Server->Added()
            << " new lines" << std::endl;
  return Listened ? 0 : 2;
}

} // namespace records
