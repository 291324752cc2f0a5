// `brennix pool add|list|return`: the pools of numbers that unit data draws from (serial
// numbers, MAC addresses), in a station's records file (pool_store.h) or the factory's
// PostgreSQL (factory_pools.h), as --db names it. Output to standard output, complaints to
// standard error.
#pragma once

#include <string>

#include "brennix/cli/cli_options.h"
#include "brennix/production/flash_kit.h"

// Runs options.poolAction. A station's file is opened as an import opens it (migrated, its open
// units left open): a pool is added or listed beside a running station without ending its
// units in progress. Returns the process's exit code: 0; EXIT_RUN_NOT_STARTED (3) for a
// refusal (a range that overlaps one of the pool's) and for records that cannot be opened or
// used, as the records commands do; kExitUsage (64) for pool return on a --db that is no file.
//
// pool return (a stopped station's records): the free values of the reserve that came from
// the factory leave the file first, in a committed transaction, and only then go back to the
// factory, so a crash between the two leaks those values (the factory keeps them leased to the
// station) and never hands one out twice. Values of the file's own ranges stay in its reserve.
int RunPoolCommand(const CCliOptions& options);

// The unit data part of `brennix plan --unit-data FILE [--db FILE|URI]`, printed after the kit's
// plan: the block and its fields (UnitDataPlanLines), then with --db each pool's state. kit: the
// kit as LoadKit read it, for the block's overlap with its items (not checked when the kit
// cannot run: the kit's plan says why). Returns EXIT_OK, or EXIT_RUN_NOT_STARTED (3) with the
// message on standard error: a layout mistake, a block that overlaps an item, a pool the
// records do not have, records that cannot be read.
int PlanUnitData(const CCliOptions& options, CFlashKit kit);
