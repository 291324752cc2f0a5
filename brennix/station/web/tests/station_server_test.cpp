// The web server over real HTTP on 127.0.0.1 (port 0) against a fake station: the API's shapes,
// the tokens, the CSV, the event stream, and clients that are malformed, oversized, slow or too
// many, after each of which the page still answers.
#include "brennix/station/web/station_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "brennix/station/web/page_files.h"
#include "brennix/station/web/tests/fake_station_view.h"
#include "brennix/station/web/web_format.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

// Both tokens are accepted for commands. Each is longer than kMinTokenLength, at 27 and 17
// characters.
const std::string kToken = "f3a9c1d2-station-token-0001";
const std::string kOtherToken = "second-token-7777";
// The exact Content-Security-Policy every answer must carry, error answers included.
const std::string kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Polls cond until it holds or the deadline passes.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Checks about every 10 ms and returns false once the limit (20 s by default) passes with cond
  // still false, so a test fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A parsed response. Header returns an empty string for an absent header, so comparing it with ""
// checks that the header is absent.
struct CAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // Parses without exceptions: a body that is not JSON yields a discarded value, so a test fails
  // on a comparison rather than throwing.
  json Json() const { return json::parse(body, nullptr, false); }
};

// Lower-cases names so that lookups ignore case. When a name repeats, the last value wins.
template <class Fields>
std::map<std::string, std::string> LowerHeaders(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& field : fields) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[name] = std::string(field.value());
  }
  return out;
}

// A numeric address and port as a socket address (IPv4 or IPv6); false for neither.
bool SocketAddress(const std::string& ip, unsigned short port, sockaddr_storage& storage,
                   socklen_t& length) {
  // Zeroed first so the fields that a numeric address does not set, such as IPv6 flow and scope,
  // are zero. IPv4 is tried before IPv6, and length tells connect or bind which form was filled.
  storage = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// One client connection to the server, with receive and send time-outs so a test never hangs.
class CConn {
 public:
  explicit CConn(unsigned short port, int receiveBuffer = 0)
      : CConn(port, "127.0.0.1", "", receiveBuffer) {}
  // To the address to, from the address from (empty: the system's choice).
  CConn(unsigned short port, const std::string& to, const std::string& from,
        int receiveBuffer = 0) {
    sockaddr_storage address{};
    socklen_t length = 0;
    // A non-numeric address leaves m_fd at -1 and the connection unconnected, which a test reads
    // through Connected.
    if (!SocketAddress(to, port, address, length)) return;
    m_fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer makes a client that never reads fill up after a few kilobytes, not
    // after the system's default size.
    if (receiveBuffer > 0) {
      setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // Ten seconds in both directions: against a stalled server, recv or send fail instead of
    // blocking the test.
    timeval limit{10, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_storage source{};
    socklen_t sourceLength = 0;
    if (!from.empty() && (!SocketAddress(from, 0, source, sourceLength) ||
                          bind(m_fd, reinterpret_cast<sockaddr*>(&source), sourceLength) != 0)) {
      return;
    }
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~CConn() {
    if (m_fd >= 0) close(m_fd);
  }
  CConn(const CConn&) = delete;
  CConn& operator=(const CConn&) = delete;

  bool Connected() const { return m_connected; }
  int Fd() const { return m_fd; }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
      // a SIGPIPE.
      const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Appends what arrives next to m_pending: > 0 bytes, 0 at the end, -1 on an error or after
  // the receive time-out.
  ssize_t ReadSome() {
    char chunk[16384];
    const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
    if (n > 0) m_pending.append(chunk, static_cast<size_t>(n));
    return n;
  }

  // The server ended the connection (an orderly end or a reset), after whatever it still sent.
  bool ReadsToTheEnd() {
    for (;;) {
      const ssize_t n = ReadSome();
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      m_pending.clear();
    }
  }

  // The connection ends with nothing more to read.
  bool EndsHere() {
    if (!m_pending.empty()) return false;
    return ReadSome() == 0 && m_pending.empty();
  }

  // One whole response, parsed by Beast; false when the connection ended or stalled first.
  bool ReadResponse(CAnswer& answer, bool toHead = false) {
    // No body limit, since the CSV can be large. eager parses the body as it arrives, and skip
    // tells the parser that an answer to HEAD has no body whatever its Content-Length says.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::optional<std::uint64_t>());
    parser.eager(true);
    parser.skip(toHead);
    // Feeds what is buffered. put may consume only part, and bytes past the response stay in
    // m_pending for EndsHere or the next response. need_more means read more; progress without an
    // error means feed the rest before reading.
    for (;;) {
      if (!m_pending.empty()) {
        beast::error_code ec;
        const size_t used = parser.put(boost::asio::buffer(m_pending), ec);
        m_pending.erase(0, used);
        if (ec && ec != http::error::need_more) return false;
        if (parser.is_done()) break;
        if (!ec && used > 0) continue;
      }
      const ssize_t n = ReadSome();
      if (n == 0) {
        beast::error_code ec;
        // An answer without a length, such as one to HTTP/1.0, ends at the close, and put_eof
        // completes it. A close in the middle of a sized body fails.
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return false;
        break;
      }
      if (n < 0) return false;
    }
    const auto& res = parser.get();
    answer.status = static_cast<int>(res.result_int());
    answer.headers = LowerHeaders(res);
    answer.body = res.body();
    return true;
  }

  // The next block of an event stream (the text before a blank line).
  bool ReadBlock(std::string& block) {
    for (;;) {
      const size_t end = m_pending.find("\n\n");
      if (end != std::string::npos) {
        block = m_pending.substr(0, end);
        m_pending.erase(0, end + 2);
        return true;
      }
      if (ReadSome() <= 0) return false;
    }
  }

  // An event stream's response header.
  bool ReadStreamHeader(CAnswer& answer) {
    for (;;) {
      const size_t end = m_pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        http::response_parser<http::empty_body> parser;
        beast::error_code ec;
        parser.put(boost::asio::buffer(m_pending.data(), end + 4), ec);
        if (ec || !parser.is_header_done()) return false;
        m_pending.erase(0, end + 4);
        answer.status = static_cast<int>(parser.get().result_int());
        answer.headers = LowerHeaders(parser.get());
        return true;
      }
      if (ReadSome() <= 0) return false;
    }
  }

 private:
  int m_fd = -1;
  bool m_connected = false;
  std::string m_pending;
};

struct CEvent {
  std::string name;  // empty for a comment
  std::string data;  // the comment's text for a comment
};

// Joins data lines without a newline between them and keeps a comment's text after the colon, so
// the keep-alive comment reads " keep-alive" with its leading space. The loop runs until at passes
// the size, so a last line without a newline is still read.
CEvent ParseBlock(const std::string& block) {
  CEvent event;
  size_t at = 0;
  while (at <= block.size()) {
    size_t end = block.find('\n', at);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(at, end - at);
    at = end + 1;
    if (line.rfind("event: ", 0) == 0)
      event.name = line.substr(7);
    else if (line.rfind("data: ", 0) == 0)
      event.data += line.substr(6);
    else if (line.rfind(":", 0) == 0)
      event.data += line.substr(1);
  }
  return event;
}

// RFC 4180 as a spreadsheet reads it: fields split by commas, records by CRLF, quoted fields
// with "" for a quote.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
      ++i;
    } else {
      field += c;
    }
  }
  return rows;
}

