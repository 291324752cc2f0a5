// How the server is built: one io_context run by settings.threads threads; every connection is a
// CSession whose handlers run on its own strand, so a connection never needs a lock for its own
// state and a slow client only ever waits in the kernel, never on a thread. Beast parses every
// request (with the header and body limits); the routes call the view synchronously on the strand.
//
// Event streams: the view's sink runs on a head's thread, outside the station's locks. The first
// stream's sink turns the event into text (CEventShare) and every stream's sink appends that same
// text to its connection's CEventQueue under a short lock, then posts a wake-up to the
// connection's strand; it never waits for the client. A queue that grows past its bound closes
// itself and asks the strand to drop the connection.
//
// Admission: at most maxConnections in all and maxConnectionsPerPeer from one address; a request
// whose Host is not one of the station's names is answered 421 before anything else.
#include "brennix/station/web/station_server.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "brennix/station/web/page_files.h"
#include "brennix/station/web/web_auth.h"
#include "brennix/station/web/web_format.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using nlohmann::json;

namespace {

constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr long long kDefaultUnits = 50;
constexpr long long kMostUnits = 1000;  // a page of /api/units, and the CSV's paging step
constexpr long long kDefaultHours = 12;
constexpr long long kMostHours = 168;
// After refusing a malformed or oversized request the server stops sending and reads (and
// discards) what the client still sends, up to this much for this long, so the client sees the
// answer instead of a reset.
constexpr size_t kLingerBytes = 1 << 20;
constexpr std::chrono::seconds kLingerTime(2);
// The most queued event text one write to a stream carries.
constexpr size_t kEventWriteBytes = 64 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

template <class Message>
void SetCommonHeaders(Message& message) {
  message.set("Content-Security-Policy", kContentSecurityPolicy);
  message.set("X-Content-Type-Options", "nosniff");
  message.set("Referrer-Policy", "no-referrer");
  message.set(http::field::cache_control, "no-store");
}

Response TextResponse(http::status status, unsigned version, const char* type, std::string body) {
  Response res{status, version};
  SetCommonHeaders(res);
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response JsonResponse(http::status status, unsigned version, const json& body) {
  return TextResponse(status, version, "application/json", DumpJson(body));
}

Response ErrorResponse(http::status status, unsigned version, const std::string& code,
                       const std::string& detail) {
  return JsonResponse(status, version, ErrorJson(static_cast<int>(status), code, detail));
}

std::string_view BeastText(beast::string_view text) { return {text.data(), text.size()}; }

// A whole number in lo..hi written as plain digits (no sign, no spaces).
bool ParseWhole(const std::string& text, long long lo, long long hi, long long& value) {
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  value = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query's text after %-decoding ('+' is a space). False for a broken escape.
bool DecodeQueryText(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

// name=value pairs joined by &; a name given twice keeps its last value.
bool ParseQuery(std::string_view query, std::map<std::string, std::string>& params) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name, value;
    if (!DecodeQueryText(pair.substr(0, eq), name)) return false;
    if (eq != std::string_view::npos && !DecodeQueryText(pair.substr(eq + 1), value)) return false;
    params[name] = value;
  }
  return true;
}

std::string Param(const std::map<std::string, std::string>& params, const char* name) {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool IsUnitResult(const std::string& text) {
  return text == "passed" || text == "failed" || text == "cancelled" || text == "interrupted";
}

// listen ("ADDR:PORT", "[V6ADDR]:PORT", "localhost:PORT") as an endpoint.
bool ParseListen(const std::string& listen, tcp::endpoint& endpoint, std::string& why) {
  std::string host, port;
  if (!listen.empty() && listen[0] == '[') {
    const size_t close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      why =
          "listen address " + listen + ": write an IPv6 address as [ADDRESS]:PORT, e.g. [::1]:8080";
      return false;
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      why = "listen address " + listen + ": write it as ADDRESS:PORT, e.g. 127.0.0.1:8080";
      return false;
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      why = "listen address " + listen + ": write an IPv6 address in brackets, e.g. [::1]:8080";
      return false;
    }
  }
  if (host == "localhost") host = "127.0.0.1";
  long long number = 0;
  if (!ParseWhole(port, 0, 65535, number)) {
    why = "listen address " + listen + ": the port must be a number from 0 to 65535";
    return false;
  }
  error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (ec) {
    why = "listen address " + listen + ": " + host +
          " is not a numeric IP address; use e.g. 127.0.0.1, 0.0.0.0 or [::1]";
    return false;
  }
  endpoint = tcp::endpoint(address, static_cast<unsigned short>(number));
  return true;
}

// The event stream's text is shared between the streams, never copied per watcher.
using CText = std::shared_ptr<const std::string>;

// An address as a peer or a Host names it: an IPv4 peer of an IPv6 socket (::ffff:a.b.c.d) is
// that IPv4 address.
net::ip::address PlainAddress(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// A host name as the Host check compares it: lower case, without a final dot.
std::string HostKey(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (key.size() > 1 && key.back() == '.') key.pop_back();
  return key;
}

// The host of a Host header's value (host, host:port, [v6], [v6]:port), as HostKey writes it.
// False when the value is not of that form (a bare IPv6 address, a port that is no number, a
// bracket that holds no IPv6 address).
bool HostOfHeader(std::string_view value, std::string& host) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string_view name, port;
  bool bracketed = false;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    name = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    bracketed = true;
  } else {
    const size_t colon = value.find(':');
    name = value.substr(0, colon);
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  if (name.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (bracketed) {
    error_code ec;
    net::ip::make_address_v6(std::string(name), ec);
    if (ec) return false;
  }
  host = HostKey(name);
  return true;
}

std::string EventText(const CStationEvent& event) {
  if (event.kind == CStationEvent::Kind::Head) {
    return "event: head\ndata: " + DumpJson(HeadJson(event.head)) + "\n\n";
  }
  return "event: unit\ndata: " + DumpJson(UnitJson(event.unit)) + "\n\n";
}

class CSession;
class CWebCore;

// The text waiting to go to one event-stream client, between the heads' threads (which append)
// and the connection's strand (which writes). Bounded: past the bound it closes itself and the
// connection is dropped.
class CEventQueue {
 public:
  // onText: the settings' test seam, copied (a sink may run once after the server is gone).
  CEventQueue(net::any_io_executor strand, std::weak_ptr<CSession> session, size_t maxBytes,
              size_t maxEvents, std::function<void()> onText)
      : m_strand(std::move(strand)),
        m_session(std::move(session)),
        m_maxBytes(maxBytes),
        m_maxEvents(maxEvents),
        m_onText(std::move(onText)) {}

  // The view's sink: any thread (a head's). Takes the event's text from share, or makes it there
  // for the streams after this one. Never waits for the client.
  void OnEvent(const CStationEvent& event, CEventShare& share);
  // Any thread.
  void Push(CText text);
  // The strand, once the response's header is written: first (the snapshot) goes before
  // everything that came since subscribing; the caller then writes.
  void Start(CText first);
  // The strand: the texts waiting (at most about `most` bytes of them); false when there are
  // none.
  bool Pop(std::vector<CText>& texts, size_t most);
  // Any thread: nothing more is queued or posted.
  void Close();

 private:
  void Overflow();  // m_lock held

  // Let go of once the queue closes: a sink the view still holds then keeps nothing of the
  // io_context alive.
  std::optional<net::any_io_executor> m_strand;  // guarded by m_lock
  const std::weak_ptr<CSession> m_session;
  const size_t m_maxBytes;
  const size_t m_maxEvents;
  const std::function<void()> m_onText;
  std::atomic<bool> m_closed{false};  // written under m_lock; read without it for a quick look
  std::mutex m_lock;                  // guards what follows
  std::deque<CText> m_queue;
  size_t m_bytes = 0;
  bool m_started = false;  // the header and snapshot are out: a push wakes the writer
  bool m_woken = false;    // a wake-up is posted or the writer is running: no second one
};

// What every session shares: the view, the settings, the io_context and the list of open
// connections (for the limit and for Stop).
class CWebCore {
 public:
  CWebCore(IStationView& view, CWebSettings settings);
  ~CWebCore() { Stop(); }

  bool Start(std::string& why);
  std::string Url() const;
  void Stop();

  IStationView& View() { return m_view; }
  const CWebSettings& Settings() const { return m_settings; }
  // A session's destructor: its connection no longer counts.
  void Forget(CSession* session);
  // Whether host (as HostOfHeader gives it) names this station on a connection that arrived at
  // local: that address, localhost, or one of settings.allowedHosts. Any thread.
  bool HostAllowed(const std::string& host, const net::ip::address& local) const;

 private:
  enum class Refusal { None, Full, PeerFull, Gone };

  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  std::shared_ptr<CSession> Admit(tcp::socket& socket, Refusal& refusal);
  void Refuse(tcp::socket& socket, Refusal refusal);

  IStationView& m_view;
  const CWebSettings m_settings;
  // settings.allowedHosts: the IP literals as addresses, the names as HostKey writes them.
  std::vector<net::ip::address> m_allowedAddresses;
  std::vector<std::string> m_allowedNames;
  // Set by Start and reset by Stop, on the station's thread, while no server thread runs.
  std::unique_ptr<net::io_context> m_ioc;
  std::optional<net::strand<net::io_context::executor_type>> m_acceptStrand;
  std::unique_ptr<tcp::acceptor> m_acceptor;         // used on m_acceptStrand
  std::unique_ptr<net::steady_timer> m_acceptRetry;  // used on m_acceptStrand
  std::optional<net::executor_work_guard<net::io_context::executor_type>> m_work;
  std::vector<std::thread> m_threads;
  tcp::endpoint m_bound;
  bool m_started = false;

  std::mutex m_lock;  // guards what follows: the server's threads and Stop take it
  std::condition_variable m_allClosed;
  struct CAdmitted {
    std::weak_ptr<CSession> session;
    net::ip::address peer;
  };
  std::unordered_map<CSession*, CAdmitted> m_sessions;
  std::map<net::ip::address, size_t> m_perPeer;  // admitted connections by peer address
  size_t m_open = 0;  // admitted connections whose session still exists
  bool m_stopping = false;
};

// One connection: requests one after another (kept alive when the client asks), or one CSV
// export, or one event stream. Everything below runs on the connection's strand except Run,
// Close and Abandon.
class CSession : public std::enable_shared_from_this<CSession> {
 public:
  // local: the address the connection arrived at (PlainAddress), for the Host check.
  CSession(CWebCore& core, tcp::socket socket, net::ip::address local)
      : m_core(core),
        m_settings(core.Settings()),
        m_local(local),
        m_stream(std::move(socket)),
        m_writeTimer(m_stream.get_executor()),
        m_keepAliveTimer(m_stream.get_executor()) {}
  ~CSession();

  // Any thread: starts reading the first request.
  void Run();
  // Any thread: closes the connection.
  void Close();
  // Stop, once the server's threads are joined: the event queue takes nothing more and the
  // subscription ends.
  void Abandon();

  // The event queue's wake-ups.
  void OnEventsQueued() { EventsWrite(); }
  void OnFellBehind() { DoClose(); }

 private:
  enum class After { ReadNext, Close, Linger };

  void ReadRequest();
  void OnRead(error_code ec);
  void Handle(Request& req);
  void Route(Request& req);
  bool HostRefused(const Request& req);
  void Reply(const Request& req, Response res);
  void Write(Response res, After after);
  void OnWritten(error_code ec, After after);
  void Fail(http::status status, const std::string& code, const std::string& detail);
  void Linger();
  void LingerRead();
  void DoClose();

  void Units(const Request& req, const std::map<std::string, std::string>& params);
  void Stats(const Request& req, const std::map<std::string, std::string>& params);
  void Command(const Request& req, const std::string& headText, const std::string& action);

  void StartCsv(const Request& req, const std::map<std::string, std::string>& params);
  void CsvAppend(const std::vector<CUnitRecord>& units, long long asked);
  void CsvWrite();
  void CsvNext(error_code ec);
  void CsvFinish();

  void StartEvents(const Request& req);
  void OnEventsBegun(error_code ec);
  void EventsWrite();
  void ArmKeepAlive();
  void WatchForClose();

  CWebCore& m_core;
  const CWebSettings& m_settings;
  const net::ip::address m_local;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::array<char, 4096> m_scratch{};  // what a lingering or streaming client sends, discarded
  size_t m_discarded = 0;
  bool m_closed = false;

  // The CSV export under way.
  struct CCsv {
    std::string before;
    std::string result;
    long long remaining = 0;  // units still wanted
    bool chunked = true;      // HTTP/1.1: chunks; HTTP/1.0: the body ends with the connection
    bool keepAlive = false;
    bool done = false;  // the last page is in `piece`
    std::string piece;  // the text being written
    std::shared_ptr<http::response<http::empty_body>> header;
    std::shared_ptr<http::response_serializer<http::empty_body>> serializer;
  };
  std::optional<CCsv> m_csv;

  // The event stream.
  std::shared_ptr<CEventQueue> m_events;
  std::atomic<int> m_subscription{-1};  // the view's id while subscribed
  std::shared_ptr<http::response<http::empty_body>> m_eventsHeader;
  std::shared_ptr<http::response_serializer<http::empty_body>> m_eventsSerializer;
  std::string m_snapshot;  // until the header is out
  bool m_eventsLive = false;
  bool m_eventWriting = false;
  std::vector<CText> m_writing;  // the texts being written, shared with the other streams
  std::vector<net::const_buffer> m_writeBuffers;
  unsigned m_writeSerial = 0;  // which write the write timer watches
  net::steady_timer m_writeTimer;
  net::steady_timer m_keepAliveTimer;
};

// ---- CEventQueue

void CEventQueue::OnEvent(const CStationEvent& event, CEventShare& share) {
  if (m_closed.load()) return;
  try {
    if (!share.text) {
      share.text = std::make_shared<const std::string>(EventText(event));
      if (m_onText) m_onText();
    }
    Push(share.text);
  } catch (const std::exception&) {
    // Out of memory on a head's thread: give up on this client rather than on the head.
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_closed.load()) Overflow();
  }
}

void CEventQueue::Push(CText text) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_closed.load()) return;
  if (m_queue.size() >= m_maxEvents || m_bytes + text->size() > m_maxBytes) {
    Overflow();
    return;
  }
  m_bytes += text->size();
  m_queue.push_back(std::move(text));
  if (m_started && !m_woken) {
    m_woken = true;
    net::post(*m_strand, [session = m_session] {
      if (const std::shared_ptr<CSession> s = session.lock()) s->OnEventsQueued();
    });
  }
}

