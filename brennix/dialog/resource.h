// Resource and control numbers of Brennix.exe, shared by the .rc file (windres) and the C++
// code. The numbers are those of the dialog resources the program has always had; scripts and
// tests that drive the window by control id rely on them.
#pragma once

// Dialogs
#define IDD_ABOUTBOX 100
#define IDD_BRENNIX_DIALOG 102

// Strings: their numbers belong to the application object, which reads them too
#include "brennix/app/app_strings.h"

// Icon and bitmaps
#define IDR_MAINFRAME 128
#define IDB_STATUS_FLASH 134
#define IDB_STATUS_EXECUTE 135
#define IDB_STATUS_CONFLICT 136
#define IDB_LOGO 137
#define IDB_STATUS_SKIPPED 138
#define IDB_STATUS_MISSING 139
#define IDB_STATUS_VERIFY 140
#define IDB_STATUS_ERASE 142

// Controls of dialog 102
#define IDC_FLASH_FILE 1000
#define IDC_CHOOSE 1001
#define IDC_CONTINUOUS 1004
#define IDC_COM_PORT 1006
#define IDC_CONNECTION 1007
#define IDC_BAUD_RATE 1008
#define IDC_FLASH_BUTTON 1009
#define IDC_FILE_LIST 1011
#define IDC_PROGRESS 1012
#define IDC_STATUS_TEXT 1013
#define IDC_CLOSE 1016
#define IDC_RESET_TIME 1017
#define IDC_LOGO_PICTURE 1018
#define IDC_LOGO_BUTTON 1019
#define IDC_BYTES 1020
#define IDC_PERCENT 1021
#define IDC_FILE_STATUS 1022
#define IDC_NOTIFY 1023
#define IDC_RESET_AFTER_DOWNLOAD 1024
#define IDC_DIRECTORY 1025
#define IDC_MODE_FLASH 1027
#define IDC_MODE_VERIFY 1028
#define IDC_MODE_ERASE 1029
#define ID_HELP 0xE146  // 57670, the standard Help command

// System menu command of the about box (low four bits clear, as system commands need)
#define IDM_ABOUTBOX 0x0010
