// `brennix station`: reads the kit, opens the unit records, starts one head per port and the
// page and API, prints one line saying so, and runs until the stop descriptor becomes readable
// (SIGTERM, Ctrl-C); then cancels the units in progress, records them, and ends with 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct CStationCommand {
  std::string folder;  // the kit's folder, absolute, ending in '/'
  std::string name;    // the kit's file name
  int mode = 0;        // MODE_FLASH, MODE_VERIFY or MODE_ERASE
  bool reset = false;
  std::vector<std::string> ports;
  int baudRate = 115200;
  int timeoutSeconds = -1;  // -o: a display's longest silence once it answered; -1: none
  int pauseMs = 3000;
  std::string listen;
  std::string dbPath;       // empty: $STATE_DIRECTORY/brennix-station.db, else ./
  std::string tokenFile;    // empty: nothing can be changed
  std::string logPath;      // empty: no production log
  std::string factoryDb;    // a libpq URI; empty: no factory link
  std::string factoryDbFile;  // a file holding it instead (LoadFactoryDbFile); empty: none
  std::string stationName;  // empty: the host's name
  std::vector<std::string> allowHosts;  // names the page answers to besides its address
  std::string unitData;     // --unit-data: the per-unit block's layout file; empty: none
  int64_t leaseSize = 100;  // --lease: a refill of the reserve, leased or drawn locally
  int stopFd = -1;                                // readable once the station must stop
  const std::atomic<int>* stopSignal = nullptr;   // the signal that asked for it
};

// The station's database file when --db is not given: the service's state folder (systemd's
// STATE_DIRECTORY, its first entry), else the current folder.
std::string DefaultStationDb(const char* stateDirectory);

// The station's name in records, factory and unit data: given (--name), else the host's name
// ("station" when it has none).
std::string StationName(const std::string& given);

// Runs the station; returns the process's exit code (0 after a stop; the kit's code when the
// kit cannot run; EXIT_RUN_NOT_STARTED when the records, the tokens or the address cannot be
// used). Messages go to standard error, the start line to standard output.
int RunStationCommand(const CStationCommand& command);