void CEventQueue::Overflow() {
  // The client fell behind (or memory ran out): drop it, never wait for it.
  m_closed = true;
  m_queue.clear();
  m_bytes = 0;
  net::post(*m_strand, [session = m_session] {
    if (const std::shared_ptr<CSession> s = session.lock()) s->OnFellBehind();
  });
  m_strand.reset();
}

void CEventQueue::Start(CText first) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_closed.load()) return;
  m_bytes += first->size();
  m_queue.push_front(std::move(first));
  m_started = true;
  m_woken = true;
}

bool CEventQueue::Pop(std::vector<CText>& texts, size_t most) {
  std::lock_guard<std::mutex> lock(m_lock);
  texts.clear();
  if (m_closed.load() || m_queue.empty()) {
    m_woken = false;
    return false;
  }
  size_t bytes = 0;
  while (!m_queue.empty() && (texts.empty() || bytes + m_queue.front()->size() <= most)) {
    bytes += m_queue.front()->size();
    m_bytes -= m_queue.front()->size();
    texts.push_back(std::move(m_queue.front()));
    m_queue.pop_front();
  }
  return true;
}

void CEventQueue::Close() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_closed = true;
  m_queue.clear();
  m_bytes = 0;
  m_strand.reset();
}

// ---- CWebCore

