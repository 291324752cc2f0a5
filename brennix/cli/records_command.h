// `brennix report` and `brennix import-log`: the unit records (a station's SQLite file or the
// factory's PostgreSQL) read as yield reports, and a Windows line's production log taken into
// them. Output to standard output, complaints to standard error.
#pragma once

#include "brennix/cli/cli_options.h"

// Returns the process's exit code: 0, or EXIT_RUN_NOT_STARTED (3) when the request or the
// records cannot be used (said on standard error).
int RunReportCommand(const CCliOptions& options);

// Returns 0 when the log was read (lines it could not read are reported with their numbers and
// skipped), 3 when the log or the records cannot be used.
int RunImportLogCommand(const CCliOptions& options);

// `brennix resend --db FILE`: the units the factory database refused wait in the station's
// outbox again (their cause mended); a running station's link sends them. Prints how many.
// Returns 0, or EXIT_RUN_NOT_STARTED (3) when the records cannot be used (said on standard
// error). Opens the file beside a running station without closing its open units.
int RunResendCommand(const CCliOptions& options);
