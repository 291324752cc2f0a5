// brennix station's HTTP server: the live page (its files are built into the program), the JSON
// API, the units' CSV, the event stream (Server-Sent Events) and the few commands that change the
// station, which need a bearer token. It reaches the station only through IStationView, and it
// only watches: a slow, broken or hostile client can cost it a connection, never a head's time.
//
// Threads: Start, Url and Stop are called from one thread (the station's). The server runs every
// connection asynchronously on settings.threads threads of its own; they call the view. The event
// sinks it subscribes run on the heads' threads and only queue text (see station_server.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brennix/station/station_view.h"

struct CWebSettings {
  // ADDR:PORT with a numeric address ("127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080");
  // "localhost:PORT" is 127.0.0.1. Port 0 takes a free port (Url tells which).
  std::string listen = "127.0.0.1:8080";
  // Bearer tokens that may change the station; empty: nothing can be changed (every command is
  // answered 403, saying the station was started without --token-file).
  std::vector<std::string> tokens;
  // Names besides the listening address and localhost that a request's Host may carry (any
  // case, a port or not): the names a browser reaches the station by, e.g. its host name. A
  // request for any other name is answered 421, so a page of another site that rebinds its own
  // name to this address reads nothing. IP literals are written without brackets or port.
  std::vector<std::string> allowedHosts;
  size_t maxConnections = 64;    // open connections, event streams included; more are refused
  // Open connections from one peer address, event streams included; its next is refused while
  // other addresses still get in.
  size_t maxConnectionsPerPeer = 16;
  size_t maxHeaderBytes = 8192;  // a request's line and header fields together
  size_t maxBodyBytes = 4096;
  // Seconds a client has to send a whole request (from its first byte, or from the end of the
  // previous answer on a kept connection); an event stream is exempt once it has begun.
  int readTimeoutSeconds = 10;
  // Seconds one write may wait for a client that does not read before the connection is closed.
  int writeTimeoutSeconds = 30;
  // Seconds between the comment lines that keep an idle event stream (and the proxies on its
  // way) open.
  int keepAliveSeconds = 15;
  // An event-stream client that falls this far behind (bytes or events waiting to be written) is
  // dropped, so it never holds a head back.
  size_t maxQueuedEventBytes = 1 << 20;
  size_t maxQueuedEvents = 1000;
  int threads = 2;
  // Test seam: called each time an event is turned into its stream text, on the publishing
  // thread (once per event, however many streams watch). Empty in the program.
  std::function<void()> onEventText;
};

class CStationServer {
 public:
  // view outlives the server.
  CStationServer(IStationView& view, CWebSettings settings);
  // Stops the server.
  ~CStationServer();
  CStationServer(const CStationServer&) = delete;
  CStationServer& operator=(const CStationServer&) = delete;

  // Binds, listens and starts the server's threads. False with why, which names the address and
  // says what to do ("127.0.0.1:8080: address already in use; ..."). Called once.
  bool Start(std::string& why);
  // "http://127.0.0.1:8080/" with the port actually bound ("http://[::1]:8080/" for IPv6); empty
  // before Start.
  std::string Url() const;
  // Closes the listener and every connection (event streams unsubscribe from the view) and joins
  // the threads. Idempotent; once it returns, the server calls the view no more.
  void Stop();

 private:
  class CCore;
  std::unique_ptr<CCore> m_core;
};

// Reads a token file: one token per line, blank lines and lines starting with # skipped, the
// spaces around a token trimmed. False with why (saying what to do) for a missing or unreadable
// file, a file that other users may read or write ("chmod 600 FILE"), a line that is not one
// token, a token shorter than kMinTokenLength (its line named), or a file without tokens;
// tokens is then empty.
// A token shorter than this is refused: a short one falls to guessing over the network.
constexpr size_t kMinTokenLength = 16;
bool LoadTokenFile(const std::string& path, std::vector<std::string>& tokens, std::string& why);