CWebCore::CWebCore(IStationView& view, CWebSettings settings)
    : m_view(view), m_settings(std::move(settings)) {
  for (const std::string& host : m_settings.allowedHosts) {
    std::string_view name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    error_code ec;
    const net::ip::address address = net::ip::make_address(std::string(name), ec);
    if (ec) {
      m_allowedNames.push_back(HostKey(name));
    } else {
      m_allowedAddresses.push_back(PlainAddress(address));
    }
  }
}

bool CWebCore::HostAllowed(const std::string& host, const net::ip::address& local) const {
  // Only a name can be rebound to this address by another site's page; an IP literal in Host
  // is the address the browser itself connected to.
  if (host == "localhost") return true;
  error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (!ec) {
    const net::ip::address plain = PlainAddress(address);
    return plain == local || std::find(m_allowedAddresses.begin(), m_allowedAddresses.end(),
                                       plain) != m_allowedAddresses.end();
  }
  return std::find(m_allowedNames.begin(), m_allowedNames.end(), host) != m_allowedNames.end();
}

bool CWebCore::Start(std::string& why) {
  if (m_started) {
    why = "the web server is started already";
    return false;
  }
  tcp::endpoint endpoint;
  if (!ParseListen(m_settings.listen, endpoint, why)) return false;
  const int threads = std::max(1, m_settings.threads);
  m_ioc = std::make_unique<net::io_context>(threads);
  m_acceptStrand.emplace(net::make_strand(*m_ioc));
  m_acceptor = std::make_unique<tcp::acceptor>(*m_acceptStrand);
  error_code ec;
  auto fail = [&](const char* call) {
    std::string what = ec.message();
    if (!what.empty())
      what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    why = m_settings.listen + ": " + what;
    if (ec == boost::system::errc::address_in_use) {
      why +=
          "; another program (or another station) listens there: stop it, or choose another port";
    } else if (ec == boost::system::errc::permission_denied) {
      why += "; ports below 1024 need privileges: choose a port from 1024 up";
    } else if (ec == boost::system::errc::address_not_available) {
      why += "; this machine has no such address: use 127.0.0.1, 0.0.0.0 or one of its own";
    } else {
      why += " (" + std::string(call) + ", errno " + std::to_string(ec.value()) + ")";
    }
    m_acceptor.reset();
    m_acceptStrand.reset();
    m_ioc.reset();
    return false;
  };
  m_acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  // A restarted station binds again at once, past the old connections' TIME_WAIT.
  m_acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt SO_REUSEADDR");
  m_acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  m_acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  m_bound = m_acceptor->local_endpoint(ec);
  if (ec) return fail("getsockname");
  m_acceptRetry = std::make_unique<net::steady_timer>(*m_acceptStrand);
  m_work.emplace(m_ioc->get_executor());
  net::post(*m_acceptStrand, [this] { Accept(); });
  for (int i = 0; i < threads; ++i) {
    m_threads.emplace_back([this] {
      // Named, so the web side's time can be told from the heads' (brx-head-N).
      pthread_setname_np(pthread_self(), "brx-web");
      for (;;) {
        try {
          m_ioc->run();
          return;
        } catch (const std::exception&) {
          // A handler that threw loses its connection (its session is gone with the
          // handler); the others are served on.
        }
      }
    });
  }
  m_started = true;
  return true;
}