// The four headers that every answer, error or not, must carry.
void ExpectCommonHeaders(const CAnswer& answer, const std::string& what) {
  EXPECT_EQ(answer.Header("content-security-policy"), kCsp) << what;
  EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(answer.Header("referrer-policy"), "no-referrer") << what;
  EXPECT_EQ(answer.Header("cache-control"), "no-store") << what;
}

// Checks the one error shape: a JSON object holding only error, which holds exactly status (equal
// to the HTTP status), code and a non-empty detail. An ASSERT here ends only this helper, not the
// calling test.
void ExpectError(const CAnswer& answer, int status, const std::string& code,
                 const std::string& what) {
  EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
  EXPECT_EQ(answer.Header("content-type"), "application/json") << what;
  const json body = answer.Json();
  ASSERT_TRUE(body.is_object()) << what << ": " << answer.body;
  ASSERT_EQ(body.size(), 1u) << what << ": " << answer.body;
  const json& error = body["error"];
  ASSERT_TRUE(error.is_object()) << what << ": " << answer.body;
  EXPECT_EQ(error.size(), 3u) << what << ": " << answer.body;
  EXPECT_EQ(error["status"], status) << what;
  EXPECT_EQ(error["code"], code) << what;
  ASSERT_TRUE(error["detail"].is_string()) << what;
  EXPECT_FALSE(error["detail"].get<std::string>().empty()) << what;
  ExpectCommonHeaders(answer, what);
}

class StationServerTest : public ::testing::Test {
 protected:
  // Port 0 lets each test take a free port, and both tokens are accepted.
  static CWebSettings Settings() {
    CWebSettings settings;
    settings.listen = "127.0.0.1:0";
    settings.tokens = {kToken, kOtherToken};
    return settings;
  }

  void StartServer(const CWebSettings& settings = Settings()) {
    m_server = std::make_unique<CStationServer>(m_view, settings);
    std::string why;
    ASSERT_TRUE(m_server->Start(why)) << why;
    const std::string url = m_server->Url();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    m_port = static_cast<unsigned short>(std::stoi(url.substr(17)));
    ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(m_port) + "/");
    ASSERT_NE(m_port, 0);
  }

  // Stop runs before the check, and no test may leave a subscription behind, so Stop must
  // unsubscribe any event stream a test left open.
  void TearDown() override {
    if (m_server) m_server->Stop();
    EXPECT_EQ(m_view.Subscribers(), 0u) << "every event stream unsubscribed";
  }

  // One request on its own connection.
  CAnswer Exchange(const std::string& raw, bool toHead = false) {
    CConn conn(m_port);
    CAnswer answer;
    EXPECT_TRUE(conn.Connected());
    EXPECT_TRUE(conn.Send(raw));
    EXPECT_TRUE(conn.ReadResponse(answer, toHead)) << raw.substr(0, 200);
    return answer;
  }

  // Sends Connection: close so the server closes after its answer and ReadResponse never waits on
  // a kept connection.
  CAnswer Get(const std::string& target) {
    return Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  // Always sends Content-Length, 0 for no body. headers must end in CRLF.
  CAnswer Post(const std::string& target, const std::string& headers,
               const std::string& body = std::string()) {
    return Exchange("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // The page still answers.
  void ExpectServing(const std::string& after) {
    const CAnswer answer = Get("/api/heads");
    EXPECT_EQ(answer.status, 200) << "after " << after;
    EXPECT_EQ(answer.Json().size(), 2u) << "after " << after;
  }

  CFakeStationView m_view;
  std::unique_ptr<CStationServer> m_server;
  unsigned short m_port = 0;
};

TEST_F(StationServerTest, HeadsKitStatsAndHealthHaveTheirShapes) {
  StartServer();
  const CAnswer heads = Get("/api/heads");
  ASSERT_EQ(heads.status, 200);
  EXPECT_EQ(heads.Header("content-type"), "application/json");
  ExpectCommonHeaders(heads, "/api/heads");
  const json list = heads.Json();
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  const json& one = list[0];
  EXPECT_EQ(one["head"], 1);
  EXPECT_EQ(one["port"], "/dev/ttyUSB0");
  EXPECT_EQ(one["state"], "flashing");
  EXPECT_EQ(one["file"], "Main.hex");
  EXPECT_EQ(one["percent"], 37);
  EXPECT_DOUBLE_EQ(one["rate"].get<double>(), 11520.5);
  EXPECT_DOUBLE_EQ(one["seconds_left"].get<double>(), 12.25);
  EXPECT_EQ(one["units"], 3);
  EXPECT_EQ(one["passed"], 2);
  EXPECT_EQ(one["failed"], 1);
  EXPECT_EQ(one["last_result"], "failed");
  EXPECT_EQ(one["last_message"], "Error: <img src=x onerror=alert(1)>");
  EXPECT_EQ(one["next_serial"], "SN-0042");
  EXPECT_EQ(one["pause_requested"], false);
  EXPECT_EQ(one["reason"], "") << "a head the station does not hold has no reason";
  const json& two = list[1];
  EXPECT_EQ(two["state"], "waiting");
  // Head 2 sets none of these optional fields, so each comes out as null while its key is still
  // present. The size check confirms that both heads carry the same keys.
  for (const char* field : {"file", "seconds_left", "last_result", "next_serial"}) {
    EXPECT_TRUE(two[field].is_null()) << field;
  }
  EXPECT_EQ(two.size(), one.size());

  const json kit = Get("/api/kit").Json();
  EXPECT_EQ(kit["path"], "/srv/kits/KVT.inf");
  EXPECT_EQ(kit["sha256"], std::string(64, 'c'));
  EXPECT_EQ(kit["mode"], "Flash");
  EXPECT_EQ(kit["plan"], json({"1. Boot.hex (277 bytes)", "2. Main.hex (1045 bytes) <b>bold</b>"}));

  const json stats = Get("/api/stats").Json();
  // Without an hours parameter the server asks the view for 12.
  EXPECT_EQ(m_view.LastHours(), 12);
  EXPECT_EQ(stats["station"], "line-3 <b>");
  EXPECT_EQ(stats["units"], 5);
  EXPECT_EQ(stats["passed"], 2);
  EXPECT_EQ(stats["failed"], 1);
  EXPECT_EQ(stats["cancelled"], 1);
  EXPECT_EQ(stats["interrupted"], 1);
  // yield = passed / finished units = 2 / 5 = 0.4. The open unit is not counted.
  EXPECT_DOUBLE_EQ(stats["yield"].get<double>(), 0.4);
  ASSERT_EQ(stats["hours"].size(), 12u);
  // The fake puts every total into the last bucket, hour 11.
  EXPECT_EQ(stats["hours"][11], json({{"hour", "2026-12-17T11"}, {"units", 5}, {"passed", 2}}));
  EXPECT_EQ(Get("/api/stats?hours=3").Json()["hours"].size(), 3u);
  EXPECT_EQ(m_view.LastHours(), 3);
  // 168 is the highest hours value accepted; 169 is refused in the bad-query test.
  EXPECT_EQ(Get("/api/stats?hours=168").status, 200);

  CAnswer health = Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.Json(), json({{"ok", true}}));
  // An unhealthy station makes /healthz answer 503 with ok false.
  m_view.SetHealthy(false);
  health = Get("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.Json(), json({{"ok", false}}));
}

TEST_F(StationServerTest, UnitsComeNewestFirstWithHostileTextAsData) {
  StartServer();
  const CAnswer answer = Get("/api/units");
  ASSERT_EQ(answer.status, 200);
  ExpectCommonHeaders(answer, "/api/units");
  const json units = answer.Json();
  ASSERT_TRUE(units.is_array()) << answer.body;
  const std::vector<CUnitRecord> all = m_view.AllUnits();
  ASSERT_EQ(units.size(), all.size());
  // The server keeps the view's order, newest first, with each id at the same position.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(units[i]["id"], all[i].id);

  const json& open = units[0];
  // Unit 6 is still open: its optional fields are null and its item list is empty, not null.
  for (const char* field : {"result", "ended", "exit_code", "serial"}) {
    EXPECT_TRUE(open[field].is_null()) << field;
  }
  EXPECT_EQ(open["items"], json::array());

  const json& hostile = units[1];
  EXPECT_EQ(hostile["station"], "line-3");
  EXPECT_EQ(hostile["head"], 1);
  EXPECT_EQ(hostile["port"], "/dev/ttyUSB0");
  EXPECT_EQ(hostile["kit"], "C:\\kits\\KVT, \"line 3\".inf");
  EXPECT_EQ(hostile["kit_sha256"], std::string(64, 'c'));
  EXPECT_EQ(hostile["mode"], "Flash");
  EXPECT_EQ(hostile["serial"], "=1+1");
  EXPECT_EQ(hostile["started"], "2026-12-17T11:00:00.000Z");
  EXPECT_EQ(hostile["ended"], "2026-12-17T11:00:42.500Z");
  EXPECT_DOUBLE_EQ(hostile["seconds"].get<double>(), 42.5);
  EXPECT_EQ(hostile["bytes"], 1024);
  EXPECT_EQ(hostile["exit_code"], -1);
  EXPECT_EQ(hostile["result"], "failed");
  // ValidUtf8 replaces the invalid bytes. The markup and the line break pass through as text.
  EXPECT_EQ(hostile["message"], ValidUtf8(all[1].message));
  EXPECT_NE(hostile["message"].get<std::string>().find("<img src=x onerror=alert(1)>\nsecond"),
            std::string::npos);
  ASSERT_EQ(hostile["items"].size(), 1u);
  // Each of the two invalid bytes in the target line becomes its own replacement character (EF BF
  // BD in UTF-8).
  EXPECT_EQ(hostile["items"][0],
            json({{"file", "=cmd|' /C calc'!A0"},
                  {"bytes", 1024},
                  {"retries", 2},
                  {"exit_code", -1},
                  {"target_line", "target said \xEF\xBF\xBD\xEF\xBF\xBD <script>"}}));

  // Paging, the filter, and the parameters' limits.
  const json two = Get("/api/units?limit=2&before=" + all[1].id).Json();
  // before leaves out all[1] itself, and limit 2 takes the next two: all[2] and all[3].
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["id"], all[2].id);
  EXPECT_EQ(two[1]["id"], all[3].id);
  // Only unit 5 failed.
  const json failed = Get("/api/units?result=failed").Json();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["id"], all[1].id);
  // 1000 is the highest limit allowed, and a parameter the API does not know (kiosk) is ignored.
  EXPECT_EQ(Get("/api/units?limit=1000&kiosk=1").Json().size(), all.size());
  EXPECT_EQ(Get("/api/units?result=interrupted&limit=1").Json()[0]["result"], "interrupted");
}

