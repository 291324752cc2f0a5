/*
 * Resource id of the bare dialog template the message-table test runs.
 */
#pragma once
#define IDD_BARE 101