std::string CWebCore::Url() const {
  if (!m_started) return std::string();
  const net::ip::address address = m_bound.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(m_bound.port()) + "/";
}

void CWebCore::Accept() {
  m_acceptor->async_accept(net::make_strand(*m_ioc), [this](error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void CWebCore::OnAccept(error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !m_acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors (EMFILE, ENFILE) or a connection reset before it was taken: try again
    // shortly instead of spinning on the same error.
    m_acceptRetry->expires_after(std::chrono::milliseconds(100));
    m_acceptRetry->async_wait([this](error_code waited) {
      if (!waited && m_acceptor->is_open()) Accept();
    });
    return;
  }
  Refusal refusal = Refusal::None;
  if (const std::shared_ptr<CSession> session = Admit(socket, refusal)) {
    session->Run();
  } else {
    Refuse(socket, refusal);
  }
  Accept();
}

std::shared_ptr<CSession> CWebCore::Admit(tcp::socket& socket, Refusal& refusal) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  const tcp::endpoint local = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) {
    refusal = Refusal::Gone;  // reset before it was taken
    return nullptr;
  }
  const net::ip::address peerAddress = PlainAddress(peer.address());
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_stopping || m_open >= m_settings.maxConnections) {
    refusal = Refusal::Full;
    return nullptr;
  }
  size_t& fromPeer = m_perPeer[peerAddress];
  if (fromPeer >= m_settings.maxConnectionsPerPeer) {
    if (fromPeer == 0) m_perPeer.erase(peerAddress);
    refusal = Refusal::PeerFull;
    return nullptr;
  }
  auto session =
      std::make_shared<CSession>(*this, std::move(socket), PlainAddress(local.address()));
  m_sessions[session.get()] = CAdmitted{session, peerAddress};
  ++fromPeer;
  ++m_open;
  return session;
}

void CWebCore::Refuse(tcp::socket& socket, Refusal refusal) {
  // One non-blocking send into a fresh socket's empty buffer: the refused client learns why
  // without costing a thread or a connection slot.
  auto answer = [](const std::string& detail) {
    Response res =
        ErrorResponse(http::status::service_unavailable, 11, "unavailable", detail);
    res.keep_alive(false);
    std::ostringstream text;
    text << res;
    return text.str();
  };
  static const std::string full = answer(
      "the station serves as many connections as it may; try again when one closes");
  static const std::string peerFull = answer(
      "this address holds as many connections to the station as one address may (each open "
      "page keeps one); close one and try again");
  error_code ec;
  if (refusal != Refusal::Gone) {
    socket.non_blocking(true, ec);
    socket.send(net::buffer(refusal == Refusal::PeerFull ? peerFull : full), 0, ec);
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void CWebCore::Forget(CSession* session) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_sessions.find(session);
  if (found != m_sessions.end()) {
    const auto peer = m_perPeer.find(found->second.peer);
    if (peer != m_perPeer.end() && --peer->second == 0) m_perPeer.erase(peer);
    m_sessions.erase(found);
  }
  --m_open;
  m_allClosed.notify_all();
}

void CWebCore::Stop() {
  std::vector<std::weak_ptr<CSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopping) return;
    m_stopping = true;
    for (const auto& entry : m_sessions) sessions.push_back(entry.second.session);
  }
  if (!m_ioc) return;
  net::post(*m_acceptStrand, [this] {
    error_code ec;
    m_acceptor->close(ec);
    m_acceptRetry->cancel();
  });
  for (const std::weak_ptr<CSession>& weak : sessions) {
    if (const std::shared_ptr<CSession> session = weak.lock()) session->Close();
  }
  m_work.reset();
  {
    // Closing is quick: every operation is cancelled. The limit only guards against a handler
    // stuck in the view.
    std::unique_lock<std::mutex> lock(m_lock);
    m_allClosed.wait_for(lock, std::chrono::seconds(5), [this] { return m_open == 0; });
  }
  m_ioc->stop();
  for (std::thread& thread : m_threads) thread.join();
  m_threads.clear();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sessions.clear();
    for (const auto& entry : m_sessions) sessions.push_back(entry.second.session);
  }
  for (const std::weak_ptr<CSession>& weak : sessions) {
    if (const std::shared_ptr<CSession> session = weak.lock()) session->Abandon();
  }
  m_acceptRetry.reset();
  m_acceptor.reset();
  m_acceptStrand.reset();
  // Destroys the handlers still queued and with them the sessions they hold.
  m_work.reset();
  m_ioc.reset();
}