TEST_F(StationServerTest, BadQueriesAreRefusedWithTheOneErrorShape) {
  StartServer();
  const char* const targets[] = {
      "/api/units?limit=0",
      "/api/units?limit=1001",
      "/api/units?limit=ten",
      "/api/units?limit=-5",
      "/api/units?limit=",
      "/api/units?before=00000000-0000-4000-8000-999999999999",
      "/api/units?result=broken",
      "/api/units?limit=%zz",
      "/api/units.csv?limit=0",
      "/api/units.csv?before=nobody",
      "/api/units.csv?result=PASSED",
      "/api/stats?hours=0",
      "/api/stats?hours=169",
      "/api/stats?hours=1.5",
  };
  // Each target is refused with 400. limit must be a whole number from 1 to 1000 and before must
  // name a unit. result must be a known value, and case matters, so PASSED is refused. hours must
  // be 1 to 168, and the query must be valid percent-encoding. The CSV takes the same parameters.
  for (const char* target : targets) ExpectError(Get(target), 400, "bad_request", target);
}

TEST_F(StationServerTest, PathsAndMethods) {
  StartServer();
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/nothing", 404, ""},
      {"GET", "/api/heads/", 404, ""},
      {"GET", "/api/heads/1", 404, ""},
      {"GET", "/api/heads/1/reboot", 404, ""},
      {"GET", "/../etc/passwd", 404, ""},
      {"GET", "/page/index.html", 404, ""},
      {"GET", "/station_server.cpp", 404, ""},
      {"POST", "/api/heads", 405, "GET"},
      {"DELETE", "/", 405, "GET"},
      {"PUT", "/api/units.csv", 405, "GET"},
      {"POST", "/api/events", 405, "GET"},
      {"GET", "/api/heads/1/pause", 405, "POST"},
      {"PUT", "/api/heads/1/serial", 405, "POST"},
      {"HEAD", "/api/heads", 405, "GET"},
  };
  // Every case sends Content-Length: 0 and Connection: close, so the server owes exactly one
  // answer and EndsHere can check that nothing follows it.
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target;
    const bool head = std::string(c.method) == "HEAD";
    CConn conn(m_port);
    ASSERT_TRUE(conn.Send(what + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Content-Length: 0\r\n\r\n"));
    CAnswer answer;
    ASSERT_TRUE(conn.ReadResponse(answer, head)) << what;
    EXPECT_TRUE(conn.EndsHere()) << what << ": nothing follows the answer";
    EXPECT_EQ(answer.Header("allow"), c.allow) << what;
    // HEAD is refused like any method a route lacks, but its answer has no body. Its
    // Content-Length is the error body's length, not 0, and it still carries the common headers.
    if (head) {
      EXPECT_EQ(answer.status, c.status) << what;
      EXPECT_NE(answer.Header("content-length"), "0") << what << ": the length a GET would have";
      ExpectCommonHeaders(answer, what);
      continue;
    }
    // Routes match the whole path, so a trailing slash, an extra segment or a path outside the
    // built-in files is 404. A known path with another method is 405, with Allow naming the one
    // method.
    ExpectError(answer, c.status, c.status == 404 ? "not_found" : "method_not_allowed", what);
  }
  // A GET on a command path and the other refused requests never reached the station.
  EXPECT_TRUE(m_view.Commands().empty());
}

TEST_F(StationServerTest, ThePageComesFromTheProgramNotFromDisk) {
  StartServer();
  const CPageFile* index = FindPageFile("/");
  ASSERT_NE(index, nullptr) << "index.html is built in";
  EXPECT_STREQ(index->path, "/index.html");
  for (const char* target : {"/", "/?kiosk=1", "/index.html", "/app.js", "/app.css?v=2"}) {
    // The query is dropped before the lookup, so /?kiosk=1 and /app.css?v=2 are served as / and
    // /app.css. A target whose file is not built in must be 404.
    const std::string path = std::string(target).substr(0, std::string(target).find('?'));
    const CPageFile* file = FindPageFile(path);
    const CAnswer answer = Get(target);
    if (file == nullptr) {
      EXPECT_EQ(answer.status, 404) << target;
      continue;
    }
    EXPECT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.Header("content-type"), file->contentType) << target;
    // The body equals the bytes compiled into the program, byte for byte.
    EXPECT_EQ(answer.body, std::string(reinterpret_cast<const char*>(file->data), file->size))
        << target;
    ExpectCommonHeaders(answer, target);
  }
  EXPECT_EQ(FindPageFile("/")->contentType, std::string("text/html; charset=utf-8"));
}

