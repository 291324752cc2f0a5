// Numbers of the strings in Brennix.exe's string table that the application object and its
// settings read: the program's messages and the names of its stored settings. Shared with the
// resource script (through brennix/dialog/resource.h), so only #define lines belong here.
#pragma once

#define IDP_OLE_INIT_FAILED 100
#define IDS_ABOUTBOX 101
#define IDS_REGISTRY_KEY 102
#define IDS_REG_LAST_FLASH_FILE 103
#define IDS_REG_CONNECTION 104
#define IDS_REG_COM_PORT 105
#define IDS_REG_BAUD_RATE 106
#define IDS_REG_VERIFY_ONLY 107
#define IDS_REG_CONTINUOUS 108
#define IDS_REG_RESET_TIME 109
#define IDS_MAIN_TITLE 110
#define IDS_REG_NOTIFY 111