// ---- CSession: requests

CSession::~CSession() {
  if (m_events) m_events->Close();
  const int id = m_subscription.exchange(-1);
  if (id >= 0) m_core.View().Unsubscribe(id);
  m_core.Forget(this);
}

void CSession::Run() {
  net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
}

void CSession::Close() {
  net::post(m_stream.get_executor(), [self = shared_from_this()] { self->DoClose(); });
}

void CSession::Abandon() {
  if (m_events) m_events->Close();
  const int id = m_subscription.exchange(-1);
  if (id >= 0) m_core.View().Unsubscribe(id);
}

void CSession::DoClose() {
  if (m_closed) return;
  m_closed = true;
  if (m_events) m_events->Close();
  const int id = m_subscription.exchange(-1);
  if (id >= 0) m_core.View().Unsubscribe(id);
  m_writeTimer.cancel();
  m_keepAliveTimer.cancel();
  error_code ec;
  m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  m_stream.close();
}

void CSession::ReadRequest() {
  if (m_closed) return;
  m_parser.emplace();
  m_parser->header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(m_settings.maxHeaderBytes, UINT32_MAX)));
  m_parser->body_limit(static_cast<std::uint64_t>(m_settings.maxBodyBytes));
  // The whole request (from now) has this long: a client sending a byte a second is cut off
  // like one that sends nothing.
  m_stream.expires_after(std::chrono::seconds(m_settings.readTimeoutSeconds));
  http::async_read(m_stream, m_buffer, *m_parser,
                   [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
}

void CSession::OnRead(error_code ec) {
  if (m_closed) return;
  if (ec == http::error::header_limit) {
    return Fail(http::status::request_header_fields_too_large, "header_too_large",
                "the request's line and header fields exceed " +
                    std::to_string(m_settings.maxHeaderBytes) + " bytes");
  }
  if (ec == http::error::body_limit) {
    return Fail(http::status::payload_too_large, "payload_too_large",
                "the request's body exceeds " + std::to_string(m_settings.maxBodyBytes) + " bytes");
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout) return DoClose();
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return Fail(http::status::bad_request, "bad_request", "malformed request: " + ec.message());
  }
  if (ec) return DoClose();
  Request req = m_parser->release();
  Handle(req);
}

void CSession::Handle(Request& req) {
  try {
    Route(req);
  } catch (const std::exception& e) {
    Response res =
        ErrorResponse(http::status::internal_server_error, req.version(), "internal_error",
                      std::string("the station could not answer: ") + e.what());
    res.keep_alive(false);
    Write(std::move(res), After::Close);
  }
}

void CSession::Reply(const Request& req, Response res) {
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  // An answer to HEAD carries the header (Content-Length included) and no body.
  if (req.method() == http::verb::head) res.body().clear();
  const bool keep = res.keep_alive();
  Write(std::move(res), keep ? After::ReadNext : After::Close);
}

void CSession::Write(Response res, After after) {
  auto message = std::make_shared<Response>(std::move(res));
  m_stream.expires_after(std::chrono::seconds(m_settings.writeTimeoutSeconds));
  http::async_write(m_stream, *message,
                    [self = shared_from_this(), message, after](error_code ec, size_t) {
                      self->OnWritten(ec, after);
                    });
}

void CSession::OnWritten(error_code ec, After after) {
  if (m_closed) return;
  if (ec) return DoClose();
  switch (after) {
    case After::ReadNext:
      return ReadRequest();
    case After::Linger:
      return Linger();
    case After::Close:
      return DoClose();
  }
}

void CSession::Fail(http::status status, const std::string& code, const std::string& detail) {
  Response res = ErrorResponse(status, 11, code, detail);
  res.keep_alive(false);
  Write(std::move(res), After::Linger);
}

void CSession::Linger() {
  error_code ec;
  m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  m_discarded = 0;
  m_stream.expires_after(kLingerTime);
  LingerRead();
}

void CSession::LingerRead() {
  m_stream.async_read_some(net::buffer(m_scratch),
                           [self = shared_from_this()](error_code ec, size_t n) {
                             if (self->m_closed) return;
                             self->m_discarded += n;
                             if (ec || self->m_discarded > kLingerBytes) return self->DoClose();
                             self->LingerRead();
                           });
}