TEST_F(StationServerTest, OnlyABearerOfAStationTokenChangesTheStation) {
  StartServer();
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  const std::string jsonType = "Content-Type: application/json\r\n";
  const struct {
    const char* name;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    const char* code;
  } refused[] = {
      {"no header", "/api/heads/1/pause", "", "", 401, "unauthorized"},
      {"another scheme", "/api/heads/1/pause", "Authorization: Basic dXNlcjpwYXNz\r\n", "", 401,
       "unauthorized"},
      {"no token", "/api/heads/1/resume", "Authorization: Bearer\r\n", "", 401, "unauthorized"},
      {"wrong token", "/api/heads/1/pause", "Authorization: Bearer wrong-token\r\n", "", 403,
       "forbidden"},
      {"token cut short", "/api/heads/1/pause",
       "Authorization: Bearer " + kToken.substr(0, kToken.size() - 1) + "\r\n", "", 403,
       "forbidden"},
      {"token too long", "/api/heads/1/pause", "Authorization: Bearer " + kToken + "0\r\n", "", 403,
       "forbidden"},
      {"wrong token, unknown head", "/api/heads/9/pause", "Authorization: Bearer x\r\n", "", 403,
       "forbidden"},
      {"unknown head", "/api/heads/9/pause", bearer, "", 404, "not_found"},
      {"head zero", "/api/heads/0/resume", bearer, "", 404, "not_found"},
      {"head not a number", "/api/heads/one/pause", bearer, "", 404, "not_found"},
      {"unknown head with a bad body", "/api/heads/7/serial", bearer + jsonType, "garbage", 404,
       "not_found"},
      {"serial not JSON", "/api/heads/1/serial", bearer + jsonType, "serial=SN-1", 400,
       "bad_request"},
      {"serial missing", "/api/heads/1/serial", bearer + jsonType, "{\"number\":\"SN-1\"}", 400,
       "bad_request"},
      {"serial not a string", "/api/heads/1/serial", bearer + jsonType, "{\"serial\":5}", 400,
       "bad_request"},
      {"serial a list", "/api/heads/1/serial", bearer + jsonType, "[\"SN-1\"]", 400, "bad_request"},
      {"serial with a control character", "/api/heads/1/serial", bearer + jsonType,
       "{\"serial\":\"SN\\u0007\"}", 400, "bad_request"},
      {"serial too long", "/api/heads/1/serial", bearer + jsonType,
       "{\"serial\":\"" + std::string(65, 'S') + "\"}", 400, "bad_request"},
      {"serial as a form", "/api/heads/1/serial",
       bearer + "Content-Type: application/x-www-form-urlencoded\r\n", "{\"serial\":\"SN-1\"}", 415,
       "unsupported_media_type"},
  };
  // Authorization is checked first, so a wrong token with an unknown head is 403, not 404. The
  // head comes next, so an unknown head with a garbage body is 404, and the media type and body
  // come last. A missing header, another scheme or an empty token is 401 with WWW-Authenticate:
  // Bearer. A token that is not exactly one of the station's, including a prefix or a longer
  // string, is 403.
  for (const auto& c : refused) {
    const CAnswer answer = Post(c.target, c.headers, c.body);
    ExpectError(answer, c.status, c.code, c.name);
    if (c.status == 401) {
      EXPECT_EQ(answer.Header("www-authenticate"), "Bearer") << c.name;
    }
  }
  EXPECT_TRUE(m_view.Commands().empty()) << "a refused command reached the station";

  // Head 2 was waiting, so the fake moves it to paused, and the answer carries the head's new
  // view.
  CAnswer answer = Post("/api/heads/2/pause", bearer);
  ASSERT_EQ(answer.status, 200) << answer.body;
  ExpectCommonHeaders(answer, "pause");
  EXPECT_EQ(answer.Json()["head"], 2);
  EXPECT_EQ(answer.Json()["state"], "paused");
  EXPECT_EQ(answer.Json()["pause_requested"], true);
  // The scheme matches in any case, several spaces may come before the token, and the second token
  // works as well as the first.
  answer = Post("/api/heads/2/resume", "Authorization: bearer   " + kOtherToken + "\r\n");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Json()["pause_requested"], false);
  // The media type matches in any case and may carry parameters.
  answer = Post("/api/heads/1/serial", bearer + "Content-Type: Application/JSON; charset=utf-8\r\n",
                "{\"serial\":\"SN-0100\"}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Json()["head"], 1);
  EXPECT_EQ(answer.Json()["next_serial"], "SN-0100");
  // An empty serial clears the next serial, which the answer shows as null.
  answer = Post("/api/heads/1/serial", bearer + jsonType, "{\"serial\":\"\"}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(answer.Json()["next_serial"].is_null());
  // Only the four accepted commands reached the station, in order. The cleared serial is recorded
  // with a trailing space.
  EXPECT_EQ(m_view.Commands(),
            (std::vector<std::string>{"pause 2", "resume 2", "serial 1 SN-0100", "serial 1 "}));
}

TEST_F(StationServerTest, WithoutTokensNothingCanBeChanged) {
  CWebSettings settings = Settings();
  settings.tokens.clear();
  StartServer(settings);
  // Whether the header is missing, carries a valid token or carries an empty one, every command is
  // 403, and the detail names --token-file.
  for (const std::string& headers : {std::string(), "Authorization: Bearer " + kToken + "\r\n",
                                     std::string("Authorization: Bearer \r\n")}) {
    const CAnswer answer = Post("/api/heads/1/pause", headers);
    ExpectError(answer, 403, "forbidden", headers);
    EXPECT_NE(answer.Json()["error"]["detail"].get<std::string>().find("--token-file"),
              std::string::npos);
  }
  EXPECT_TRUE(m_view.Commands().empty());
}

TEST_F(StationServerTest, CsvHoldsEveryUnitQuotedAndNeutralised) {
  // With the six built-in units the station holds 2506, and the answer must hold every one.
  m_view.AddOldUnits(2500);  // more than two of the server's pages
  StartServer();
  const CAnswer answer = Get("/api/units.csv");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(answer.Header("content-disposition"), "attachment; filename=\"units.csv\"");
  ExpectCommonHeaders(answer, "csv");
  // Invalid bytes in stored text must be replaced in the file as well.
  EXPECT_EQ(ValidUtf8(answer.body), answer.body) << "the file is valid UTF-8";

  const std::vector<std::vector<std::string>> rows = ReadCsv(answer.body);
  const std::vector<CUnitRecord> all = m_view.AllUnits();
  // One header row plus one row per unit, in the view's order.
  ASSERT_EQ(rows.size(), all.size() + 1);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"id", "station", "head", "port", "kit", "kit_sha256", "mode",
                                      "serial", "started", "ended", "seconds", "bytes", "exit_code",
                                      "result", "message", "items", "data", "values"}));
  for (size_t i = 0; i < all.size(); ++i) {
    // Every row has 18 cells, the header's count.
    ASSERT_EQ(rows[i + 1].size(), 18u) << "row " << i + 1;
    EXPECT_EQ(rows[i + 1][0], all[i].id) << "row " << i + 1;
  }
  // Row 1 is the open unit 6, so its ended, exit_code and result cells are empty.
  const std::vector<std::string>& open = rows[1];
  EXPECT_EQ(open[9], "");   // ended
  EXPECT_EQ(open[12], "");  // exit_code
  EXPECT_EQ(open[13], "");  // result
  const std::vector<std::string>& hostile = rows[2];
  EXPECT_EQ(hostile[4], "C:\\kits\\KVT, \"line 3\".inf");
  // A cell starting with =, @, - or a tab gets a leading apostrophe. The kit path only needs
  // quoting for its comma and quotes.
  EXPECT_EQ(hostile[7], "'=1+1");
  // seconds has three decimals: 42.5 becomes 42.500.
  EXPECT_EQ(hostile[10], "42.500");
  EXPECT_EQ(hostile[12], "-1") << "a number the station wrote is not guarded";
  EXPECT_EQ(hostile[13], "failed");
  EXPECT_EQ(hostile[14], ValidUtf8(all[1].message))
      << "the line end and markup stay inside the cell";
  // Items become file:bytes:retries:exit_code, joined with "; " as row 6 (unit 1) shows, and the
  // guard applies to the whole cell.
  EXPECT_EQ(hostile[15], "'=cmd|' /C calc'!A0:1024:2:-1");
  const std::vector<std::string>& cancelled = rows[4];
  EXPECT_EQ(cancelled[1], "'@line-3");
  EXPECT_EQ(cancelled[14], "'-2+3");
  EXPECT_EQ(rows[5][14], "'\tThe station stopped before this unit ended");
  EXPECT_EQ(rows[6][15], "Boot.hex:277:0:0; Main.hex:1045:1:0");

  // The query narrows it as on /api/units; HTTP/1.0 gets the same rows without chunks.
  const std::vector<std::vector<std::string>> passed =
      ReadCsv(Get("/api/units.csv?result=passed&limit=1200").body);
  // 2502 units passed, so limit 1200 is filled: 1200 rows plus the header.
  ASSERT_EQ(passed.size(), 1201u);
  for (size_t i = 1; i < passed.size(); ++i) EXPECT_EQ(passed[i][13], "passed") << i;
  // HTTP/1.0 without Host: the answer must not be chunked, so the close marks its end. before
  // all[3] starts the rows at all[4], and limit 1500 ends them at all[1503].
  const CAnswer old =
      Exchange("GET /api/units.csv?limit=1500&before=" + all[3].id + " HTTP/1.0\r\n\r\n");
  ASSERT_EQ(old.status, 200);
  EXPECT_EQ(old.Header("transfer-encoding"), "");
  const std::vector<std::vector<std::string>> older = ReadCsv(old.body);
  ASSERT_EQ(older.size(), 1501u);
  EXPECT_EQ(older[1][0], all[4].id);
  EXPECT_EQ(older[1500][0], all[1503].id);
}