bool CSession::HostRefused(const Request& req) {
  const size_t fields = req.count(http::field::host);
  // HTTP/1.0 may leave Host out, and no browser does: such a request cannot come from a page.
  if (fields == 0 && req.version() < 11) return false;
  if (fields != 1) {
    Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                             "an HTTP/1.1 request carries exactly one Host header"));
    return true;
  }
  std::string host;
  if (HostOfHeader(BeastText(req[http::field::host]), host) && m_core.HostAllowed(host, m_local)) {
    return false;
  }
  Reply(req, ErrorResponse(http::status::misdirected_request, req.version(), "misdirected_request",
                           "this station answers only to its listening address, localhost and "
                           "the names given with --allow-host; start it with --allow-host NAME "
                           "to reach it by another name"));
  return true;
}

void CSession::Route(Request& req) {
  // First: a page of another site whose name now points here learns nothing, not even what is
  // served.
  if (HostRefused(req)) return;
  const std::string target(req.target());
  if (target.empty() || target[0] != '/') {
    return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                    "the request's target must be a path such as /api/heads"));
  }
  const size_t mark = target.find('?');
  const std::string path = target.substr(0, mark);
  const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  const bool get = req.method() == http::verb::get;
  auto notAllowed = [&](const char* allow) {
    Response res = ErrorResponse(
        http::status::method_not_allowed, req.version(), "method_not_allowed",
        std::string(req.method_string()) + " is not allowed on " + path + "; use " + allow);
    res.set(http::field::allow, allow);
    Reply(req, std::move(res));
  };

  if (const CPageFile* file = FindPageFile(path)) {
    if (!get) return notAllowed("GET");
    return Reply(req,
                 TextResponse(http::status::ok, req.version(), file->contentType,
                              std::string(reinterpret_cast<const char*>(file->data), file->size)));
  }

  static const char* const kReadPaths[] = {"/api/heads", "/api/units", "/api/units.csv",
                                           "/api/stats", "/api/kit",   "/api/events",
                                           "/api/station", "/healthz"};
  if (std::find(std::begin(kReadPaths), std::end(kReadPaths), path) != std::end(kReadPaths)) {
    if (!get) return notAllowed("GET");
    std::map<std::string, std::string> params;
    if (!ParseQuery(query, params)) {
      return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                      "the query string holds a broken %-escape"));
    }
    IStationView& view = m_core.View();
    if (path == "/api/heads") {
      json heads = json::array();
      for (const CHeadView& head : view.Heads()) heads.push_back(HeadJson(head));
      return Reply(req, JsonResponse(http::status::ok, req.version(), heads));
    }
    if (path == "/api/units") return Units(req, params);
    if (path == "/api/units.csv") return StartCsv(req, params);
    if (path == "/api/stats") return Stats(req, params);
    if (path == "/api/kit") {
      return Reply(req, JsonResponse(http::status::ok, req.version(), KitJson(view.Kit())));
    }
    if (path == "/api/events") return StartEvents(req);
    if (path == "/api/station") {
      return Reply(req, JsonResponse(http::status::ok, req.version(),
                                     StationJson(view.StationName(), view.Factory())));
    }
    const bool healthy = view.Healthy();
    return Reply(req, JsonResponse(healthy ? http::status::ok : http::status::service_unavailable,
                                   req.version(), json{{"ok", healthy}}));
  }

  static const std::string kHeadsPrefix = "/api/heads/";
  if (path.compare(0, kHeadsPrefix.size(), kHeadsPrefix) == 0) {
    const std::string rest = path.substr(kHeadsPrefix.size());
    const size_t slash = rest.find('/');
    const std::string action = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (action == "pause" || action == "resume" || action == "serial") {
      if (req.method() != http::verb::post) return notAllowed("POST");
      return Command(req, rest.substr(0, slash), action);
    }
  }
  Reply(req, ErrorResponse(http::status::not_found, req.version(), "not_found",
                           "nothing is served at " + path));
}

void CSession::Units(const Request& req, const std::map<std::string, std::string>& params) {
  long long limit = kDefaultUnits;
  const auto given = params.find("limit");
  if (given != params.end() && !ParseWhole(given->second, 1, kMostUnits, limit)) {
    return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                    "limit must be a whole number from 1 to 1000"));
  }
  const std::string result = Param(params, "result");
  if (!result.empty() && !IsUnitResult(result)) {
    return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                    "result must be passed, failed, cancelled or interrupted"));
  }
  std::vector<CUnitRecord> units;
  if (!m_core.View().Units(static_cast<int>(limit), Param(params, "before"), result, units)) {
    return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                    "before names no unit in the station's records"));
  }
  json list = json::array();
  for (const CUnitRecord& unit : units) list.push_back(UnitJson(unit));
  Reply(req, JsonResponse(http::status::ok, req.version(), list));
}

void CSession::Stats(const Request& req, const std::map<std::string, std::string>& params) {
  long long hours = kDefaultHours;
  const auto given = params.find("hours");
  if (given != params.end() && !ParseWhole(given->second, 1, kMostHours, hours)) {
    return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                    "hours must be a whole number from 1 to 168"));
  }
  IStationView& view = m_core.View();
  Reply(req, JsonResponse(http::status::ok, req.version(),
                          StatsJson(view.StationName(), view.Totals(static_cast<int>(hours)))));
}

void CSession::Command(const Request& req, const std::string& headText, const std::string& action) {
  const unsigned version = req.version();
  if (m_settings.tokens.empty()) {
    return Reply(req, ErrorResponse(http::status::forbidden, version, "forbidden",
                                    "this station was started without --token-file: nothing "
                                    "can be changed over the web"));
  }
  const auto authorization = req.find(http::field::authorization);
  std::string token;
  if (authorization == req.end() || !BearerToken(BeastText(authorization->value()), token)) {
    Response res = ErrorResponse(http::status::unauthorized, version, "unauthorized",
                                 "this needs a token: send Authorization: Bearer TOKEN with a "
                                 "token from the station's token file");
    res.set(http::field::www_authenticate, "Bearer");
    return Reply(req, std::move(res));
  }
  if (!TokenMatches(token, m_settings.tokens)) {
    return Reply(req, ErrorResponse(http::status::forbidden, version, "forbidden",
                                    "that token is not one of the station's tokens"));
  }
  IStationView& view = m_core.View();
  auto headNow = [&view](long long number) -> std::optional<CHeadView> {
    for (const CHeadView& head : view.Heads()) {
      if (head.head == number) return head;
    }
    return std::nullopt;
  };
  const Response noHead = ErrorResponse(http::status::not_found, version, "not_found",
                                        "the station has no head " + headText);
  long long number = 0;
  if (!ParseWhole(headText, 1, INT_MAX, number) || !headNow(number)) return Reply(req, noHead);
  const int head = static_cast<int>(number);

  CommandResult result = CommandResult::Done;
  if (action == "pause") {
    result = view.Pause(head);
  } else if (action == "resume") {
    result = view.Resume(head);
  } else {
    const auto type = req.find(http::field::content_type);
    std::string mediaType = type == req.end() ? std::string() : std::string(type->value());
    mediaType = mediaType.substr(0, mediaType.find(';'));
    while (!mediaType.empty() && (mediaType.back() == ' ' || mediaType.back() == '\t')) {
      mediaType.pop_back();
    }
    std::transform(mediaType.begin(), mediaType.end(), mediaType.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (mediaType != "application/json") {
      return Reply(req, ErrorResponse(http::status::unsupported_media_type, version,
                                      "unsupported_media_type",
                                      "send the serial number as JSON: Content-Type: "
                                      "application/json, body {\"serial\":\"...\"}"));
    }
    const json body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("serial") ||
        !body["serial"].is_string()) {
      return Reply(req, ErrorResponse(http::status::bad_request, version, "bad_request",
                                      "the body must be JSON like {\"serial\":\"SN-0001\"}"));
    }
    result = view.SetSerial(head, body["serial"].get<std::string>());
  }
  if (result == CommandResult::BadValue) {
    return Reply(req, ErrorResponse(http::status::bad_request, version, "bad_request",
                                    "a serial number is 1 to 64 printable characters without "
                                    "control characters (an empty one clears it)"));
  }
  const std::optional<CHeadView> after = headNow(head);
  if (result == CommandResult::NoSuchHead || !after) return Reply(req, noHead);
  Reply(req, JsonResponse(http::status::ok, version, HeadJson(*after)));
}

// ---- CSession: the CSV export, a page of units at a time so a large store never sits in memory

void CSession::StartCsv(const Request& req, const std::map<std::string, std::string>& params) {
  long long limit = LLONG_MAX;
  const auto given = params.find("limit");
  if (given != params.end() && !ParseWhole(given->second, 1, 999999999999LL, limit)) {
    return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                    "limit must be a whole number from 1 up"));
  }
  const std::string result = Param(params, "result");
  if (!result.empty() && !IsUnitResult(result)) {
    return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                    "result must be passed, failed, cancelled or interrupted"));
  }
  const long long asked = std::min(limit, kMostUnits);
  std::vector<CUnitRecord> units;
  if (!m_core.View().Units(static_cast<int>(asked), Param(params, "before"), result, units)) {
    return Reply(req, ErrorResponse(http::status::bad_request, req.version(), "bad_request",
                                    "before names no unit in the station's records"));
  }
  CCsv csv;
  csv.result = result;
  csv.remaining = limit;
  csv.chunked = req.version() >= 11;
  csv.keepAlive = csv.chunked && req.keep_alive();
  csv.header = std::make_shared<http::response<http::empty_body>>(http::status::ok, req.version());
  SetCommonHeaders(*csv.header);
  csv.header->set(http::field::content_type, "text/csv; charset=utf-8");
  csv.header->set(http::field::content_disposition, "attachment; filename=\"units.csv\"");
  csv.header->keep_alive(csv.keepAlive);
  if (csv.chunked) csv.header->chunked(true);
  csv.serializer = std::make_shared<http::response_serializer<http::empty_body>>(*csv.header);
  csv.piece = CsvHeaderLine();
  m_csv = std::move(csv);
  CsvAppend(units, asked);
  m_stream.expires_after(std::chrono::seconds(m_settings.writeTimeoutSeconds));
  http::async_write_header(m_stream, *m_csv->serializer,
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (self->m_closed) return;
                             if (ec) return self->DoClose();
                             self->CsvWrite();
                           });
}

void CSession::CsvAppend(const std::vector<CUnitRecord>& units, long long asked) {
  for (const CUnitRecord& unit : units) m_csv->piece += CsvUnitLine(unit);
  m_csv->remaining -= static_cast<long long>(units.size());
  if (!units.empty()) m_csv->before = units.back().id;
  m_csv->done = static_cast<long long>(units.size()) < asked || m_csv->remaining <= 0;
}

void CSession::CsvWrite() {
  m_stream.expires_after(std::chrono::seconds(m_settings.writeTimeoutSeconds));
  auto next = [self = shared_from_this()](error_code ec, size_t) { self->CsvNext(ec); };
  if (m_csv->chunked) {
    net::async_write(m_stream, http::make_chunk(net::buffer(m_csv->piece)), std::move(next));
  } else {
    net::async_write(m_stream, net::buffer(m_csv->piece), std::move(next));
  }
}