TEST_F(StationServerTest, AnEventStreamStartsWithASnapshotThenCarriesEvents) {
  CWebSettings settings = Settings();
  // One second between keep-alive comments, so the loop below sees one soon.
  settings.keepAliveSeconds = 1;
  StartServer(settings);
  // Cleared so the log holds only the stream's own calls.
  m_view.ClearCallLog();
  CConn stream(m_port);
  ASSERT_TRUE(stream.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  CAnswer header;
  ASSERT_TRUE(stream.ReadStreamHeader(header));
  EXPECT_EQ(header.status, 200);
  EXPECT_EQ(header.Header("content-type"), "text/event-stream");
  ExpectCommonHeaders(header, "/api/events");

  std::string block;
  ASSERT_TRUE(stream.ReadBlock(block));
  CEvent event = ParseBlock(block);
  ASSERT_EQ(event.name, "snapshot") << block;
  const json snapshot = json::parse(event.data, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << event.data;
  EXPECT_EQ(snapshot["heads"].size(), 2u);
  EXPECT_EQ(snapshot["heads"][0]["last_message"], "Error: <img src=x onerror=alert(1)>");
  EXPECT_EQ(snapshot["stats"]["units"], 5);
  EXPECT_EQ(snapshot["stats"]["hours"].size(), 12u);
  EXPECT_EQ(snapshot["kit"]["mode"], "Flash");
  // The stream must subscribe before it reads the heads for the snapshot, so an event published in
  // between reaches it instead of being lost.
  const std::vector<std::string> calls = m_view.CallLog();
  const auto subscribed = std::find(calls.begin(), calls.end(), "subscribe");
  const auto heads = std::find(calls.begin(), calls.end(), "heads");
  ASSERT_NE(subscribed, calls.end());
  EXPECT_LT(subscribed - calls.begin(), heads - calls.begin()) << "subscribed before the snapshot";

  // Emitted from the test's thread, as a head's thread would emit them. They must arrive in this
  // order.
  CStationEvent headEvent;
  headEvent.kind = CStationEvent::Kind::Head;
  headEvent.head = m_view.Heads()[1];
  headEvent.head.state = "paused";
  headEvent.head.lastMessage = "bad \xFF byte";
  m_view.Emit(headEvent);
  CStationEvent unitEvent;
  unitEvent.kind = CStationEvent::Kind::Unit;
  unitEvent.unit = m_view.AllUnits()[1];
  m_view.Emit(unitEvent);

  std::vector<CEvent> events;
  bool keptAlive = false;
  // A keep-alive comment may arrive before, between or after the events, so blocks are read until
  // both events and at least one comment have been seen.
  while (events.size() < 2 || !keptAlive) {
    ASSERT_TRUE(stream.ReadBlock(block)) << "the stream ended or stalled";
    event = ParseBlock(block);
    if (event.name.empty()) {
      EXPECT_EQ(event.data, " keep-alive");
      keptAlive = true;
    } else {
      events.push_back(event);
    }
  }
  ASSERT_EQ(events[0].name, "head");
  const json head = json::parse(events[0].data, nullptr, false);
  EXPECT_EQ(head["head"], 2);
  EXPECT_EQ(head["state"], "paused");
  // The invalid byte in the head's message arrives as the replacement character.
  EXPECT_EQ(head["last_message"], "bad \xEF\xBF\xBD byte");
  ASSERT_EQ(events[1].name, "unit");
  const json unit = json::parse(events[1].data, nullptr, false);
  EXPECT_EQ(unit["id"], unitEvent.unit.id);
  EXPECT_EQ(unit["serial"], "=1+1");
  EXPECT_EQ(unit["items"].size(), 1u);

  // The page goes: its subscription ends.
  EXPECT_EQ(m_view.Subscribers(), 1u);
  ::shutdown(stream.Fd(), SHUT_RDWR);
  // Shutting the socket both ways lets the server see the close. It unsubscribes on its own
  // thread, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return m_view.Subscribers() == 0; }));
}

TEST_F(StationServerTest, AClientThatDoesNotReadIsDroppedWithoutHoldingTheHeads) {
  CWebSettings settings = Settings();
  settings.writeTimeoutSeconds = 600;  // the queue's bound, not the write deadline, drops it
  StartServer(settings);
  // A 4096-byte receive buffer that the test never reads, so the server's writes soon stall.
  CConn lazy(m_port, 4096);
  ASSERT_TRUE(lazy.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Events sent before the subscription would not reach this stream, so the test waits for it.
  ASSERT_TRUE(WaitFor([&] { return m_view.Subscribers() == 1; }));

  CStationEvent event;
  event.kind = CStationEvent::Kind::Unit;
  event.unit = m_view.AllUnits()[1];
  // A 4000-byte message makes each event large. Once the socket buffers are full, the default 1
  // MiB queue bound is reached after roughly 1 MiB / 4000 ≈ 262 waiting events.
  event.unit.message = std::string(4000, 'm');
  // The head's thread: it emits until the server lets go of the client. Every call must return
  // although nobody reads; a call that blocked would leave the future unready.
  // It yields between events as a head does between blocks, so the fake's lock is not held
  // against the server's unsubscribing for ever.
  std::future<bool> emitter = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_view.Subscribers() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      m_view.Emit(event);
      std::this_thread::yield();
    }
    return true;
  });
  // 60 s covers the emitter's own 30 s deadline. A future that is not ready means an Emit call
  // blocked.
  ASSERT_EQ(emitter.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "emitting blocked on a client that does not read";
  EXPECT_TRUE(emitter.get()) << "the client was never dropped";
  EXPECT_EQ(m_view.Subscribers(), 0u);
  // The lazy client reads what was sent and then finds the connection closed.
  EXPECT_TRUE(lazy.ReadsToTheEnd()) << "the server closed the lagging connection";

  // Others are served on, event streams included.
  ExpectServing("a dropped stream");
  // A new stream still gets its snapshot and then the next event.
  CConn stream(m_port);
  ASSERT_TRUE(stream.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  CAnswer header;
  std::string block;
  ASSERT_TRUE(stream.ReadStreamHeader(header));
  ASSERT_TRUE(stream.ReadBlock(block));
  EXPECT_EQ(ParseBlock(block).name, "snapshot");
  m_view.Emit(event);
  ASSERT_TRUE(stream.ReadBlock(block));
  EXPECT_EQ(ParseBlock(block).name, "unit");
}

TEST_F(StationServerTest, MalformedAndOversizedRequestsAreRefusedAndTheServerGoesOn) {
  CWebSettings settings = Settings();
  // Two seconds to send a whole request, so a case where the server waits for more bytes ends
  // quickly.
  settings.readTimeoutSeconds = 2;
  StartServer(settings);
  // 20000 bytes, beyond the 8192 allowed for the request line and header fields together.
  const std::string bigHeader = std::string(20000, 'a');
  // Each raw request gets its error, Connection: close and a closed connection. Strings holding
  // bytes around a NUL are built with an explicit length so no byte is cut. The body limit is 4096
  // bytes, so 100000 bytes or one chunk of 0x2000 = 8192 bytes is 413. BREW is a well-formed
  // request line with a method the server does not route, hence 405 rather than 400.
  const struct {
    const char* name;
    std::string raw;
    int status;
    const char* code;
  } cases[] = {
      {"garbage line", "HELLO\r\n\r\n", 400, "bad_request"},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400,
       "bad_request"},
      {"bad method", "G@T /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "bad_request"},
      {"unknown method", "BREW /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       405, "method_not_allowed"},
      {"bad version", "GET /api/heads HTTP/x.y\r\nHost: 127.0.0.1\r\n\r\n", 400, "bad_request"},
      {"target not a path",
       "GET api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 400,
       "bad_request"},
      {"NUL in a header", std::string("GET /api/heads HTTP/1.1\r\nHost: a\0b\r\n\r\n", 38), 400,
       "bad_request"},
      {"huge header",
       "GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + bigHeader + "\r\n\r\n", 431,
       "header_too_large"},
      {"huge request line", "GET /" + bigHeader + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 431,
       "header_too_large"},
      {"huge body",
       "POST /api/heads/1/serial HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100000, 'x'),
       413, "payload_too_large"},
      {"huge chunked body",
       "POST /api/heads/1/serial HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2000\r\n" +
           std::string(0x2000, 'x') + "\r\n0\r\n\r\n",
       413, "payload_too_large"},
      {"bad content length",
       "POST /api/heads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n", 400,
       "bad_request"},
      {"negative content length",
       "POST /api/heads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", 400,
       "bad_request"},
      {"two content lengths",
       "POST /api/heads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
       "1\r\nContent-Length: "
       "2\r\n\r\nab",
       400, "bad_request"},
      {"broken chunk size",
       "POST /api/heads/1/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\n\r\n",
       400, "bad_request"},
  };
  for (const auto& c : cases) {
    CConn conn(m_port);
    ASSERT_TRUE(conn.Connected());
    EXPECT_TRUE(conn.Send(c.raw)) << c.name;
    CAnswer answer;
    ASSERT_TRUE(conn.ReadResponse(answer)) << c.name;
    ExpectError(answer, c.status, c.code, c.name);
    EXPECT_EQ(answer.Header("connection"), "close") << c.name;
    // After each refusal the server must close the connection, and a new connection must still be
    // served.
    EXPECT_TRUE(conn.ReadsToTheEnd()) << c.name << ": the connection is closed after it";
    ExpectServing(c.name);
  }
  EXPECT_TRUE(m_view.Commands().empty());
}

TEST_F(StationServerTest, ASlowClientIsCutOffWhileOthersAreServed) {
  CWebSettings settings = Settings();
  // One second for a whole request, counted from its first byte, not per read.
  settings.readTimeoutSeconds = 1;
  StartServer(settings);

  CConn idle(m_port);  // connects and says nothing
  CConn slow(m_port);
  // Starts a header field and never ends it.
  ASSERT_TRUE(slow.Send("GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  std::atomic<bool> cutOff{false};
  std::atomic<bool> stop{false};
  // A byte every tenth of a second: each read finds something, the request never ends.
  std::thread trickle([&] {
    for (int i = 0; i < 600 && !stop; ++i) {
      char c;
      // A peek returning 0 means the server closed, and a failed send means it closed or reset.
      // 600 rounds of 100 ms bound the trickle at 60 s.
      if (recv(slow.Fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ||
          send(slow.Fd(), "a", 1, MSG_NOSIGNAL) != 1) {
        cutOff = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Other clients are served while the slow one trickles.
  for (int i = 0; i < 5; ++i) ExpectServing("a slow client");
  EXPECT_TRUE(WaitFor([&] { return cutOff.load(); }))
      << "the slow client still holds its connection";
  stop = true;
  trickle.join();
  // The client that never sent a byte is closed too.
  EXPECT_TRUE(idle.ReadsToTheEnd()) << "a silent client is closed too";
  ExpectServing("the slow clients were cut off");
}

TEST_F(StationServerTest, ConnectionsBeyondTheLimitAreRefusedUntilOneCloses) {
  CWebSettings settings = Settings();
  settings.maxConnections = 4;
  StartServer(settings);
  // No Connection: close, so each connection stays open after its answer and keeps its slot.
  const std::string keep = "GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<CConn>> held;
  for (size_t i = 0; i < settings.maxConnections; ++i) {
    held.push_back(std::make_unique<CConn>(m_port));
    ASSERT_TRUE(held.back()->Send(keep));
    CAnswer answer;
    ASSERT_TRUE(held.back()->ReadResponse(answer));
    ASSERT_EQ(answer.status, 200);
  }
  for (int i = 0; i < 3; ++i) {
    CConn extra(m_port);
    extra.Send("GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    CAnswer answer;
    // A refused connection may be answered 503 unavailable or simply closed, and both are
    // accepted.
    if (extra.ReadResponse(answer)) {
      ExpectError(answer, 503, "unavailable", "a connection beyond the limit");
    } else {
      EXPECT_TRUE(extra.ReadsToTheEnd()) << "refused by closing";
    }
  }
  // The connections held are served on.
  for (auto& conn : held) {
    ASSERT_TRUE(conn->Send(keep));
    CAnswer answer;
    ASSERT_TRUE(conn->ReadResponse(answer));
    EXPECT_EQ(answer.status, 200);
  }
  // Destroying the last CConn closes its socket. The server frees the slot asynchronously, so a
  // new connection is retried until it is served.
  held.pop_back();
  EXPECT_TRUE(WaitFor([&] {
    CConn conn(m_port);
    CAnswer answer;
    return conn.Send("GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
           conn.ReadResponse(answer) && answer.status == 200;
  })) << "a freed slot is taken again";
}

// DNS rebinding: a page of another site whose name now points at the station sends its own name
// as Host. Only the listening address, localhost and the names given with --allow-host are
// answered; the rest get 421 before any route, an event stream included.
TEST_F(StationServerTest, OnlyTheStationsOwnNamesAreAnswered) {
  CWebSettings settings = Settings();
  // Names match in any case and may end with a dot. IPv6 literals are compared as addresses, so
  // [2001:0db8:0::7] matches [2001:db8::7].
  settings.allowedHosts = {"Station-3.Line.Example", "192.0.2.7", "[2001:db8::7]"};
  StartServer(settings);
  const std::string port = std::to_string(m_port);
  const struct {
    std::string host;  // the Host line; empty: none
    int status;
  } cases[] = {
      {"Host: 127.0.0.1", 200},
      {"Host: 127.0.0.1:" + port, 200},
      {"Host: localhost", 200},
      {"Host: LocalHost:" + port, 200},
      {"Host: localhost.", 200},
      {"Host: station-3.line.example", 200},
      {"Host: STATION-3.line.example.:" + port, 200},
      {"Host: 192.0.2.7:" + port, 200},
      {"Host: [2001:db8::7]:" + port, 200},
      {"Host: [2001:0db8:0::7]", 200},
      {"Host: evil.example", 421},
      {"Host: evil.example:" + port, 421},
      {"Host: 127.0.0.1.evil.example", 421},
      {"Host: localhost.evil.example:" + port, 421},
      {"Host: station-3.line.example.evil.example", 421},
      {"Host: line.example", 421},
      {"Host: 127.0.0.2:" + port, 421},
      {"Host: [::1]:" + port, 421},
      {"Host: ::1", 421},
      {"Host: [station-3.line.example]", 421},
      {"Host: 127.0.0.1:http", 421},
      {"Host: 127.0.0.1@evil.example", 421},
      {"Host: ", 421},
      {"", 400},
      {"Host: 127.0.0.1\r\nHost: evil.example", 400},
  };
  // The listening address, localhost and the allowed names pass in any case, with a trailing dot
  // or a numeric port. These get 421: a name that only starts or ends like an allowed one, another
  // loopback address, an IPv6 literal without brackets, a bracketed name, a non-numeric port,
  // userinfo, or an empty value. A missing Host on HTTP/1.1, or two Host lines, gets 400.
  for (const auto& c : cases) {
    const std::string headers = c.host.empty() ? std::string() : c.host + "\r\n";
    const CAnswer answer =
        Exchange("GET /api/heads HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    if (c.status == 200) {
      EXPECT_EQ(answer.status, 200) << c.host << ": " << answer.body;
      EXPECT_EQ(answer.Json().size(), 2u) << c.host;
    } else {
      ExpectError(answer, c.status, c.status == 421 ? "misdirected_request" : "bad_request",
                  c.host);
    }
  }
  // HTTP/1.0 may leave Host out (no browser does).
  EXPECT_EQ(Exchange("GET /api/kit HTTP/1.0\r\n\r\n").status, 200);

  // Nothing is served or changed for a foreign name: not the page, not a command with the
  // right token, not the event stream.
  const std::string foreign = "Host: rebound.evil.example:" + port + "\r\n";
  ExpectError(Exchange("GET / HTTP/1.1\r\n" + foreign + "Connection: close\r\n\r\n"), 421,
              "misdirected_request", "the page");
  // The right token does not let a foreign name through, because the 421 comes before
  // authorization.
  ExpectError(Exchange("POST /api/heads/1/pause HTTP/1.1\r\n" + foreign +
                       "Authorization: Bearer " + kToken +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
              421, "misdirected_request", "a command");
  EXPECT_TRUE(m_view.Commands().empty());
  ExpectError(Exchange("GET /api/events HTTP/1.1\r\n" + foreign + "Connection: close\r\n\r\n"),
              421, "misdirected_request", "the event stream");
  // The refused stream never subscribed.
  EXPECT_EQ(m_view.Subscribers(), 0u);
}

// Listening on every address, a connection's own local address is the station's (the page is
// reached by the machine's address), and IPv6 literals are compared as addresses.
TEST_F(StationServerTest, OnEveryAddressTheAddressAConnectionReachedIsTheStations) {
  CWebSettings settings = Settings();
  // [::] listens on every address. Where IPv6 is not available, Start fails and the test is
  // skipped.
  settings.listen = "[::]:0";
  CStationServer server(m_view, settings);
  std::string why;
  if (!server.Start(why)) GTEST_SKIP() << "no IPv6 here: " << why;
  const std::string url = server.Url();
  // The port follows the last colon in the URL, and stoi stops at the trailing slash.
  const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
  const struct {
    const char* to;
    std::string host;
    int status;
  } cases[] = {
      {"::1", "[::1]", 200},
      {"::1", "[0:0::1]:" + std::to_string(port), 200},
      {"::1", "localhost", 200},
      {"::1", "127.0.0.1", 421},
      {"::1", "evil.example", 421},
      {"127.0.0.1", "127.0.0.1:" + std::to_string(port), 200},
      {"127.0.0.1", "[::ffff:127.0.0.1]", 200},
      {"127.0.0.1", "[::1]", 421},
  };
  for (const auto& c : cases) {
    CConn conn(port, c.to, "");
    if (!conn.Connected()) GTEST_SKIP() << "cannot reach " << c.to << " on [::]";
    ASSERT_TRUE(conn.Send("GET /api/kit HTTP/1.1\r\nHost: " + c.host +
                          "\r\nConnection: close\r\n\r\n"));
    CAnswer answer;
    ASSERT_TRUE(conn.ReadResponse(answer)) << c.to << " " << c.host;
    EXPECT_EQ(answer.status, c.status) << c.to << " " << c.host << ": " << answer.body;
  }
  // This server belongs to the test alone. m_server was never set, so TearDown has no server to
  // stop.
  server.Stop();
}

// One address holds at most 16 connections, event streams among them; its 17th is refused at
// once while another address is served, and a freed slot is taken again.
TEST_F(StationServerTest, OneAddressCannotHoldEveryConnection) {
  CWebSettings settings = Settings();
  // The counts below depend on the default of 16.
  ASSERT_EQ(settings.maxConnectionsPerPeer, 16u);
  StartServer(settings);
  {
    CConn probe(m_port, "127.0.0.1", "127.0.0.2");
    if (!probe.Connected()) GTEST_SKIP() << "127.0.0.2 is not a loopback address here";
  }
  std::vector<std::unique_ptr<CConn>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<CConn>(m_port, "127.0.0.1", "127.0.0.1"));
    CConn& conn = *held.back();
    CAnswer answer;
    if (i % 2 == 0) {
      ASSERT_TRUE(conn.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(conn.ReadStreamHeader(answer)) << "stream " << i;
    } else {
      ASSERT_TRUE(conn.Send("GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(conn.ReadResponse(answer)) << "connection " << i;
    }
    ASSERT_EQ(answer.status, 200) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return m_view.Subscribers() == 8; }));

  // Another connection from the same address must get 503 unavailable or be closed.
  auto refused = [&](const std::string& what) {
    CConn extra(m_port, "127.0.0.1", "127.0.0.1");
    extra.Send("GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    CAnswer answer;
    if (extra.ReadResponse(answer)) {
      ExpectError(answer, 503, "unavailable", what);
    } else {
      EXPECT_TRUE(extra.ReadsToTheEnd()) << what << ": refused by closing";
    }
  };
  refused("the seventeenth from one address");
  refused("the eighteenth from one address");

  CConn other(m_port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.Connected());
  ASSERT_TRUE(
      other.Send("GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  CAnswer answer;
  ASSERT_TRUE(other.ReadResponse(answer));
  EXPECT_EQ(answer.status, 200) << "another address gets in: " << answer.body;

  // The held ones are served on, streams included.
  CStationEvent event;
  event.kind = CStationEvent::Kind::Head;
  event.head = m_view.Heads()[0];
  // Each stream reads its snapshot first, since ReadStreamHeader stopped after the header, and
  // then this head event.
  m_view.Emit(event);
  for (size_t i = 0; i < held.size(); ++i) {
    std::string block;
    if (i % 2 == 0) {
      ASSERT_TRUE(held[i]->ReadBlock(block));
      EXPECT_EQ(ParseBlock(block).name, "snapshot");
      ASSERT_TRUE(held[i]->ReadBlock(block));
      EXPECT_EQ(ParseBlock(block).name, "head") << "stream " << i;
    } else {
      ASSERT_TRUE(held[i]->Send("GET /api/kit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(held[i]->ReadResponse(answer));
      EXPECT_EQ(answer.status, 200) << "connection " << i;
    }
  }
  // Closing stream 0 frees one of the address's 16 slots. The retry loop waits for the server to
  // notice.
  held.erase(held.begin());  // a stream goes
  EXPECT_TRUE(WaitFor([&] {
    CConn conn(m_port, "127.0.0.1", "127.0.0.1");
    CAnswer again;
    return conn.Send("GET /api/heads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") &&
           conn.ReadResponse(again) && again.status == 200;
  })) << "a freed slot is taken again";
}

// However many streams watch, an event becomes text once (counted through the settings' seam),
// and every stream carries that same text.
TEST_F(StationServerTest, AnEventIsWrittenOutOnceForEveryWatcher) {
  // Atomic, because the seam runs on the publishing thread.
  std::atomic<int> built{0};
  CWebSettings settings = Settings();
  settings.onEventText = [&built] { ++built; };
  StartServer(settings);
  CStationEvent head;
  head.kind = CStationEvent::Kind::Head;
  head.head = m_view.Heads()[0];
  // With no stream subscribed, the event is never turned into text.
  m_view.Emit(head);
  EXPECT_EQ(built.load(), 0) << "nobody watches";

  std::vector<std::unique_ptr<CConn>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<CConn>(m_port));
    ASSERT_TRUE(streams.back()->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    CAnswer header;
    std::string block;
    ASSERT_TRUE(streams.back()->ReadStreamHeader(header));
    ASSERT_TRUE(streams.back()->ReadBlock(block));
    ASSERT_EQ(ParseBlock(block).name, "snapshot");
  }
  ASSERT_EQ(m_view.Subscribers(), 5u);
  CStationEvent unit;
  unit.kind = CStationEvent::Kind::Unit;
  unit.unit = m_view.AllUnits()[0];
  m_view.Emit(head);
  m_view.Emit(unit);
  std::vector<std::string> seen;
  for (auto& stream : streams) {
    std::string first, second;
    ASSERT_TRUE(stream->ReadBlock(first));
    ASSERT_TRUE(stream->ReadBlock(second));
    EXPECT_EQ(ParseBlock(first).name, "head");
    EXPECT_EQ(ParseBlock(second).name, "unit");
    seen.push_back(first + "\n\n" + second);
  }
  // All five streams received byte-identical text for both events, and only two texts were built.
  for (const std::string& text : seen) EXPECT_EQ(text, seen.front());
  EXPECT_EQ(built.load(), 2) << "one text per event, not one per watcher";
}

TEST_F(StationServerTest, StopClosesEveryConnectionAndUnsubscribes) {
  StartServer();
  CConn stream(m_port);
  ASSERT_TRUE(stream.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  CAnswer header;
  ASSERT_TRUE(stream.ReadStreamHeader(header));
  CConn kept(m_port);
  ASSERT_TRUE(kept.Send("GET /api/kit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  CAnswer answer;
  ASSERT_TRUE(kept.ReadResponse(answer));
  ASSERT_EQ(m_view.Subscribers(), 1u);

  // Stop unsubscribes before it returns, so the count is checked without waiting.
  m_server->Stop();
  EXPECT_EQ(m_view.Subscribers(), 0u);
  EXPECT_TRUE(stream.ReadsToTheEnd());
  EXPECT_TRUE(kept.ReadsToTheEnd());
  // A connect after Stop fails, because the listener is closed.
  EXPECT_FALSE(CConn(m_port).Connected()) << "nothing listens any more";
  // A second Stop is harmless, and TearDown calls it a third time.
  m_server->Stop();
}

TEST_F(StationServerTest, StartSaysWhyItCannotListen) {
  StartServer();
  const std::string taken = "127.0.0.1:" + std::to_string(m_port);
  // Each bad listen text fails Start, and why names it. The cases are the port already taken by
  // m_server, a text missing the address or the port, a port out of range or not numeric, an IPv6
  // address with no brackets or broken ones, and a host name in place of a numeric address.
  const struct {
    std::string listen;
    const char* says;
  } cases[] = {
      {taken, "address already in use"}, {"8080", "ADDRESS:PORT"},
      {"127.0.0.1", "ADDRESS:PORT"},     {"127.0.0.1:99999", "0 to 65535"},
      {"127.0.0.1:http", "0 to 65535"},  {"::1:8080", "brackets"},
      {"[::1:8080", "[ADDRESS]:PORT"},   {"station.example:8080", "numeric"},
  };
  for (const auto& c : cases) {
    CWebSettings settings = Settings();
    settings.listen = c.listen;
    CStationServer server(m_view, settings);
    std::string why;
    EXPECT_FALSE(server.Start(why)) << c.listen;
    EXPECT_NE(why.find(c.listen), std::string::npos) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    // A server that failed to start has no URL.
    EXPECT_EQ(server.Url(), "");
  }
  // The failed servers did not disturb the one already listening.
  ExpectServing("a second server failed to start");

  CWebSettings v6 = Settings();
  v6.listen = "[::1]:0";
  CStationServer server(m_view, v6);
  std::string why;
  if (!server.Start(why)) GTEST_SKIP() << "no IPv6 loopback here: " << why;
  // An IPv6 URL puts its address in brackets.
  EXPECT_EQ(server.Url().rfind("http://[::1]:", 0), 0u) << server.Url();
}

}  // namespace