void CSession::CsvNext(error_code ec) {
  if (m_closed) return;
  if (ec) return DoClose();
  if (m_csv->done) return CsvFinish();
  const long long asked = std::min(m_csv->remaining, kMostUnits);
  std::vector<CUnitRecord> units;
  try {
    // The unit named by `before` stays in the store, so the next page always exists.
    if (!m_core.View().Units(static_cast<int>(asked), m_csv->before, m_csv->result, units)) {
      units.clear();
    }
  } catch (const std::exception&) {
    // Half a file is out: ending it cleanly would pass it off as whole.
    return DoClose();
  }
  m_csv->piece.clear();
  CsvAppend(units, asked);
  if (m_csv->piece.empty()) return CsvFinish();
  CsvWrite();
}

void CSession::CsvFinish() {
  if (!m_csv->chunked) return DoClose();
  m_stream.expires_after(std::chrono::seconds(m_settings.writeTimeoutSeconds));
  net::async_write(m_stream, http::make_chunk_last(),
                   [self = shared_from_this()](error_code ec, size_t) {
                     if (self->m_closed) return;
                     if (ec) return self->DoClose();
                     const bool keep = self->m_csv->keepAlive;
                     self->m_csv.reset();
                     if (keep) return self->ReadRequest();
                     self->DoClose();
                   });
}

// ---- CSession: the event stream

void CSession::StartEvents(const Request& req) {
  IStationView& view = m_core.View();
  m_events = std::make_shared<CEventQueue>(m_stream.get_executor(), weak_from_this(),
                                           m_settings.maxQueuedEventBytes,
                                           m_settings.maxQueuedEvents, m_settings.onEventText);
  std::shared_ptr<CEventQueue> queue = m_events;
  m_subscription = view.Subscribe(
      [queue](const CStationEvent& event, CEventShare& share) { queue->OnEvent(event, share); });
  // Taken after subscribing: a change from now on is in the snapshot, in an event after it, or
  // in both, never lost between them.
  json heads = json::array();
  for (const CHeadView& head : view.Heads()) heads.push_back(HeadJson(head));
  const json snapshot{{"heads", std::move(heads)},
                      {"stats", StatsJson(view.StationName(), view.Totals(kDefaultHours))},
                      {"kit", KitJson(view.Kit())},
                      {"station", StationJson(view.StationName(), view.Factory())}};
  m_snapshot = "event: snapshot\ndata: " + DumpJson(snapshot) + "\n\n";

  m_eventsHeader =
      std::make_shared<http::response<http::empty_body>>(http::status::ok, req.version());
  SetCommonHeaders(*m_eventsHeader);
  m_eventsHeader->set(http::field::content_type, "text/event-stream");
  // The stream's body runs until the connection closes.
  m_eventsHeader->keep_alive(false);
  m_eventsSerializer =
      std::make_shared<http::response_serializer<http::empty_body>>(*m_eventsHeader);
  m_stream.expires_after(std::chrono::seconds(m_settings.writeTimeoutSeconds));
  http::async_write_header(
      m_stream, *m_eventsSerializer,
      [self = shared_from_this()](error_code ec, size_t) { self->OnEventsBegun(ec); });
}

void CSession::OnEventsBegun(error_code ec) {
  if (m_closed) return;
  if (ec) return DoClose();
  // From here the stream has no read deadline: its writes have their own (m_writeTimer).
  m_stream.expires_never();
  m_events->Start(std::make_shared<const std::string>(std::move(m_snapshot)));
  m_eventsLive = true;
  EventsWrite();
  ArmKeepAlive();
  WatchForClose();
}

void CSession::EventsWrite() {
  if (m_closed || !m_eventsLive || m_eventWriting) return;
  if (!m_events->Pop(m_writing, kEventWriteBytes)) return;
  m_writeBuffers.clear();
  for (const CText& text : m_writing) m_writeBuffers.push_back(net::buffer(*text));
  m_eventWriting = true;
  const unsigned serial = ++m_writeSerial;
  m_writeTimer.expires_after(std::chrono::seconds(m_settings.writeTimeoutSeconds));
  m_writeTimer.async_wait([self = shared_from_this(), serial](error_code ec) {
    // A client that stopped reading: the write would wait for ever.
    if (!ec && self->m_eventWriting && self->m_writeSerial == serial) self->DoClose();
  });
  net::async_write(m_stream, m_writeBuffers,
                   [self = shared_from_this()](error_code ec, size_t) {
                     self->m_eventWriting = false;
                     self->m_writeTimer.cancel();
                     if (self->m_closed) return;
                     if (ec) return self->DoClose();
                     self->EventsWrite();
                   });
}

void CSession::ArmKeepAlive() {
  m_keepAliveTimer.expires_after(std::chrono::seconds(m_settings.keepAliveSeconds));
  m_keepAliveTimer.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->m_closed) return;
    static const CText kKeepAlive = std::make_shared<const std::string>(": keep-alive\n\n");
    self->m_events->Push(kKeepAlive);
    self->ArmKeepAlive();
  });
}

void CSession::WatchForClose() {
  // A stream's client sends nothing more; reading tells at once when it goes away.
  m_stream.async_read_some(net::buffer(m_scratch),
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (self->m_closed) return;
                             if (ec) return self->DoClose();
                             self->WatchForClose();
                           });
}

}  // namespace

// ---- CStationServer

class CStationServer::CCore : public CWebCore {
 public:
  using CWebCore::CWebCore;
};

CStationServer::CStationServer(IStationView& view, CWebSettings settings)
    : m_core(std::make_unique<CCore>(view, std::move(settings))) {}

CStationServer::~CStationServer() { Stop(); }

bool CStationServer::Start(std::string& why) { return m_core->Start(why); }

std::string CStationServer::Url() const { return m_core->Url(); }

void CStationServer::Stop() { m_core->Stop(); }
